"""Small inputs for the twelve chart builders, shared by the builder and the browser tests."""

import numpy as np
import pandas as pd

INDUSTRIES = ["银行", "医药生物", "电子", "食品饮料", "非银金融"]


def dates(n, start="2019-01-02", freq="D"):
    return pd.date_range(start, periods=n, freq=freq)


def ic_series(n=30, seed=1):
    rng = np.random.default_rng(seed)
    return pd.Series(rng.normal(0.03, 0.08, n), index=dates(n, freq="W-FRI"))


def quantile_table(groups=5, n=20, seed=2, cumulative=True):
    rng = np.random.default_rng(seed)
    r = rng.normal(0.002, 0.01, (groups, n)) + np.linspace(-0.002, 0.002, groups)[:, None]
    values = np.cumprod(1 + r, axis=1) - 1 if cumulative else r
    return pd.DataFrame(values, index=[f"q{i}" for i in range(groups)], columns=dates(n))


def benchmark(n=20, seed=3, name="000300.XSHG"):
    rng = np.random.default_rng(seed)
    return pd.Series(np.cumprod(1 + rng.normal(0.001, 0.01, n)) - 1, index=dates(n), name=name)


def turnover_table(groups=5, n=20, seed=4):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(rng.uniform(0, 1, (groups, n)), index=[f"q{i}" for i in range(groups)], columns=dates(n))


def factor_table(n_dates=8, n_stocks=40, seed=5):
    rng = np.random.default_rng(seed)
    values = rng.normal(0, 1, (n_dates, n_stocks))
    values[0, :3] = [6.0, -7.0, 8.0]  # outliers on the first date
    return pd.DataFrame(values, index=dates(n_dates, freq="MS"), columns=[f"{i:06d}.XSHE" for i in range(n_stocks)])


def industry_table(seed=6):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(rng.normal(0, 1, (len(INDUSTRIES), 10)), index=INDUSTRIES)


def market_cap_table(n=20, seed=7):
    rng = np.random.default_rng(seed)
    keys = ["smallest", "small", "medium", "large", "largest"]
    return pd.DataFrame(rng.normal(0, 1, (5, n)).cumsum(axis=1), index=keys, columns=dates(n))


def industry_ic():
    return pd.Series([0.1, -0.05, 0.02, 0.07, -0.01], index=INDUSTRIES)


def ic_decay(n=20):
    return pd.Series(0.05 * np.exp(-np.arange(n) / 6.0), index=range(n))


def heatmap_series():
    return ic_series(120, seed=8)
