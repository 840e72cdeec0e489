"""Many factors in a row: the alphas of tavrik.mirello against py-alpha-lib and pandas.

A generated market (korvane's sample generator, 4000 stocks x 261 trading days by default,
--days 1000 for the longer one, built once into the cache directory) and a set of formulaic
alphas: by default the twelve that the first comparison used (#2, 3, 4, 6, 12, 13, 33, 41,
44, 53, 60, 101), with --all every one of the 101.  In one run:

  - tavrik end to end (execute_factor over the whole universe and period, loading included):
    the first call of each alpha in this process, korvane's panel cache emptied before the
    first alpha (its call reads the store, the others find the panels it loaded), then the
    median of --repeat further calls of each (repeated calls);
  - tavrik with the data loaded (a ThreadingRunframe built once per alpha over the dates
    execute_factor reads, warm-up included, the evaluation timed alone);
  - the load alone: the execution context of every price leaf and the market cap over the
    whole market, cold (read from the store) and warm (panels already loaded);
  - py-alpha-lib (its own virtual environment on Python 3.12, made here in the cache
    directory when that interpreter exists; skipped with a note when it does not), over the
    same panel as flat stock-major arrays, data in memory;
  - pandas over date-by-stock tables, data in memory;
  - the per-operator table: each operator of OPERATORS alone (a formula of the one operator
    over the price leaves), agreement with py-alpha-lib first, then tavrik's time with the
    data loaded (as for the alphas) and py-alpha-lib's, timed in --repeat rounds that run
    every operator once on each side in turn (both meet the same load on a shared
    machine; on each side every operator runs once untimed right before its timed run;
    tavrik's operators start one further down the list each round, since the first call
    after the machine sat waiting for the peer's process is slower, whichever it is),
    the median of each, and their ratio.  --operators-only runs this table alone, --operators a few of its rows.
    With --calls N, each side's time in a round is the median of N calls in a row (after the
    untimed one): the time per call once both sides are busy, where a single call after the
    other side's turn also measures how soon the machine's processors come back from idle
    (on a virtual machine that can be the whole round slower, not only its first call).

Agreement comes first, on a market without suspensions: the stocks that trade on every day
of the period (--check stocks of them).  There, every library sees the same series; on the
full market they legitimately differ where a stock is suspended (tavrik runs time-series
operators over each stock's own trading days, py-alpha-lib and pandas over the calendar with
NaN on suspended days, so their windows holding a suspended day have no value) and where
values tie (the libraries rank ties differently: pandas and py-alpha-lib average them in
RANK, py-alpha-lib's TS_RANK takes the lowest place, tavrik the place after equal older
values; equal values computed by different summation orders tie in one library and not in
another).  The pandas and numpy comparisons (<, EQUAL) read a missing value as false where
tavrik leaves the result missing, so alphas built on IF and comparisons also differ in
their warm-up rows; py-alpha-lib gives values over partial windows at the start, and its
TS_ARGMAX/TS_ARGMIN take the newest of equal extremes where tavrik takes the oldest.  The
share of cells equal to 1e-6 (relative) is printed per alpha.

The peers evaluate the alpha's formula text (the table in src/tavrik/mirello.cpp) with
their own operators bound to the names; py-alpha-lib's SCALE is applied per date here (its
context scales the whole panel at once).  The peers are handed VWAP (turnover / volume) and
RETURNS as ready arrays, computed outside their timing, where tavrik computes them from the
stored fields in every evaluation (the formulas of mirello's VWAP and RETURNS): a formula
reading VWAP costs tavrik one division of the panel more than py-alpha-lib.  Their STDDEV
divides by n - 1 where tavrik's divides by n, which lowers the agreement of alphas that use
it.

With --memory the script measures instead the peak memory of a many-factor run, each side
in a fresh process of its own, read from Linux's /proc (VmRSS, and VmHWM, the peak resident
memory since the process started): tavrik reads the market from the store and evaluates
every alpha over the whole market and period with execute_factor, py-alpha-lib loads the
same panel (the flat arrays its side above gets, from a file) and evaluates every alpha.  Two
runs each: every alpha's values kept to the end, as a run collecting factor tables does, and
each dropped before the next alpha (the memory the library itself holds).  Printed: the
resident memory after the imports (the base), the peak over the run, and the peak above the
base; the ratios are taken on the peak.

    python benchmarks/bench_many_factors.py [--stocks 4000] [--days 261] [--all]
                                            [--alphas 2,3,4] [--repeat 3] [--check 400]
                                            [--no-peer] [--no-pandas] [--no-operators]
                                            [--operators ma,sum] [--operators-only] [--calls 1]
                                            [--memory]
"""

