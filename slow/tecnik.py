"""The TA-Lib window operators as the library computes them on one instrument."""

import numpy as np


def by_stretches(fn, s, n):
    """fn(series, n) over each NaN-free run of s as its own series (a window holding a
    NaN has no value); NaN elsewhere and over runs shorter than n."""
    out = np.full(len(s), np.nan)
    ok = ~np.isnan(s)
    edges = np.flatnonzero(np.diff(np.concatenate([[0], ok.astype(int), [0]])))
    for a, b in zip(edges[::2], edges[1::2]):
        if b - a >= n:
            out[a:b] = fn(s[a:b].copy(), n)
    return out
