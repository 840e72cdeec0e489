"""One date's winsorisation and neutralisation against the pandas/statsmodels road.

Run: python benchmarks/bench_neutralize.py [stocks industries]
Prints, per method, the best of a few runs of each side on the same cross-section, the
largest difference, and the ratio reference / tavrik (above 1: tavrik is faster).
"""

import sys
import time

import numpy as np
import pandas as pd
import statsmodels.api as st

from tavrik.analysis.neutralize import neutralize
from tavrik.analysis.winsorize import winsorize

STYLES = [
    "beta",
    "book_to_price",
    "earnings_yield",
    "growth",
    "leverage",
    "liquidity",
    "momentum",
    "non_linear_size",
    "residual_volatility",
    "size",
]


def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def reference_neutralize(series, method, tags, data):
    tags = tags.reindex(series.index)
    dummies = pd.DataFrame({t: (tags == t).astype(np.int64) for t in set(tags)}, index=series.index)
    if data is not None:
        data = data.reindex(series.index)
    if method == "industry_market":
        exog, kw = pd.concat([data.apply(np.log), dummies], axis=1), {}
    elif method == "industry_style":
        exog, kw = pd.concat([data, dummies], axis=1), {"hasconst": False}
    else:
        exog, kw = dummies, {"hasconst": False}
    return st.OLS(series, exog, missing="drop", **kw).fit().resid.reindex(series.index)


def reference_winsorize(s, how):
    if how == "mad":
        med = s.median()
        diff = (s - med).abs().median()
        return s.clip(med - 3 * diff, med + 3 * diff)
    if how == "std":
        return s.clip(s.mean() - 3 * s.std(), s.mean() + 3 * s.std())
    lv, rv = np.percentile(s.dropna(), [2.5, 97.5])
    return s.clip(lv, rv)


def main(n=4000, industries=30):
    rng = np.random.default_rng(0)
    ids = pd.Index(["%06d.XSHE" % i for i in range(n)])
    y = pd.Series(rng.standard_t(3, n), index=ids)
    y[rng.random(n) < 0.05] = np.nan
    tags = pd.Series(rng.integers(0, industries, n).astype(str), index=ids)
    caps = pd.Series(np.exp(rng.normal(23, 1.5, n)), index=ids)
    style = pd.DataFrame(rng.standard_normal((n, len(STYLES))), index=ids, columns=STYLES)

    print("%d stocks, %d industries" % (n, industries))
    print("%-18s %10s %10s %8s %10s" % ("case", "tavrik ms", "ref ms", "ratio", "max diff"))
    for how in ("mad", "std", "percentile"):
        t_ours, ours = best(lambda: winsorize(y, how))
        t_ref, ref = best(lambda: reference_winsorize(y, how))
        diff = np.nanmax(np.abs(ours.to_numpy() - ref.to_numpy()))
        print(
            "%-18s %10.3f %10.3f %8.1f %10.2e" % ("winsorize " + how, t_ours * 1e3, t_ref * 1e3, t_ref / t_ours, diff)
        )
    for method, data in (("industry", None), ("industry_market", caps), ("industry_style", style)):
        t_ours, ours = best(lambda: neutralize(y, method, tags, data))
        t_ref, ref = best(lambda: reference_neutralize(y, method, tags, data))
        diff = np.nanmax(np.abs(ours.to_numpy() - ref.to_numpy()))
        print("%-18s %10.3f %10.3f %8.1f %10.2e" % (method, t_ours * 1e3, t_ref * 1e3, t_ref / t_ours, diff))


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
