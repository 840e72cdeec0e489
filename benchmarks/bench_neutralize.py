"""One date's winsorisation and neutralisation against the pandas/statsmodels road.

Run: python benchmarks/bench_neutralize.py [--stocks 4000] [--industries 30] [--repeat 5]
Prints, per method, the median of a few runs of each side on the same cross-section
(the references of slow.analysis, which the tests check against), the ratio
reference / tavrik (above 1: tavrik is faster) and the largest difference, computed
before the timing.
"""

import numpy as np
import pandas as pd
from harness import RatioTable, arguments, median_time

import slow.analysis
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


def main(n=4000, industries=30, repeat=5):
    rng = np.random.default_rng(0)
    ids = pd.Index(["%06d.XSHE" % i for i in range(n)])
    y = pd.Series(rng.standard_t(3, n), index=ids)
    y[rng.random(n) < 0.05] = np.nan
    tags = pd.Series(rng.integers(0, industries, n).astype(str), index=ids)
    caps = pd.Series(np.exp(rng.normal(23, 1.5, n)), index=ids)
    style = pd.DataFrame(rng.standard_normal((n, len(STYLES))), index=ids, columns=STYLES)

    cases = [
        ("winsorize " + how, lambda how=how: winsorize(y, how), lambda how=how: slow.analysis.winsorize(y, how))
        for how in ("mad", "std", "percentile")
    ]
    cases += [
        (
            method,
            lambda method=method, data=data: neutralize(y, method, tags, data),
            lambda method=method, data=data: slow.analysis.neutralize(y, method, tags, data),
        )
        for method, data in (("industry", None), ("industry_market", caps), ("industry_style", style))
    ]
    print("%d stocks, %d industries" % (n, industries))
    table = RatioTable("case", "tavrik ms", "ref ms", digits=3)
    for name, ours, ref in cases:
        diff = np.nanmax(np.abs(ours().to_numpy() - ref().to_numpy()))
        t_ours, _ = median_time(ours, repeat)
        t_ref, _ = median_time(ref, repeat)
        table.row(name, t_ours * 1e3, t_ref * 1e3, notes=["max diff %.2e" % diff])


if __name__ == "__main__":
    args = arguments(__doc__, stocks=4000, industries=30, repeat=5).parse_args()
    main(args.stocks, args.industries, args.repeat)
