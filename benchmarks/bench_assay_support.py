"""Analysis support helpers against the pandas/numpy steps they replace.

Run: python benchmarks/bench_assay_support.py [dates stocks]
Prints, per helper, the best of a few runs of each side on the same inputs and the ratio
pandas / tavrik (above 1: the helper is faster).  Results are checked to agree first.
"""

import sys
import time

import numpy as np
import pandas as pd

import tavrik.analysis.assay as A


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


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


def main(rows=2500, cols=4000):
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

    def pandas_returns():
        filled = close.reindex(index).ffill()
        return (filled / filled.shift(1) - 1).shift(-1, fill_value=0)

    trading = days[:-3]

    def pandas_dates():
        s = (
            pd.Series(trading, index=trading)
            .groupby(trading.to_period("W"))
            .apply(lambda x: x.iloc[1] if len(x) >= 2 else None)
            .dropna()
        )
        return pd.to_datetime(s.values)

    def pandas_filter():
        df = factor.copy()
        masked = np.ma.masked_invalid(df.values)
        lo, hi = masked.min(), masked.max()
        df.replace(np.inf, hi, inplace=True)
        df.replace(-np.inf, lo, inplace=True)
        return df

    def tavrik_filter():
        df = factor.copy()
        A._filter_inf_inplace(df)
        return df

    cases = [
        (
            "load_returns_v2",
            lambda: A.load_returns_v2(list(close.columns), days[0], days[-1], index, data_source=source),
            pandas_returns,
            3,
        ),
        ("adjust_index W 2", lambda: A.adjust_index_by_frequency(trading, 2, "W"), pandas_dates, 3),
        ("normalize", lambda: A.normalize(cross), lambda: (cross - cross.mean()) / cross.std(), 20),
        ("_filter_inf_inplace", tavrik_filter, pandas_filter, 3),
    ]
    print(f"{rows} dates x {cols} stocks")
    for name, ours, theirs, repeat in cases:
        t_ours, a = best(ours, repeat)
        t_theirs, b = best(theirs, repeat)
        if isinstance(a, pd.DataFrame):
            pd.testing.assert_frame_equal(a, b, rtol=1e-9)
        elif isinstance(a, pd.Series):
            pd.testing.assert_series_equal(a, b, rtol=1e-9)
        else:
            pd.testing.assert_index_equal(a, b)
        print(
            f"{name:22s} tavrik {t_ours * 1e3:9.2f} ms   pandas {t_theirs * 1e3:9.2f} ms"
            f"   ratio {t_theirs / t_ours:6.1f}"
        )


if __name__ == "__main__":
    main(*map(int, sys.argv[1:3]))
