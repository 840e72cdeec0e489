"""The py-alpha-lib side of bench_many_factors.py; runs in that library's own virtual
environment (Python 3.12), never in the package's.

    python many_factors_peer.py DIR REPEAT [no-values] [warm-up]
    python many_factors_peer.py DIR memory keep|drop

DIR holds panel.npz (OPEN, HIGH, LOW, CLOSE, VOLUME, VWAP, CAP: stocks x days, NaN off an
instrument's trading days; INDUSTRY: one code per stock) and formulas.json (name -> formula
in the alpha notation).  Every formula is evaluated over the flat stock-major panel with the
library's operators (alpha.set_ctx(groups=stocks)); REPEAT runs are timed (by the
benchmarks' harness, which needs only the standard library), and the values go to
values.npz (not with `no-values`); with `warm-up` each formula runs once untimed first.
The best and the median time of each formula are printed as one JSON line ("times" and
"medians").

With `memory` in place of REPEAT, the memory a many-factor run takes instead: the resident
memory after the imports, then the panel loaded and every formula evaluated once, each value
kept (`keep`) or dropped before the next (`drop`), and the peak resident memory of the
process over all of it (Linux's /proc); printed as one JSON line, no values written.

The formulas are plain expressions over the operator names below; they are evaluated with
an empty builtins table and only these names bound.
"""

import json
import os
import statistics
import sys

import alpha
import numpy as np
from harness import process_memory, run_times


def operators(panel, stocks, days):
    def cross(x):
        return x.reshape(stocks, days)

    def scale(x):
        m = cross(x)
        total = np.nansum(np.abs(np.where(np.isfinite(m), m, np.nan)), axis=0)
        return (m / total).ravel()

    industry = np.repeat(panel["INDUSTRY"].astype(np.float64), days)
    volume = panel["VOLUME"]
    ops = {
        "ABS": np.abs,
        "LOG": np.log,
        "SIGN": np.sign,
        "MIN": np.minimum,
        "MAX": np.maximum,
        "SIGNEDPOWER": lambda x, e: np.sign(x) * np.abs(x) ** e,
        "IF": lambda c, a, b: np.where(np.asarray(c) != 0, a, b).astype(np.float64),
        "EQUAL": lambda a, b: np.asarray(a == b),
        "AS_FLOAT": lambda x: np.asarray(x, dtype=np.float64),
        "DELAY": lambda x, d: alpha.REF(x, int(d)),
        "DELTA": lambda x, d: x - alpha.REF(x, int(d)),
        "SUM": lambda x, n: alpha.SUM(x, int(n)),
        "STDDEV": lambda x, n: alpha.STDDEV(x, int(n)),
        # the single operators of the per-operator table, under tavrik's names
        "STD": lambda x, n: alpha.STDDEV(x, int(n)),
        "MA": lambda x, n: alpha.MA(x, int(n)),
        "WMA": lambda x, n: alpha.LWMA(x, int(n)),
        "TS_ZSCORE": lambda x, n: alpha.ZSCORE(x, int(n)),
        "CS_ZSCORE": alpha.CC_ZSCORE,
        "TS_MIN": lambda x, n: alpha.LLV(x, int(n)),
        "TS_MAX": lambda x, n: alpha.HHV(x, int(n)),
        # the oldest day of the window is 0, and the newest value's place among the
        # window's values counted from 0, as fractions of the window
        "TS_ARGMAX": lambda x, n: int(n) - 1 - alpha.HHVBARS(x, int(n)),
        "TS_ARGMIN": lambda x, n: int(n) - 1 - alpha.LLVBARS(x, int(n)),
        "TS_RANK": lambda x, n: (alpha.RANK(x, int(n)) - 1) / int(n),
        "DECAY_LINEAR": lambda x, n: alpha.LWMA(x, int(n)),
        "PRODUCT": lambda x, n: alpha.PRODUCT(x, int(n)),
        "CORRELATION": lambda x, y, n: alpha.CORR2(x, y, int(n)),
        "COVARIANCE": lambda x, y, n: alpha.COV(x, y, int(n)),
        "ADV": lambda n: alpha.MA(volume, int(n)),
        "RANK": alpha.CC_RANK,
        "SCALE": scale,
        "INDUSTRY_NEUTRALIZE": lambda x: alpha.NEUTRALIZE(industry, x),
    }
    for k in ("OPEN", "HIGH", "LOW", "CLOSE", "VOLUME", "VWAP", "CAP"):
        ops[k] = panel[k]
    ops["RETURNS"] = (panel["CLOSE"] - alpha.REF(panel["CLOSE"], 1)) / alpha.REF(panel["CLOSE"], 1)
    return ops


def load(folder):
    data = np.load(os.path.join(folder, "panel.npz"))
    stocks, days = data["CLOSE"].shape
    panel = {
        k: np.ascontiguousarray(data[k], dtype=np.float64).ravel() if k != "INDUSTRY" else data[k] for k in data.files
    }
    with open(os.path.join(folder, "formulas.json")) as f:
        formulas = json.load(f)
    alpha.set_ctx(groups=stocks)
    return operators(panel, stocks, days), formulas, stocks, days


def memory(folder, keep):
    np.seterr(all="ignore")
    base, _ = process_memory()  # the peak is reset by the kernel at exec: the imports' own
    names, formulas, _, _ = load(folder)
    scope = {"__builtins__": {}}
    values = []
    for name, text in formulas.items():
        value = eval(compile(text, name, "eval"), scope, names)  # noqa: S307 - formulas from our own alpha table
        if keep:
            values.append(value)
        del value
    rss, peak = process_memory()
    print(json.dumps({"base": base, "peak": peak, "rss": rss, "values": len(values)}))


def main():
    folder = sys.argv[1]
    if sys.argv[2] == "memory":
        return memory(folder, sys.argv[3] == "keep")
    repeat = int(sys.argv[2])
    names, formulas, stocks, days = load(folder)
    scope = {"__builtins__": {}}
    times, medians, values = {}, {}, {}
    np.seterr(all="ignore")
    for name, text in formulas.items():
        code = compile(text, name, "eval")
        evaluate = lambda code=code: eval(code, scope, names)  # noqa: S307 - formulas from our own alpha table
        runs, out = run_times(evaluate, repeat, warmup=int("warm-up" in sys.argv[3:]))
        times[name], medians[name] = min(runs), statistics.median(runs)
        values[name] = np.broadcast_to(np.asarray(out, dtype=np.float64), (stocks * days,)).reshape(stocks, days)
    if "no-values" not in sys.argv[3:]:
        np.savez(os.path.join(folder, "values.npz"), **values)
    print(json.dumps({"version": getattr(alpha, "__version__", "0.3.1"), "times": times, "medians": medians}))


if __name__ == "__main__":
    main()
