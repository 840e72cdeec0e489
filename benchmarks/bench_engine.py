"""execute_factor on the compiled road against the tree walk and a plain pandas version.

A generated market (korvane's sample generator: 4000 stocks x 1000 trading days by
default, built once into the cache directory) and a suite of formulas typical of
research: price expressions, CORRELATION, TS_RANK, RANK of time-series results,
EMA_CN/DMA, FIX and an alpha mixing cross-sectional and time-series operators.

For every formula, in one run:
  - execute_factor on the compiled road, on the tree walk (evaluator._compiled = False),
    and a straightforward pandas version (get_price's long table, suspended days
    dropped, groupby-rolling / groupby-ewm per instrument, DataFrame.rank across
    instruments), each timed end to end (loading included) and as evaluation only
    (the data already loaded: a ThreadingRunframe built once, the pandas long table
    fetched once);
  - the agreement of the pandas values with the engine's (share of cells equal to 1e-6);
  - where the compiled road's time goes: loading the context, reading the tree and the
    tables (prepare), the native run (split into the plan's steps and the tiles, masks
    and placement around them), cross-sectional kernels, and the rest (dependencies,
    result tables, the date cut);
  - the peak memory of one evaluation against the size of the loaded leaf data, each
    measured in a fresh process (--no-memory skips it).

Ratios above 1 mean the compiled road is faster.

    python benchmarks/bench_engine.py [--stocks 4000] [--days 1000] [--repeat 3]
                                      [--formulas corr,ts_rank] [--threads N] [--no-memory]
"""

import argparse
import json
import os
import sys
import warnings

import numpy as np
import pandas as pd
from harness import Stopwatch, arguments, market_store, median_time, peak_memory, run_json

import korvane

warnings.filterwarnings("ignore")
np.seterr(all="ignore")

FIELDS = ["open", "close", "high", "low", "volume"]
WARM_UP = 130  # trading days before the requested start, for shifts and the DMA warm-up
DMA_WARM_UP = 126  # what execute_factor adds for DMA nodes: pandas starts its averages there too


# ---------------------------------------------------------------------------------------
# Market
# ---------------------------------------------------------------------------------------


def store_path(stocks, days):
    return market_store(stocks, days)


# ---------------------------------------------------------------------------------------
# Formulas: the tavrik factor and the pandas version over the long table
# ---------------------------------------------------------------------------------------


def suite(ids):
    from tavrik import CORRELATION, DELTA, DMA, EMA_CN, FIX, LOG, RANK, REF, TS_RANK, Factor

    close, open_, high, low = Factor("close"), Factor("open"), Factor("high"), Factor("low")
    volume = Factor("volume")
    bench = ids[0]

    def wide(s):
        return s.unstack("order_book_id")

    def by_id(df):
        return df.groupby(level="order_book_id", sort=False, group_keys=False)

    def rolling_corr(a, b, n):
        frame = pd.DataFrame({"a": a, "b": b})
        return by_id(frame).apply(lambda g: g["a"].rolling(n).corr(g["b"]))

    def cs_rank(s):  # RANK: pct ranks across the instruments of each date
        ranked = wide(s).rank(axis=1, pct=True).stack()
        return ranked.reorder_levels(["order_book_id", "date"]).sort_index()

    formulas = {
        "price": ((close - open_) / (high - low + 0.001), lambda d: (d.close - d.open) / (d.high - d.low + 0.001)),
        "return": (close / REF(close, 1) - 1, lambda d: d.close / by_id(d).close.shift(1) - 1),
        "corr": (CORRELATION(close, volume, 10), lambda d: rolling_corr(d.close, d.volume, 10)),
        "ts_rank": (
            TS_RANK(close, 10),
            lambda d: (by_id(d).close.rolling(10).rank(method="max").droplevel(0) - 1) / 10,
        ),
        "rank_ts": (
            RANK(TS_RANK(volume, 5)),
            lambda d: cs_rank((by_id(d).volume.rolling(5).rank(method="max").droplevel(0) - 1) / 5),
        ),
        "ema": (
            EMA_CN(close, 12),
            lambda d: by_id(d).close.transform(lambda s: s.ewm(alpha=2 / 13, adjust=False).mean()),
        ),
        "dma": (
            close / DMA(close, 0.1) - 1,
            lambda d: d.close / by_id(d).close.transform(lambda s: s.ewm(alpha=0.1, adjust=False).mean()) - 1,
        ),
        "fix": (
            close / FIX(close, bench),
            lambda d: (
                d.close / d.close.xs(bench, level="order_book_id").reindex(d.index.get_level_values("date")).to_numpy()
            ),
        ),
        "alpha": (
            -CORRELATION(RANK(DELTA(LOG(volume), 2)), RANK((close - open_) / open_), 6),
            lambda d: (
                -rolling_corr(
                    cs_rank(np.log(d.volume) - by_id(np.log(d.volume)).shift(2)).reindex(d.index),
                    cs_rank((d.close - d.open) / d.open).reindex(d.index),
                    6,
                )
            ),
        ),
    }
    return formulas


