"""Kernels of tavrik.func and tavrik._kelvar against numpy/pandas doing the same work
(pandas calls, and the numpy references of slow.func the tests check against).

Runs each kernel over 4000 series of 2500 days and prints the time per series
and the ratio reference / ours (above 1: ours is faster).

Run: python benchmarks/bench_func.py [--series 4000] [--days 2500] [--repeat 3]
"""

import warnings

import numpy as np
import pandas as pd
from harness import RatioTable, arguments, median_time

import slow.func
from tavrik._kelvar import dma
from tavrik.func import cross, fillna_forward, fillna_mean, fillna_value


def per_series(fn, data, repeat):
    """Median microseconds per series of fn over every series of data."""
    seconds, _ = median_time(lambda: [fn(s) for s in data], repeat)
    return seconds / len(data) * 1e6


def main(n_series=4000, n_days=2500, repeat=3):
    rng = np.random.default_rng(0)
    data = [rng.normal(10, 2, n_days) for _ in range(n_series)]
    for s in data:
        s[rng.random(n_days) < 0.05] = np.nan
    finite = [np.nan_to_num(s, nan=10.0) for s in data]
    cases = [
        (
            "dma 2/13",
            finite,
            lambda s: dma(s, 2 / 13),
            "pandas ewm",
            lambda s: pd.Series(s).ewm(alpha=2 / 13, adjust=False).mean().to_numpy(),
        ),
        ("cross vs 10", data, lambda s: cross(s, 10.0), "numpy", lambda s: slow.func.cross(s, 10.0)),
        (
            "fillna_value",
            data,
            lambda s: fillna_value(s, 0.0),
            "pandas fillna",
            lambda s: pd.Series(s).fillna(0.0).to_numpy(),
        ),
        (
            "fillna_forward 3",
            data,
            lambda s: fillna_forward(s, 3),
            "pandas ffill",
            lambda s: pd.Series(s).ffill(limit=3).to_numpy(),
        ),
        ("fillna_forward 3", data, lambda s: fillna_forward(s, 3), "numpy", lambda s: slow.func.fillna_forward(s, 3)),
    ]
    for w in (5, 20, 250):
        cases.append(
            (
                f"fillna_mean {w}",
                data,
                lambda s, w=w: fillna_mean(s, w),
                "numpy",
                lambda s, w=w: slow.func.fillna_mean(s, w),
            )
        )
    table = RatioTable("kernel", "ours us", "reference", "ref us")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for name, inputs, ours, ref_name, ref in cases:
            table.row(name, per_series(ours, inputs, repeat), ref_name, per_series(ref, inputs, repeat))


if __name__ == "__main__":
    args = arguments(__doc__, series=4000, days=2500).parse_args()
    main(args.series, args.days, args.repeat)
