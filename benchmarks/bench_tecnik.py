"""The TA-Lib window operators: native plan steps against the talib wrapper called per
instrument, measured in the same run.

Two views, on 4000 instruments x 1000 days by default:

  kernels  one series per instrument (a random walk with suspensions cut out, as the
           engine hands series to kernels), each of the nine statistics computed
           (a) by the operator's kernel, which calls the talib wrapper, once per
               instrument, as the tree walk does;
           (b) by the native statistic the compiled plan runs, once per instrument on one
               thread (the same loop, so the ratio is per-call work);
           and the values compared bit for bit.
  engine   execute_factor's evaluation (data loaded once) of OP(close, 20) for each
           operator on the generated market of bench_engine.py (built once into the cache
           directory): the compiled road, whose native steps run across instruments on
           every core, against the tree walk, which calls talib per instrument.
           Operators whose node keeps calling ta-lib (no native stand-in for the
           installed library) show "walk" in the plan column.

Ratios above 1 mean the native road is faster (medians of --repeat runs; the walk is
timed once).  --engine 0 skips the engine view.

    python benchmarks/bench_tecnik.py [--stocks 4000] [--days 1000] [--window 20]
                                      [--repeat 3] [--engine 1]
"""

import os
import warnings

import numpy as np
import talib
from harness import RatioTable, arguments, median_time

import tavrik.tecnik as tecnik

warnings.filterwarnings("ignore")

STATS = [
    ("MA", "SMA"),
    ("EMA", "EMA"),
    ("WMA", "WMA"),
    ("STD", "STDDEV"),
    ("VAR", "VAR"),
    ("SLOPE", "LINEARREG_SLOPE"),
    ("SUM", "SUM"),
    ("TS_MIN", "MIN"),
    ("TS_MAX", "MAX"),
]


def series(stocks, days, seed=1):
    """One float64 series per instrument: a random walk around 10..100 in cents, with
    about 3% of the days (suspensions) left out, so lengths differ."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(stocks):
        level = rng.uniform(10, 100)
        x = np.round(level * np.exp(np.cumsum(rng.normal(0, 0.02, days))), 2)
        out.append(np.ascontiguousarray(x[rng.random(days) >= 0.03]))
    return out


def bench_kernels(args):
    data = series(args.stocks, args.days)
    print("kernels: {} series of ~{} days, window {}, one call per series".format(len(data), args.days, args.window))
    table = RatioTable("op (ta-lib)", "native ms", "talib ms")
    n = args.window
    for op, name in STATS:
        kernel = tecnik._wrap_tecnik_func_1(getattr(talib, name))
        t_lib, lib = median_time(lambda: [kernel(s, n) for s in data], args.repeat)
        t_nat, nat = median_time(lambda: [tecnik._native_window_stat(name, s, n) for s in data], args.repeat)
        same = all(np.array_equal(a, b, equal_nan=True) for a, b in zip(lib, nat))
        plan = "native" if tecnik._native_statistic(kernel) else "walk"
        table.row(
            "{} ({})".format(op, name),
            t_nat * 1e3,
            t_lib * 1e3,
            notes=["plan: " + plan] + ([] if same else ["VALUES DIFFER"]),
        )


def bench_engine(args):
    import pandas as pd
    from bench_engine import store_path

    import korvane
    from tavrik import Factor
    from tavrik.engine_v2 import evaluator
    from tavrik.engine_v2.runframe import ThreadingRunframe

    path, first, last = store_path(args.stocks, args.days)
    korvane.init(path)
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    dates = pd.DatetimeIndex(korvane.get_trading_dates(first, last))
    close = Factor("close")
    rf = ThreadingRunframe([close], ids, dates[0], dates[-1])
    print(
        "\nengine: OP(close, {}) on {} stocks x {} trading days, evaluation only (data loaded); {} threads".format(
            args.window, len(ids), len(dates), os.cpu_count()
        )
    )
    table = RatioTable("op", "compiled ms", "walk ms")
    for op, _ in STATS:
        factor = getattr(tecnik, op)(close, args.window)
        evaluator._compiled = False
        t_walk, walked = median_time(lambda: evaluator._exec_factor(factor, ids, rf), 1)
        evaluator._compiled = True
        t_comp, compiled = median_time(lambda: evaluator._exec_factor(factor, ids, rf), args.repeat)
        evaluator._compiled = "require"
        try:
            evaluator._exec_factor(factor, ids, rf)
            plan = "native"
        except RuntimeError:
            plan = "walk"
        evaluator._compiled = True
        same = np.array_equal(np.asarray(walked), np.asarray(compiled), equal_nan=True)
        table.row(op, t_comp * 1e3, t_walk * 1e3, notes=["plan: " + plan] + ([] if same else ["VALUES DIFFER"]))


def main():
    args = arguments(__doc__, stocks=4000, days=1000, window=20, engine=1).parse_args()
    bench_kernels(args)
    if args.engine:
        bench_engine(args)


if __name__ == "__main__":
    main()
