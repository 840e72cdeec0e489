"""Analysis support helpers against the pandas/numpy steps they replace.

Run: python benchmarks/bench_assay_support.py [--dates 2500] [--stocks 4000] [--repeat 3]
Prints, per helper, the median of a few runs of each side on the same inputs (the
references of slow.analysis, which the tests check against) and the ratio
pandas / tavrik (above 1: the helper is faster).  Results are checked to agree first.
normalize, a matter of microseconds, runs at least 20 times.
"""

import numpy as np
import pandas as pd
from harness import RatioTable, arguments, median_time

import slow.analysis
import tavrik.analysis.assay as A


class Source:
    def __init__(self, close):
        self.close = close

    def get_close_price(self, ids, start, end):
        return self.close


class Calendar:
    def __init__(self, days):
        self.days = days

    def get_trading_dates(self, start, end):
        return self.days[(self.days >= start) & (self.days <= end)]


def agree(a, b):
    if isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b, rtol=1e-9)
    elif isinstance(a, pd.Series):
        pd.testing.assert_series_equal(a, b, rtol=1e-9)
    else:
        pd.testing.assert_index_equal(a, b)


def main(rows=2500, cols=4000, repeat=3):
    rng = np.random.default_rng(0)
    days = pd.bdate_range("2012-01-04", periods=rows)
    close = pd.DataFrame(
        np.exp(np.cumsum(rng.normal(0, 0.02, (rows, cols)), axis=0)),
        index=days,
        columns=["%06d.XSHE" % i for i in range(cols)],
    )
    close = close.mask(rng.random(close.shape) < 0.05)
    index = days[::5]
    source = Source(close)
    A.korvane = Calendar(days)
    factor = close.pct_change(fill_method=None)
    factor.iloc[rng.random(rows) < 0.01, 3] = np.inf
    cross = factor.iloc[-1]
    trading = days[:-3]

    def tavrik_filter():
        df = factor.copy()
        A._filter_inf_inplace(df)
        return df

    cases = [
        (
            "load_returns_v2",
            lambda: A.load_returns_v2(list(close.columns), days[0], days[-1], index, data_source=source),
            lambda: slow.analysis.load_returns_v2(close, index, -1),
            repeat,
        ),
        (
            "adjust_index W 2",
            lambda: A.adjust_index_by_frequency(trading, 2, "W"),
            lambda: slow.analysis.adjust_index_by_frequency(trading, 2, "W", days),
            repeat,
        ),
        ("normalize", lambda: A.normalize(cross), lambda: slow.analysis.normalize(cross), max(20, repeat)),
        ("_filter_inf_inplace", tavrik_filter, lambda: slow.analysis.filter_inf(factor), repeat),
    ]
    print(f"{rows} dates x {cols} stocks")
    table = RatioTable("helper", "tavrik ms", "pandas ms", digits=2)
    for name, ours, theirs, runs in cases:
        agree(ours(), theirs())
        t_ours, _ = median_time(ours, runs)
        t_theirs, _ = median_time(theirs, runs)
        table.row(name, t_ours * 1e3, t_theirs * 1e3)


if __name__ == "__main__":
    args = arguments(__doc__, dates=2500, stocks=4000).parse_args()
    main(args.dates, args.stocks, args.repeat)
