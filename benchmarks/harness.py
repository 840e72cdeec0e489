"""The harness every benchmark script runs on: its command line, its timing and its
ratio table.

    args = arguments(__doc__, rows=2500, cols=4000)   # --rows, --cols, --repeat
    seconds, result = median_time(fn, args.repeat)
    table = RatioTable("kernel", "tavrik ms", "pandas ms")
    table.row(name, ours_seconds * 1e3, reference_seconds * 1e3)  # ratio = reference / ours

Ratios above 1 mean tavrik is faster.  Times are medians of `repeat` runs, so one slow
run (a page fault, another process) does not decide a figure.

Importing the harness puts the repository root on sys.path, so that a script imports
the slow references the tests check against (`import slow.rolling`) after it.
"""

import argparse
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.append(ROOT)


def arguments(doc, repeat=3, **sizes):
    """Parses the command line: one integer option per keyword (its default the value),
    and --repeat."""
    parser = argparse.ArgumentParser(description=(doc or "").strip().splitlines()[0] if doc else None)
    for name, default in sizes.items():
        kind = type(default) if default is not None else str
        parser.add_argument("--" + name.replace("_", "-"), type=kind, default=default)
    parser.add_argument("--repeat", type=int, default=repeat, help="runs per measurement (median)")
    return parser


def market_store(stocks, days):
    """The path of the generated market of `stocks` x `days` trading days from 2014 (korvane's
    sample generator) in korvane's cache directory, built on first use and shared by the
    benchmarks that read a market, and its first and last trading days.  A store written
    before korvane kept whole columns beside the rows is built again, so that the figures
    are those of today's layout."""
    import duckdb
    from korvane import columns, sample

    calendar = sample.trading_calendar("2014-01-01", "2030-12-31")
    start, end = calendar[0], calendar[days - 1]
    cache = os.environ.get("KORVANE_CACHE_DIR", os.path.join(os.path.expanduser("~"), ".cache", "korvane"))
    path = os.path.join(cache, "bench-engine-{}x{}.duckdb".format(stocks, days))
    if os.path.isfile(path):
        with duckdb.connect(path, read_only=True) as con:
            current = bool(columns.present(con))
        if not current:
            print("the market store {} predates whole columns: building it again ...".format(path), flush=True)
            os.remove(path)
    if not os.path.isfile(path):
        print("building the market store {} (once) ...".format(path), flush=True)
    return sample.ensure_sample(path, n_stocks=stocks, start=start, end=end), start, end


def median_time(fn, repeat=3):
    """Median wall time of `repeat` calls of fn(), and the last call's result."""
    times = []
    out = None
    for _ in range(max(1, repeat)):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), out


class RatioTable:
    """Prints a header, then one row per case: its name, the figures given (`digits`
    decimals) and the ratio of the last figure to the first (reference / ours,
    `ratio_digits` decimals)."""

    def __init__(self, name, *figures, name_width=22, width=12, digits=1, ratio_digits=1):
        self.name_width, self.width, self.digits, self.ratio_digits = name_width, width, digits, ratio_digits
        print(f"{name:<{name_width}}" + "".join(f"{f:>{width}}" for f in figures) + f"{'ratio':>9}")

    def row(self, name, *figures, notes=()):
        cells = "".join(
            f"{f:>{self.width}.{self.digits}f}" if isinstance(f, (int, float)) else f"{f:>{self.width}}"
            for f in figures
        )
        numbers = [f for f in figures if isinstance(f, (int, float))]
        ratio = numbers[-1] / numbers[0] if numbers and numbers[0] else float("nan")
        print(f"{name:<{self.name_width}}{cells}{ratio:>9.{self.ratio_digits}f}" + "".join(f"  {n}" for n in notes))
