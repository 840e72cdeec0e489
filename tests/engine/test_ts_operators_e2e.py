"""Time-series operators evaluated through execute_factor on the tiny market, against
pandas computations on each instrument's raw series of trading days."""

import numpy as np
import pandas as pd
import pytest
from tiny_market import IDS, check, wide

from tavrik import (
    AVEDEV,
    CORRELATION,
    COUNT,
    COVARIANCE,
    CROSS,
    DELTA,
    IF,
    PCT_CHANGE,
    PRODUCT,
    SMA_CN,
    TS_ARGMAX,
    TS_ARGMIN,
    TS_RANK,
    TS_ZSCORE,
    Factor,
)
from tavrik.engine_v2 import execute_factor

close, open_, volume = Factor("close"), Factor("open"), Factor("volume")


def per_instrument(prices, fn, *fields):
    """fn(*series) on each instrument's trading-day series of the given price fields."""
    tables = [wide(prices, f) for f in fields]
    ok = wide(prices, "volume").fillna(0) > 0
    out = pd.DataFrame(np.nan, index=tables[0].index, columns=IDS)
    for oid in IDS:
        if oid in ok:
            days = ok[oid]
            out[oid] = fn(*(t[oid][days] for t in tables)).reindex(out.index)
    return out


def _cases():
    pop = dict(ddof=0)
    return {
        "ts_rank": (TS_RANK(close, 3), lambda c: ((c.rolling(3).rank(method="min") - 1) / 3).iloc[2:], ("close",)),
        "count": (
            COUNT(close > open_, 4),
            lambda c, o: (c > o).astype(float).rolling(4).sum().iloc[3:],
            ("close", "open"),
        ),
        "product": (PRODUCT(close / 10, 2), lambda c: (c / 10 * (c / 10).shift(1)).iloc[1:], ("close",)),
        "zscore": (
            TS_ZSCORE(close, 4),
            lambda c: ((c - c.rolling(4).mean()) / c.rolling(4).std(**pop)).iloc[3:],
            ("close",),
        ),
        "avedev": (
            AVEDEV(close, 3),
            lambda c: c.rolling(3).apply(lambda w: np.mean(np.abs(w - w.mean()))).iloc[2:],
            ("close",),
        ),
        "argmax": (TS_ARGMAX(close, 3), lambda c: c.rolling(3).apply(np.argmax).iloc[2:], ("close",)),
        "argmin": (TS_ARGMIN(close, 3), lambda c: c.rolling(3).apply(np.argmin).iloc[2:], ("close",)),
        # covariance of close with a 3-day rank: the rank is shifted by 2, so close is
        # aligned to it and the window of 3 consumes 2 more days
        "cov_aligned": (
            COVARIANCE(close, TS_RANK(close, 3), 3),
            lambda c: c.iloc[2:].rolling(3).cov(((c.rolling(3).rank(method="min") - 1) / 3).iloc[2:], **pop).iloc[2:],
            ("close",),
        ),
        "corr": (CORRELATION(close, volume, 4), lambda c, v: c.rolling(4).corr(v).iloc[3:], ("close", "volume")),
        "delta": (DELTA(close, 2), lambda c: (c - c.shift(2)).iloc[2:], ("close",)),
        "pct": (PCT_CHANGE(close, 1), lambda c: (c / c.shift(1) - 1).iloc[1:], ("close",)),
        "if": (IF(close > open_ + 0.7, close, -close), lambda c, o: c.where(c > o + 0.7, -c), ("close", "open")),
        "cross": (
            CROSS(close, open_ + 0.9),
            lambda c, o: ((c.shift(1) <= (o + 0.9).shift(1)) & (c > o + 0.9)).astype(float).iloc[1:],
            ("close", "open"),
        ),
        "sma_cn": (SMA_CN(close, 3, 1), lambda c: c.ewm(alpha=1 / 3, adjust=False).mean(), ("close",)),
    }


CASES = _cases()


@pytest.mark.parametrize("name", sorted(CASES))
def test_time_series_operators_match_pandas(market, name):
    factor, fn, fields = CASES[name]
    expected = per_instrument(market.prices, fn, *fields)
    check(execute_factor(factor, IDS, "2018-01-02", "2018-01-17"), expected)