import argparse
import contextlib
import io
import json
import os
import re
import statistics
import tempfile
import warnings

import numpy as np
import pandas as pd
from harness import (
    RatioTable,
    arguments,
    best_time,
    cache_dir,
    market_store,
    median_time,
    peer_python,
    process_memory,
    run_json,
    run_times,
)

import korvane
from korvane import sample

warnings.filterwarnings("ignore")
np.seterr(all="ignore")

HERE = os.path.dirname(os.path.abspath(__file__))
TWELVE = [2, 3, 4, 6, 12, 13, 33, 41, 44, 53, 60, 101]
FIELDS = dict(
    OPEN="open", HIGH="high", LOW="low", CLOSE="close", VOLUME="volume", TURNOVER="total_turnover", CAP="market_cap"
)
PEER_PACKAGES = ["py-alpha-lib==0.3.1", "numpy"]

# The per-operator table: each operator alone over the price leaves, as (name, formula,
# the factor py-alpha-lib's value is multiplied by before the comparison: its STDDEV, ZSCORE
# and COV divide by n - 1 where tavrik's STD, TS_ZSCORE and COVARIANCE divide by n).  Both
# sides evaluate the same text, py-alpha-lib with its operators bound to these names.
OPERATORS = [
    ("decay_linear", "DECAY_LINEAR(CLOSE, 10)", 1.0),
    ("correlation", "CORRELATION(CLOSE, VOLUME, 10)", 1.0),
    ("ts_zscore", "TS_ZSCORE(CLOSE, 20)", (20 / 19) ** 0.5),
    ("covariance", "COVARIANCE(CLOSE, VOLUME, 10)", 9 / 10),
    ("ma", "MA(CLOSE, 20)", 1.0),
    ("sum", "SUM(CLOSE, 20)", 1.0),
    ("stddev", "STD(CLOSE, 20)", (19 / 20) ** 0.5),
    ("cs_zscore", "CS_ZSCORE(CLOSE)", 1.0),
    ("ts_rank", "TS_RANK(CLOSE, 10)", 1.0),
    ("rank", "RANK(CLOSE)", 1.0),
    ("delta", "DELTA(CLOSE, 5)", 1.0),
    ("ts_max", "TS_MAX(CLOSE, 10)", 1.0),
    ("ts_argmax", "TS_ARGMAX(CLOSE, 10)", 1.0),
    ("element-wise", "(HIGH * LOW) ** 0.5 - VWAP", 1.0),
]
WARMED = 30  # days past the longest window of OPERATORS


def store_path(stocks, days):
    return market_store(stocks, days)[0]


def alpha_texts():
    """The formulas of tavrik.mirello, by number, as written in its table."""
    with open(os.path.join(HERE, os.pardir, "src", "tavrik", "mirello.cpp")) as f:
        source = f.read()
    texts = {int(n): t for n, t in re.findall(r'/\* (\d{3}) \*/ "(.*)",?\n', source)}
    assert len(texts) == 101, len(texts)
    return texts


# ---------------------------------------------------------------------------------------
# py-alpha-lib's environment
# ---------------------------------------------------------------------------------------


def alpha_lib_python():
    """The interpreter of py-alpha-lib's virtual environment (Python 3.12) in the cache
    directory, made on first use; None, with the reason printed, when it cannot be."""
    venv = os.path.join(cache_dir(), "bench-venv-py-alpha-lib")
    return peer_python("py-alpha-lib", venv, PEER_PACKAGES, version="3.12", note="it does not import on 3.11")


