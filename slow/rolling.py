"""The rolling-window kernels over numpy's window matrix.

One row per complete window (sliding_window_view), reduced with a plain centred
numpy formula, or with scipy where scipy defines the statistic.  Single-series
kernels take (x, w), two-series kernels (w, a, b), as tavrik.rolling does.
"""

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from scipy import stats

SINGLE = ["count", "ts_rank", "product", "zscore", "avedev", "ts_argmax", "ts_argmin", "skew", "kurt"]
PAIR = ["covariance", "correlation", "regression"]


def win(x, w):
    """The window matrix of x: one row per complete window of w values."""
    x = np.asarray(x)
    if len(x) == w - 1:  # no complete window: zero rows
        return np.empty((0, w), x.dtype)
    return sliding_window_view(x, w)


def count(x, w):
    x = np.asarray(x)
    return win(x if x.dtype == bool else x.astype(bool), w).sum(axis=1)


def ts_rank(x, w):
    # position of the newest value in a stable ascending sort of its window
    return win(x, w).argsort(axis=-1, kind="stable").argsort(axis=-1, kind="stable")[:, -1] / w


def product(x, w):
    return np.prod(win(x, w), axis=1)


def zscore(x, w):
    M = win(np.asarray(x, float), w)
    return (M[:, -1] - M.mean(axis=1)) / M.std(axis=1)


def avedev(x, w):
    M = win(np.asarray(x, float), w)
    return np.abs(M - M.mean(axis=1, keepdims=True)).mean(axis=1)


def ts_argmax(x, w):
    return win(x, w).argmax(axis=-1).astype(float)


def ts_argmin(x, w):
    return win(x, w).argmin(axis=-1).astype(float)


def skew(x, w):
    M = win(np.asarray(x, float), w)
    return stats.skew(M, axis=1, bias=w <= 2)


def kurt(x, w):
    M = win(np.asarray(x, float), w)
    return stats.kurtosis(M, axis=1, fisher=True, bias=w <= 3)


def _centred(a, b, w):
    A, B = win(np.asarray(a, float), w), win(np.asarray(b, float), w)
    return A - A.mean(axis=1, keepdims=True), B - B.mean(axis=1, keepdims=True)


def covariance(w, a, b):
    da, db = _centred(a, b, w)
    return (da * db).mean(axis=1)


def correlation(w, a, b):
    da, db = _centred(a, b, w)
    return (da * db).sum(axis=1) / np.sqrt((da * da).sum(axis=1) * (db * db).sum(axis=1))


def regression(w, x, y):
    """Slope of y on x over each window."""
    dx, dy = _centred(x, y, w)
    return (dx * dy).sum(axis=1) / (dx * dx).sum(axis=1)


# The raw-sum formulas, as written for the window matrix; they decide what a window
# holding NaN or an infinity gives in covariance and regression.
def raw_covariance(w, a, b):
    return win(a * b, w).mean(axis=1) - win(a, w).mean(axis=1) * win(b, w).mean(axis=1)


def raw_regression(w, x, y):
    Wx, Wy = win(x, w), win(y, w)
    xm, ym = Wx.mean(axis=1), Wy.mean(axis=1)
    num = (win(x * y, w).sum(axis=1) - (2 * xm) * Wy.sum(axis=1)) + (xm * ym) * w
    den = (win(x * x, w).sum(axis=1) - (2 * xm) * Wx.sum(axis=1)) + (xm * xm) * w
    return num / den
