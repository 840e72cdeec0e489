"""The series helpers of tavrik.func, step by step from their definitions in numpy."""

import warnings

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view


def cross(s1, s2):
    """True where s1 goes from at or below s2 to above it; either side may be a number."""
    s1 = np.asarray(s1, dtype=float) if np.ndim(s1) else np.repeat(s1, len(s2))
    s2 = np.asarray(s2, dtype=float) if np.ndim(s2) else np.repeat(s2, len(s1))
    return (s1[1:] > s2[1:]) & (s1[:-1] <= s2[:-1])


def fillna_mean(s, n):
    """NaN from the n-th value on replaced by the mean of the present values of its
    window of n; s itself when there is nothing to fill."""
    mask = np.isnan(s[n - 1 :])
    if not mask.any():
        return s
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # windows without a value
        s_mean = np.nanmean(sliding_window_view(s, n), axis=1)
    s1 = s.copy()
    s1[n - 1 :][mask] = s_mean[mask]
    return s1


def fillna_forward(s, n):
    """NaN replaced by the last value before it, at most n places back (pandas'
    ffill(limit=n)); s itself when there is nothing to fill."""
    flag = np.isnan(s)
    if not flag.any():
        return s
    r = np.arange(len(s))
    r1 = r.copy()
    r1[flag] = 0
    last = np.maximum.accumulate(r1)
    good = flag & (r - last <= n)
    s1 = s.copy()
    s1[good] = np.take(s, last[good])
    return s1