@contextlib.contextmanager
def peer_folder(panel, industry, formulas):
    """A folder holding what many_factors_peer.py reads: the panel (stock by date) and the
    formulas."""
    with tempfile.TemporaryDirectory() as folder:
        np.savez(
            os.path.join(folder, "panel.npz"),
            INDUSTRY=industry,
            **{k: np.ascontiguousarray(v.T) for k, v in panel.items()},
        )
        with open(os.path.join(folder, "formulas.json"), "w") as f:
            json.dump(formulas, f)
        yield folder


def peer_report(python, folder, repeat, values=True, warm=False):
    """many_factors_peer.py's report over a peer_folder (and its values.npz, with `values`;
    each formula run once untimed first, with `warm`)."""
    command = [python, os.path.join(HERE, "many_factors_peer.py"), folder, str(repeat)]
    return run_json(command + ([] if values else ["no-values"]) + (["warm-up"] if warm else []))


def run_peer(python, panel, industry, formulas, repeat):
    """py-alpha-lib's times of the formulas (the best of `repeat` runs) and their values,
    date by stock."""
    with peer_folder(panel, industry, formulas) as folder:
        report = peer_report(python, folder, repeat)
        values = np.load(os.path.join(folder, "values.npz"))
        return report["times"], {k: values[k].T for k in values.files}


# ---------------------------------------------------------------------------------------
# pandas: the operators over date-by-stock tables
# ---------------------------------------------------------------------------------------


def pandas_operators(tables, industry):
    def windows(x, n):
        a = np.asarray(x, dtype=np.float64)
        out = np.lib.stride_tricks.sliding_window_view(a, n, axis=0)  # (days-n+1, stocks, n)
        return out

    def by_window(x, n, stat):
        out = np.full(x.shape, np.nan)
        if len(x) >= n:
            w = windows(x, n)
            bad = np.isnan(w).any(axis=2)
            values = stat(np.where(bad[..., None], 0.0, w)).astype(float)
            values[bad] = np.nan
            out[n - 1 :] = values
        return pd.DataFrame(out, index=x.index, columns=x.columns)

    weights = {}

    def decay_linear(x, n):
        w = weights.setdefault(n, np.arange(1, n + 1, dtype=float) / (n * (n + 1) / 2))
        return by_window(x, n, lambda v: v @ w)

    def scale(x):
        finite = x.where(np.isfinite(x))
        return x.div(finite.abs().sum(axis=1), axis=0)

    def neutralize(x):
        finite = x.where(np.isfinite(x))
        means = finite.T.groupby(industry).mean().T
        return x - means[industry].set_axis(x.columns, axis=1)

    def where(c, a, b):
        c = pd.DataFrame(c)
        return pd.DataFrame(np.where(c.to_numpy() != 0, a, b), index=c.index, columns=c.columns, dtype=float)

    volume = tables["VOLUME"]
    close = tables["CLOSE"]
    ops = {
        "ABS": np.abs,
        "LOG": np.log,
        "SIGN": np.sign,
        "MIN": np.minimum,
        "MAX": np.maximum,
        "SIGNEDPOWER": lambda x, e: np.sign(x) * np.abs(x) ** e,
        "IF": where,
        "EQUAL": lambda a, b: a == b,
        "AS_FLOAT": lambda x: x.astype(float),
        "DELAY": lambda x, d: x.shift(d),
        "DELTA": lambda x, d: x - x.shift(d),
        "SUM": lambda x, n: x.rolling(n).sum(),
        "STDDEV": lambda x, n: x.rolling(n).std(ddof=0),
        "TS_MIN": lambda x, n: x.rolling(n).min(),
        "TS_MAX": lambda x, n: x.rolling(n).max(),
        "TS_ARGMAX": lambda x, n: by_window(x, n, lambda v: np.argmax(v, axis=2)),
        "TS_ARGMIN": lambda x, n: by_window(x, n, lambda v: np.argmin(v, axis=2)),
        "TS_RANK": lambda x, n: (x.rolling(n).rank(method="max") - 1) / n,
        "DECAY_LINEAR": decay_linear,
        "PRODUCT": lambda x, n: by_window(x, n, lambda v: v.prod(axis=2)),
        "CORRELATION": lambda x, y, n: pd.DataFrame(x).rolling(n).corr(y),
        "COVARIANCE": lambda x, y, n: pd.DataFrame(x).rolling(n).cov(y, ddof=0),
        "ADV": lambda n: volume.rolling(n).mean(),
        "RANK": lambda x: x.rank(axis=1, pct=True),
        "SCALE": scale,
        "INDUSTRY_NEUTRALIZE": neutralize,
        "RETURNS": (close - close.shift(1)) / close.shift(1),
    }
    ops.update((k, v) for k, v in tables.items() if k != "TURNOVER")
    ops["VWAP"] = tables["TURNOVER"] / volume
    return ops


