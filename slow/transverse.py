"""The cross-sectional table kernels as pandas expressions and per-date numpy loops.

Tables are dates x instruments.  Where a kernel leaves infinities out of a date's
statistics, so does its reference (`finite`).  Every function returns a DataFrame with
the input's labels.
"""

import numpy as np
import pandas as pd


def finite(df):
    """df with its non-finite values as NaN."""
    return df.where(np.isfinite(df))


def rank(df, method="average", ascending=True):
    return df.rank(axis=1, pct=True, method=method, ascending=ascending)


def scale(df, to=1):
    return df.divide(finite(df).abs().sum(axis=1), axis="index") * to


def demean(df):
    return df.subtract(finite(df).mean(axis=1), axis="index")


def zscore(df):
    fin = finite(df)
    return df.subtract(fin.mean(axis=1), axis="index").divide(fin.std(axis=1), axis="index")


def quantile(df, bins=5, ascending=True):
    """pandas.qcut row by row, labels 1..bins (reversed when descending); rows with
    fewer than two values are NaN.  qcut's ValueError on repeated edges propagates."""
    labels = list(range(1, bins + 1))
    if not ascending:
        labels.reverse()
    out = np.full(df.shape, np.nan)
    for i, (_, r) in enumerate(df.iterrows()):
        if r.notna().sum() >= 2:
            out[i] = pd.qcut(r, bins, labels).astype(float).to_numpy()
    return pd.DataFrame(out, index=df.index, columns=df.columns)


def top(df, threshold, pct=False):
    """1 for the `threshold` largest values of a date (a percentage of them with pct),
    ties taken in column order, else 0."""
    limit = threshold / 100.0 if pct else threshold
    return (df.rank(axis=1, method="first", pct=pct, ascending=False) <= limit).astype(np.int64)


def bottom(df, threshold, pct=False):
    limit = threshold / 100.0 if pct else threshold
    return (df.rank(axis=1, method="first", pct=pct, ascending=True) <= limit).astype(np.int64)


def _industry_means(df, industries):
    """The finite values (NaN elsewhere), and per date and industry the mean of the
    members' finite values, at the members' places (NaN for instruments without an
    industry).  `industries` maps instrument -> industry name."""
    fin = finite(df)
    labels = pd.Series(industries, dtype=object).reindex(df.columns).to_numpy()
    return fin, fin.T.groupby(labels).transform("mean").T


def industry_neutralize(df, industries):
    """Each finite value less its industry's mean that date."""
    fin, means = _industry_means(df, industries)
    return fin - means


def fillna(df, industries):
    """Missing values filled with their industry's mean that date (infinities count
    as missing)."""
    fin, means = _industry_means(df, industries)
    return fin.fillna(means)


def regression(Y, *Xs, add_const=True):
    """The definition: per date, a = pinv(x'x) x'y over the instruments finite in Y and
    every X, and the residuals y - x a there."""
    y_all = Y.to_numpy(dtype=float)
    xs_all = [np.asarray(X, dtype=float) for X in Xs]
    out = np.full(y_all.shape, np.nan)
    for i in range(len(y_all)):
        mask = np.isfinite(y_all[i])
        for x in xs_all:
            mask &= np.isfinite(x[i])
        cols = [x[i][mask] for x in xs_all]
        if add_const:
            cols.append(np.ones(mask.sum()))
        x = np.vstack(cols).T
        y = y_all[i][mask]
        a = np.dot(np.linalg.pinv(np.dot(x.T, x)), np.dot(x.T, y))
        out[i, mask] = y - np.dot(x, a)
    return pd.DataFrame(out, index=Y.index, columns=Y.columns)
