"""The factor-analysis steps of tavrik.analysis written out in pandas, numpy and
statsmodels: winsorisation, neutralisation and the assay support helpers."""

import numpy as np
import pandas as pd
import statsmodels.api as st

# ---------------------------------------------------------------- winsorize


def winsorize_std(s, n=3):
    """Values clipped to the mean plus or minus n standard deviations."""
    return s.clip(s.mean() - s.std() * n, s.mean() + s.std() * n)


def winsorize_percentile(s, left=0.025, right=0.975):
    """Values clipped to the left and right percentiles of the present values."""
    v = s.dropna().to_numpy(float)
    if not len(v):
        return s.astype(float)
    lv, rv = np.percentile(v, [left * 100, right * 100])
    return s.clip(lv, rv)


def winsorize_mad(s, n=3):
    """Values clipped to the median plus or minus n median absolute deviations."""
    med = s.median()
    diff = (s - med).abs().median()
    return s.clip(med - diff * n, med + diff * n)


WINSORIZE = {"std": winsorize_std, "percentile": winsorize_percentile, "mad": winsorize_mad}


def winsorize(s, how):
    return WINSORIZE[how](s)


# ---------------------------------------------------------------- neutralize


def neutralize(series, method, industry_tag=None, data=None):
    """The statsmodels road: align, log, dummies, concat, OLS with missing='drop',
    residuals reindexed.  Non-finite regressors count as missing, and "style" without
    exposures leaves the values as they are."""
    if industry_tag is not None:
        industry_tag = industry_tag.reindex(series.index)
    if data is not None:
        data = data.reindex(series.index)

    def dummies():
        tags = sorted(set(industry_tag.dropna()))
        return pd.DataFrame({t: (industry_tag == t).astype(np.int64) for t in tags}, index=series.index)

    if method in ("market", "industry_market"):
        data = data.apply(np.log)
    if method == "market":
        exog, kw = data, {}
    elif method == "industry_market":
        exog, kw = pd.concat([data, dummies()], axis=1), {}
    elif method == "industry":
        exog, kw = dummies(), {"hasconst": False}
    elif method == "style":
        if data is None:
            return series.reindex(series.index)
        exog, kw = data, {}
    elif method == "industry_style":
        exog, kw = pd.concat([data, dummies()], axis=1), {"hasconst": False}
    else:
        return series.reindex(series.index)
    exog = exog.replace([np.inf, -np.inf], np.nan)
    resid = st.OLS(series, exog, missing="drop", **kw).fit().resid
    return resid.reindex(series.index)


# ---------------------------------------------------------------- assay support


def load_returns_v2(close, index, shift):
    """Returns between consecutive dates of index from the forward-filled closes,
    shifted by `shift` dates (the gap filled with 0)."""
    filled = close.reindex(index).ffill()
    return (filled / filled.shift(1) - 1).shift(shift, fill_value=0)


def adjust_index_by_frequency(index, interval, frequency, days):
    """The rebalancing dates: every interval-th date for "D"; else per period of
    `frequency` ("W", "M") its interval-th trading date (counted from the end when
    negative, the last period completed from the calendar `days`), periods with too
    few dates left out, and a pick after the last date of index dropped.  None when
    nothing is picked."""
    if frequency == "D":
        return index[::interval]
    end = index[-1]
    if interval < 0:
        p = end.to_period(frequency)
        index = index.append(days[(days >= p.start_time) & (days <= p.end_time)]).unique()
    pos = interval - 1 if interval > 0 else interval
    picked = (
        pd.Series(index, index=index)
        .groupby(index.to_period(frequency))
        .apply(lambda x: x.iloc[pos] if len(x) >= abs(interval) else None)
        .dropna()
    )
    if picked.empty:
        return None
    if picked.iloc[-1] > end:
        picked = picked.iloc[:-1]
    return pd.to_datetime(picked.values)


def filter_inf(df):
    """A copy of df with +inf replaced by the largest finite value of the whole table
    and -inf by the smallest (numpy's masked array)."""
    masked = np.ma.masked_invalid(df.values)
    lo, hi = masked.min(), masked.max()
    return df.replace(np.inf, hi).replace(-np.inf, lo)


def normalize(s):
    return (s - s.mean()) / s.std()