def run_pandas(tables, industry, formulas, repeat):
    names = pandas_operators(tables, industry)
    scope = {"__builtins__": {}}
    times, values = {}, {}
    for key, text in formulas.items():
        code = compile(text, key, "eval")
        evaluate = lambda code=code: eval(code, scope, names)  # noqa: S307 - formulas from our own alpha table
        times[key], out = best_time(evaluate, repeat)
        values[key] = np.broadcast_to(np.asarray(out, dtype=float), tables["CLOSE"].shape)
    return times, values


# ---------------------------------------------------------------------------------------
# tavrik
# ---------------------------------------------------------------------------------------


def load_tables(ids, start, end):
    """The leaf tables as the engine reads them, NaN off each stock's trading days."""
    from tavrik import Factor
    from tavrik.engine_v2 import execute_factor

    tables = {k: execute_factor(Factor(f), ids, start, end) for k, f in FIELDS.items()}
    valid = tables["VOLUME"].fillna(0) > 0
    return {k: t.where(valid) for k, t in tables.items()}


def industries(ids, end):
    answer = korvane.get_instrument_industry(ids, source="citics_2019", date=end)
    names = (
        answer.set_index("order_book_id")["first_industry_name"]
        if "order_book_id" in answer.columns
        else answer["first_industry_name"]
    )
    names = names.reindex(ids)
    codes = pd.factorize(names.fillna("(none)"))[0]
    return names.fillna("(none)").to_numpy(), codes