# ---------------------------------------------------------------------------------------
# Timing
# ---------------------------------------------------------------------------------------


def load_long(ids, start, end):
    df = korvane.get_price(ids, start, end, frequency="1d", adjust_type="post_volume", fields=FIELDS, expect_df=True)
    df = df[df["volume"] > 0]  # the engine's valid days
    return df.sort_index()


def agreement(engine, pandas_values, dates):
    """Share of the engine's cells that the pandas values match (NaN matching NaN)."""
    p = pandas_values.unstack("order_book_id") if isinstance(pandas_values.index, pd.MultiIndex) else pandas_values
    p = p.reindex(index=engine.index, columns=engine.columns)
    a, b = engine.loc[dates[0] :].to_numpy(), p.loc[dates[0] :].to_numpy(dtype=float)
    same = (np.isnan(a) & np.isnan(b)) | np.isclose(a, b, rtol=1e-6, atol=1e-9)
    return same.mean()


class CrossSectionTimer:
    """Times the cross-sectional nodes' execute() (their table kernels)."""

    def __init__(self):
        from tavrik import transverse

        self.classes = [transverse.UnaryTransverseFactor, transverse.CombinedTransverseFactor]
        self.watch = Stopwatch()

    @property
    def seconds(self):
        return self.watch.seconds

    def __enter__(self):
        self.saved = [c.__dict__["execute"] for c in self.classes]
        watch = self.watch

        def timed(original):
            def execute(self, *tables):
                return watch.call(original, self, *tables)

            return execute

        for c, original in zip(self.classes, self.saved):
            c.execute = timed(original)
        return self

    def __exit__(self, *exc):
        for c, original in zip(self.classes, self.saved):
            c.execute = original