def agreement(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    same = (np.isnan(a) & np.isnan(b)) | np.isclose(a, b, rtol=1e-6, atol=1e-12)
    return same.mean()


def forget_loaded_panels():
    """Empties korvane's panel cache, so the next call reads the store again (cold)."""
    budget = korvane.set_panel_cache(0)
    korvane.set_panel_cache(budget)


def load_times(ids, start, end, repeat):
    """Seconds to build the execution context of every price leaf and the market cap over
    the whole market: cold (the panel cache emptied first: read from the store) and warm."""
    from tavrik import Factor
    from tavrik.engine_v2.runframe import ThreadingRunframe

    leaves = [Factor(f) for f in list(FIELDS.values()) + ["num_trades"]]

    def context():
        frame = ThreadingRunframe(leaves, ids, start, end)
        frame.get_factor_value(Factor("market_cap"), ids[0])  # waits for the pool's load
        return frame

    def cold():
        forget_loaded_panels()
        return context()

    return median_time(cold, repeat)[0], median_time(context, repeat)[0]


def tavrik_times(alphas, ids, start, end, repeat):
    """End to end on the first call (the panel cache emptied before the first alpha, so its
    call reads the store and the others find their panels loaded), the median of `repeat`
    further passes over all of them (repeated calls), and the evaluation alone with the
    data loaded."""
    from tavrik.engine_v2 import execute_factor

    forget_loaded_panels()
    first, values = {}, {}
    for key, factor in alphas.items():
        first[key], values[key] = median_time(lambda f=factor: execute_factor(f, ids, start, end), 1)
    repeated = {
        key: median_time(lambda f=factor: execute_factor(f, ids, start, end), repeat)[0]
        for key, factor in alphas.items()
    }
    loaded = {key: loaded_time(factor, ids, start, end, repeat) for key, factor in alphas.items()}
    return first, repeated, loaded, values


def loaded_evaluation(factor, ids, start, end):
    """The evaluation alone over a ThreadingRunframe built once with the dates
    execute_factor reads (the road a researcher's repeated evaluation takes with the data
    loaded), as a callable, called once already (the first request resolves the tables)."""
    from tavrik.engine_v2 import evaluator
    from tavrik.engine_v2.runframe import ThreadingRunframe
    from tavrik.utils import get_leaves, use_dma

    # the context execute_factor makes: its dates start the warm-up before `start`
    first_day = start
    if factor.shift > 0 or use_dma(factor):
        first_day = korvane.trading_date_offset(start, -factor.shift - 126)
    rf = ThreadingRunframe(get_leaves(factor), ids, first_day, end)
    evaluate = lambda: evaluator._exec_factor(factor, ids, rf)  # noqa: E731
    evaluate()
    return evaluate


def loaded_time(factor, ids, start, end, repeat):
    """Median seconds of loaded_evaluation's call."""
    return median_time(loaded_evaluation(factor, ids, start, end), repeat)[0]


# ---------------------------------------------------------------------------------------


def main():
    parser = arguments(__doc__, repeat=3, stocks=4000, days=261, check=400)
    parser.add_argument("--all", action="store_true", help="all 101 alphas")
    parser.add_argument("--alphas", default="", help="alpha numbers, comma separated")
    parser.add_argument(
        "--operators",
        default=None,
        help="the per-operator table's rows, comma separated names (default: every one)",
    )
    parser.add_argument("--no-operators", dest="operator_table", action="store_false", help="no per-operator table")
    parser.add_argument("--operators-only", action="store_true", help="the per-operator table alone")
    parser.add_argument(
        "--calls",
        type=int,
        default=1,
        help="per-operator table: calls in a row per operator, side and round (their median is the round's time)",
    )
    parser.add_argument("--memory", action="store_true", help="the peak memory of a many-factor run alone")
    parser.add_argument("--memory-child", choices=("keep", "drop"), help=argparse.SUPPRESS)
    parser.add_argument("--no-peer", dest="peer", action="store_false")
    parser.add_argument("--no-pandas", dest="pandas", action="store_false")
    args = parser.parse_args()
    if args.memory_child:
        return memory_child(args)

    numbers = alpha_numbers(args)
    texts = alpha_texts()
    formulas = {} if args.operators_only else {"alpha{:03d}".format(n): texts[n] for n in numbers}
    operators = []
    if args.operator_table or args.operators_only:
        wanted = args.operators.split(",") if args.operators else [name for name, _, _ in OPERATORS]
        known = {name: row for name, *row in OPERATORS}
        unknown = [w for w in wanted if w not in known]
        if unknown:
            parser.error("unknown operators {}; known: {}".format(unknown, ", ".join(known)))
        operators = [(w, *known[w]) for w in wanted]

    path = store_path(args.stocks, args.days)
    korvane.init(path)
    with contextlib.redirect_stdout(io.StringIO()):  # INDUSTRY_NEUTRALIZE's notices
        from tavrik import mirello
    alphas = {k: getattr(mirello, k) for k in formulas}
    calendar = sample.trading_calendar("2014-01-01", "2030-12-31")
    dates = pd.DatetimeIndex(korvane.get_trading_dates(calendar[0], calendar[args.days - 1]))
    start, end = dates[0], dates[-1]
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    python = alpha_lib_python() if args.peer else None
    print(
        "market: {} stocks x {} trading days ({} .. {}); {} alphas, {} operators; median of {}; {} cores; "
        "load average {}\n".format(
            len(ids),
            len(dates),
            start.date(),
            end.date(),
            len(alphas),
            len(operators),
            args.repeat,
            os.cpu_count(),
            " ".join("{:.1f}".format(x) for x in os.getloadavg()),
        ),
        flush=True,
    )

    if args.memory:
        return memory_table(args, formulas, python, ids, start, end)

    # agreement, on the stocks that trade every day
    tables = load_tables(ids, start, end)
    always = tables["VOLUME"].notna().all().to_numpy()
    check_ids = [i for i, ok in zip(ids, always) if ok][: args.check]
    check_tables = {k: t[check_ids] for k, t in tables.items()}
    if alphas:
        alpha_table(args, formulas, alphas, python, tables, check_tables, ids, check_ids, start, end)
    if operators:
        operator_table(args, operators, mirello, python, tables, check_tables, ids, check_ids, start, end)


def alpha_table(args, formulas, alphas, python, tables, check_tables, ids, check_ids, start, end):
    print("agreement on {} stocks without suspensions (share of cells equal to 1e-6):".format(len(check_ids)))
    from tavrik.engine_v2 import execute_factor

    check_names, check_codes = industries(check_ids, end)
    with contextlib.redirect_stdout(io.StringIO()):
        ours = {k: execute_factor(f, check_ids, start, end).reindex(columns=check_ids) for k, f in alphas.items()}
    pd_values = run_pandas(check_tables, check_names, formulas, 1)[1] if args.pandas else {}
    peer_values = {}
    if python:
        peer_values = run_peer(python, _peer_panel(check_tables), check_codes, formulas, 1)[1]
    print("{:9s} {:>8s} {:>13s}".format("alpha", "pandas", "py-alpha-lib"))
    for k in formulas:
        print(
            "{:9s} {:>8s} {:>13s}".format(
                k,
                "{:.4f}".format(agreement(ours[k], pd_values[k])) if k in pd_values else "-",
                "{:.4f}".format(agreement(ours[k], peer_values[k])) if k in peer_values else "-",
            )
        )

    # timing, on the whole market
    names, codes = industries(ids, end)
    with contextlib.redirect_stdout(io.StringIO()):
        first, repeated, loaded, _ = tavrik_times(alphas, ids, start, end, args.repeat)
        cold_load, warm_load = load_times(ids, start, end, args.repeat)
    t_pd = run_pandas(tables, names, formulas, 1)[0] if args.pandas else {}
    t_peer = run_peer(python, _peer_panel(tables), codes, formulas, args.repeat)[0] if python else {}
    print("\nseconds per alpha (tavrik: end to end first call, repeated calls, data loaded)")
    print("{:9s} {:>8s} {:>8s} {:>8s} {:>9s} {:>8s}".format("alpha", "first", "repeat", "loaded", "py-alpha", "pandas"))
    for k in formulas:
        print(
            "{:9s} {:8.3f} {:8.3f} {:8.3f} {:>9s} {:>8s}".format(
                k,
                first[k],
                repeated[k],
                loaded[k],
                "{:.3f}".format(t_peer[k]) if k in t_peer else "-",
                "{:.3f}".format(t_pd[k]) if k in t_pd else "-",
            )
        )
    tot = dict(first=sum(first.values()), repeat=sum(repeated.values()), loaded=sum(loaded.values()))
    print(
        "{:9s} {:8.3f} {:8.3f} {:8.3f} {:>9s} {:>8s}".format(
            "total",
            tot["first"],
            tot["repeat"],
            tot["loaded"],
            "{:.3f}".format(sum(t_peer.values())) if t_peer else "-",
            "{:.3f}".format(sum(t_pd.values())) if t_pd else "-",
        )
    )
    print(
        "\nloading every price leaf and the market cap over the whole market: "
        "cold (read from the store) {:.3f} s, warm (panels loaded) {:.3f} s".format(cold_load, warm_load)
    )
    if t_peer:
        peer = sum(t_peer.values())
        print("\nratios to py-alpha-lib (lower is better for tavrik):")
        table = RatioTable("", "py-alpha ms", "ms", name_width=34, ratio_digits=2)
        table.row("tavrik end to end, first call", peer * 1e3, tot["first"] * 1e3)
        table.row("tavrik end to end, repeated calls", peer * 1e3, tot["repeat"] * 1e3)
        table.row("tavrik, data loaded", peer * 1e3, tot["loaded"] * 1e3)
        if t_pd:
            table.row("pandas", peer * 1e3, sum(t_pd.values()) * 1e3)
    if t_pd:
        print("pandas / tavrik repeated calls: {:.1f}".format(sum(t_pd.values()) / tot["repeat"]))


def operator_table(args, operators, mirello, python, tables, check_tables, ids, check_ids, start, end):
    """Each operator alone, with the data loaded: agreement with py-alpha-lib on the stocks
    without suspensions first, then the median time of both over the whole market."""
    from tavrik.engine_v2 import execute_factor

    # the builtins stay: the operators import what they need when they build a node
    names = vars(mirello)
    factors = {name: eval(text, {}, names) for name, text, _ in operators}  # noqa: S307 - our own table
    texts = {name: text for name, text, _ in operators}
    scale = {name: k for name, _, k in operators}
    with contextlib.redirect_stdout(io.StringIO()):
        ours = {k: execute_factor(f, check_ids, start, end).reindex(columns=check_ids) for k, f in factors.items()}
    peer_values, t_peer = {}, {}
    if python:
        _, check_codes = industries(check_ids, end)
        peer_values = run_peer(python, _peer_panel(check_tables), check_codes, texts, 1)[1]
    # timing in rounds, tavrik and py-alpha-lib in turn, so that both meet the same load on a
    # shared machine: each round one run of every operator on each side
    with contextlib.redirect_stdout(io.StringIO()):
        evaluations = {k: loaded_evaluation(f, ids, start, end) for k, f in factors.items()}
    runs = {side: {k: [] for k in factors} for side in ("tavrik", "py-alpha-lib")}
    with contextlib.ExitStack() as stack:
        folder = None
        if python:
            _, codes = industries(ids, end)
            folder = stack.enter_context(peer_folder(_peer_panel(tables), codes, texts))
        order = list(evaluations.items())
        for r in range(args.repeat):
            if folder:
                # a fresh process each round: a warm-up run first, as tavrik's evaluations had
                report = peer_report(python, folder, args.calls, values=False, warm=True)
                for k, t in report["medians"].items():
                    runs["py-alpha-lib"][k].append(t)
            # each operator run once untimed right before its timed run, as the peer's are; the
            # first after the wait for the peer's process is another operator each round
            with contextlib.redirect_stdout(io.StringIO()):
                for k, evaluate in order[r % len(order) :] + order[: r % len(order)]:
                    runs["tavrik"][k].append(statistics.median(run_times(evaluate, args.calls, warmup=1)[0]))
    loaded = {k: statistics.median(t) for k, t in runs["tavrik"].items()}
    t_peer = {k: statistics.median(t) for k, t in runs["py-alpha-lib"].items() if t}
    print(
        "\nper operator, data loaded, over the whole market (median of {} rounds{}, tavrik and py-alpha-lib in "
        "turn; agreement with py-alpha-lib on {} stocks without suspensions, share of cells equal to 1e-6; "
        "ratio = tavrik / py-alpha-lib, lower is better for tavrik; load average {}):".format(
            args.repeat,
            " of the median of {} calls in a row".format(args.calls) if args.calls > 1 else "",
            len(check_ids),
            " ".join("{:.1f}".format(x) for x in os.getloadavg()),
        )
    )
    print(
        "('agree' counts every cell; py-alpha-lib gives values over the partial windows of the first days "
        "where tavrik has none, so 'warmed' counts the days from day {} on)".format(WARMED + 1)
    )
    table = RatioTable("operator", "agree", "warmed", "py-alpha ms", "tavrik ms", name_width=14, ratio_digits=2)
    for k in factors:
        agree = warmed = "-"
        if k in peer_values:
            theirs = peer_values[k] * scale[k]
            agree = "{:.4f}".format(agreement(ours[k], theirs))
            warmed = "{:.4f}".format(agreement(ours[k].to_numpy()[WARMED:], theirs[WARMED:]))
        peer_ms = t_peer[k] * 1e3 if k in t_peer else "-"
        table.row(k, agree, warmed, peer_ms, loaded[k] * 1e3, notes=[texts[k]])


def alpha_numbers(args):
    if args.all:
        return list(range(1, 102))
    return [int(n) for n in args.alphas.split(",")] if args.alphas else TWELVE


def memory_child(args):
    """tavrik's side of --memory, in a fresh process: the resident memory after the
        imports, then the store opened and every alpha evaluated over the whole market and
        period (the store read by the first), each result kept or dropped before the next (the
    child's `keep` or `drop`); one JSON line."""
    from tavrik.engine_v2 import execute_factor

    with contextlib.redirect_stdout(io.StringIO()):  # INDUSTRY_NEUTRALIZE's notices
        from tavrik import mirello
    base, _ = process_memory()  # the peak is reset by the kernel at exec: the imports' own
    path, start, end = market_store(args.stocks, args.days)
    korvane.init(path)
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    values = []
    with contextlib.redirect_stdout(io.StringIO()):
        for n in alpha_numbers(args):
            value = execute_factor(getattr(mirello, "alpha{:03d}".format(n)), ids, start, end)
            if args.memory_child == "keep":
                values.append(value)
            del value
    rss, peak = process_memory()
    print(json.dumps({"base": base, "peak": peak, "rss": rss, "values": len(values)}))


def memory_table(args, formulas, python, ids, start, end):
    """The peak memory of the many-factor run, tavrik and py-alpha-lib each in a fresh
    process (see the module's description)."""
    import sys

    command = [sys.executable, os.path.abspath(__file__), "--stocks", str(args.stocks), "--days", str(args.days)]
    command += ["--alphas", ",".join(str(n) for n in alpha_numbers(args)), "--memory-child"]
    sides = {}
    for keep in ("keep", "drop"):
        sides["tavrik", keep] = run_json(command + [keep])
    if python:
        tables = load_tables(ids, start, end)
        with tempfile.TemporaryDirectory() as folder:
            np.savez(
                os.path.join(folder, "panel.npz"),
                INDUSTRY=industries(ids, end)[1],
                **{k: np.ascontiguousarray(v.T) for k, v in _peer_panel(tables).items()},
            )
            del tables
            with open(os.path.join(folder, "formulas.json"), "w") as f:
                json.dump(formulas, f)
            peer = [python, os.path.join(HERE, "many_factors_peer.py"), folder, "memory"]
            for keep in ("keep", "drop"):
                sides["py-alpha-lib", keep] = run_json(peer + [keep])
    print(
        "peak memory of the many-factor run ({} alphas over {} stocks x {} days; fresh processes; "
        "load average {}):".format(
            len(formulas), len(ids), args.days, " ".join("{:.1f}".format(x) for x in os.getloadavg())
        )
    )
    mb = 1 << 20
    print("{:30s} {:>9s} {:>9s} {:>13s}".format("", "base MB", "peak MB", "above base MB"))
    for (name, keep), m in sides.items():
        label = "{}, values {}".format(name, "kept" if keep == "keep" else "dropped")
        print(
            "{:30s} {:9.0f} {:9.0f} {:13.0f}".format(
                label, m["base"] / mb, m["peak"] / mb, (m["peak"] - m["base"]) / mb
            )
        )
    for keep in ("keep", "drop"):
        if ("py-alpha-lib", keep) in sides:
            ours, theirs = sides["tavrik", keep], sides["py-alpha-lib", keep]
            print(
                "tavrik / py-alpha-lib, values {}: peak {:.2f}, above base {:.2f}".format(
                    "kept" if keep == "keep" else "dropped",
                    ours["peak"] / theirs["peak"],
                    (ours["peak"] - ours["base"]) / (theirs["peak"] - theirs["base"]),
                )
            )


def _peer_panel(tables):
    panel = {k: t.to_numpy(dtype=float) for k, t in tables.items() if k != "TURNOVER"}
    panel["VWAP"] = tables["TURNOVER"].to_numpy(dtype=float) / panel["VOLUME"]
    return panel


if __name__ == "__main__":
    main()