def run(args):
    from tavrik.engine_v2 import evaluator
    from tavrik.engine_v2.runframe import ThreadingRunframe
    from tavrik.utils import get_leaves

    path, first, last = store_path(args.stocks, args.days)
    korvane.init(path)
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    dates = pd.DatetimeIndex(korvane.get_trading_dates(first, last))
    start, end = dates[WARM_UP], dates[-1]
    formulas = suite(ids)
    names = args.formulas.split(",") if args.formulas else list(formulas)
    evaluator._compiled_threads = args.threads
    threads = args.threads or os.cpu_count()
    print(
        "market: {} stocks x {} trading days ({} .. {}); results from {}; {} threads\n".format(
            len(ids), len(dates), dates[0].date(), end.date(), start.date(), threads
        )
    )

    first_day = dates[WARM_UP - DMA_WARM_UP]  # where execute_factor's data start for DMA nodes
    long_table = load_long(ids, first_day, end)
    rows = []
    for name in names:
        factor, pandas_fn = formulas[name]

        # end to end
        evaluator._compiled = "require"
        t_comp, table = median_time(lambda: evaluator.execute_factor(factor, ids, start, end), args.repeat)
        evaluator._compiled = False
        t_walk, walked = median_time(lambda: evaluator.execute_factor(factor, ids, start, end), 1)
        assert np.array_equal(table.to_numpy(), walked.to_numpy(), equal_nan=True), name
        t_pd, pd_values = median_time(lambda: pandas_fn(load_long(ids, first_day, end)), 1)

        # evaluation only, data loaded; the first request resolves the context's tables
        leaves = get_leaves(factor)
        t_load, rf = median_time(lambda: ThreadingRunframe(leaves, ids, dates[0], end), 1)
        evaluator._compiled = "require"
        t_eval, _ = median_time(lambda: evaluator._exec_factor(factor, ids, rf), args.repeat, warmup=1)
        evaluator._compiled = False
        t_eval_walk, _ = median_time(lambda: evaluator._exec_factor(factor, ids, rf), 1)
        t_eval_pd, _ = median_time(lambda: pandas_fn(long_table), 1)

        # where the compiled road's evaluation goes
        evaluator._compiled = "require"
        profile = []
        evaluator._compiled_profile = profile
        with CrossSectionTimer() as cs:
            t_prof, _ = median_time(lambda: evaluator._exec_factor(factor, ids, rf), 1)
        evaluator._compiled_profile = None
        prepare = sum(p["prepare"] for p in profile)
        native = sum(p["run"] for p in profile)
        step_cpu = sum(p["step_cpu"] for p in profile)
        data_cpu = sum(p["data_cpu"] for p in profile)
        steps_wall = native * step_cpu / max(step_cpu + data_cpu, 1e-12)
        kernels = steps_wall + cs.seconds
        rest = max(t_prof - prepare - native - cs.seconds, 0.0)
        rows.append(
            dict(
                name=name,
                comp=t_comp,
                walk=t_walk,
                pandas=t_pd,
                agree=agreement(table, pd_values, dates[WARM_UP:]),
                load=t_load,
                eval=t_eval,
                eval_walk=t_eval_walk,
                eval_pandas=t_eval_pd,
                prof=t_prof,
                prepare=prepare,
                native=native,
                steps_wall=steps_wall,
                cross=cs.seconds,
                rest=rest,
                kernels=kernels,
                outside_eval=(t_prof - kernels) / t_prof,
            )
        )
        print_row(rows[-1])

    print_summary(rows)
    if args.memory:
        print("\npeak memory of one evaluation / loaded leaf data (fresh process each):")
        child = [sys.executable, __file__, "--stocks", str(args.stocks), "--days", str(args.days), "--memory-child"]
        for name in names:
            m = run_json(child + [name])
            print(
                "  {:9s} leaf data {:7.1f} MB   execute_factor peak {:7.1f} MB = {:4.2f}x"
                "   evaluation only (data loaded) {:7.1f} MB = {:4.2f}x".format(
                    name,
                    m["leaf"] / 1e6,
                    m["peak_all"] / 1e6,
                    m["peak_all"] / m["leaf"],
                    m["peak_eval"] / 1e6,
                    m["peak_eval"] / m["leaf"],
                )
            )


HEADER = "{:9s} | {:>8s} {:>8s} {:>8s} {:>7s} {:>7s} | {:>7s} {:>8s} {:>8s} {:>8s} {:>6s} {:>6s} | {:>6s}".format(
    "formula",
    "compiled",
    "walk",
    "pandas",
    "x walk",
    "x pd",
    "load",
    "eval",
    "walk",
    "pandas",
    "x walk",
    "x pd",
    "agree",
)


def print_row(r):
    if not getattr(print_row, "done", False):
        print("seconds; left: execute_factor end to end; right: evaluation with the data loaded")
        print(HEADER)
        print_row.done = True
    print(
        "{:9s} | {:8.3f} {:8.3f} {:8.3f} {:7.1f} {:7.1f} | {:7.3f} {:8.4f} {:8.3f} {:8.3f} {:6.1f} {:6.1f} |"
        " {:6.3f}".format(
            r["name"],
            r["comp"],
            r["walk"],
            r["pandas"],
            r["walk"] / r["comp"],
            r["pandas"] / r["comp"],
            r["load"],
            r["eval"],
            r["eval_walk"],
            r["eval_pandas"],
            r["eval_walk"] / r["eval"],
            r["eval_pandas"] / r["eval"],
            r["agree"],
        ),
        flush=True,
    )


def print_summary(rows):
    tot = {k: sum(r[k] for r in rows) for k in rows[0] if k != "name"}
    print(
        "\nsuite total: end to end  compiled {:.2f}s  walk {:.2f}s  pandas {:.2f}s  "
        "-> {:.1f}x walk, {:.1f}x pandas".format(
            tot["comp"], tot["walk"], tot["pandas"], tot["walk"] / tot["comp"], tot["pandas"] / tot["comp"]
        )
    )
    print(
        "             evaluation  compiled {:.3f}s  walk {:.2f}s  pandas {:.2f}s  "
        "-> {:.1f}x walk, {:.1f}x pandas".format(
            tot["eval"],
            tot["eval_walk"],
            tot["eval_pandas"],
            tot["eval_walk"] / tot["eval"],
            tot["eval_pandas"] / tot["eval"],
        )
    )
    print("\nwhere the compiled road's time goes (ms; kernels = the plan's steps + cross-sectional kernels):")
    print(
        "{:9s} | {:>8s} | {:>8s} {:>8s} {:>8s} {:>8s} {:>8s} {:>8s} | {:>11s} {:>11s}".format(
            "formula", "load", "eval", "prepare", "native", "steps", "x-sect", "rest", "outside e2e", "outside eval"
        )
    )
    for r in rows:
        outside_e2e = 1 - r["kernels"] / r["comp"]
        print(
            "{:9s} | {:8.1f} | {:8.1f} {:8.1f} {:8.1f} {:8.1f} {:8.1f} {:8.1f} | {:10.0%} {:11.0%}".format(
                r["name"],
                r["load"] * 1e3,
                r["prof"] * 1e3,
                r["prepare"] * 1e3,
                r["native"] * 1e3,
                r["steps_wall"] * 1e3,
                r["cross"] * 1e3,
                r["rest"] * 1e3,
                outside_e2e,
                r["outside_eval"],
            )
        )
    kernels = sum(r["kernels"] for r in rows)
    print(
        "suite: outside kernels {:.0%} of execute_factor, {:.0%} of the evaluation with the data loaded".format(
            1 - kernels / tot["comp"], 1 - kernels / tot["prof"]
        )
    )


# ---------------------------------------------------------------------------------------
# Peak memory, in a fresh process
# ---------------------------------------------------------------------------------------


def memory_child(args):
    from tavrik.engine_v2 import evaluator
    from tavrik.engine_v2.runframe import ThreadingRunframe
    from tavrik.utils import get_leaves

    path, first, last = store_path(args.stocks, args.days)
    korvane.init(path)
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    dates = pd.DatetimeIndex(korvane.get_trading_dates(first, last))
    factor, _ = suite(ids)[args.memory_child]
    evaluator.execute_factor(factor, ids[:10], dates[WARM_UP], dates[-1])  # warm the imports
    peak_all, _ = peak_memory(lambda: evaluator.execute_factor(factor, ids, dates[WARM_UP], dates[-1]))
    rf = ThreadingRunframe(get_leaves(factor), ids, dates[0], dates[-1])
    leaf = 0
    for node in get_leaves(factor):
        rf.get_factor_value(node, ids[0])
    for value in rf._context.values():
        if isinstance(value, pd.DataFrame):
            leaf += value.to_numpy().nbytes
    evaluator._exec_factor(factor, ids, rf)
    peak_eval, _ = peak_memory(lambda: evaluator._exec_factor(factor, ids, rf))
    print(json.dumps(dict(leaf=leaf, peak_all=peak_all, peak_eval=peak_eval)))


def main():
    p = arguments(__doc__, stocks=4000, days=1000)
    p.add_argument("--threads", type=int, default=None)
    p.add_argument("--formulas", default="")
    p.add_argument("--no-memory", dest="memory", action="store_false")
    p.add_argument("--memory-child", default=None, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.memory_child:
        memory_child(args)
    else:
        run(args)


if __name__ == "__main__":
    main()
