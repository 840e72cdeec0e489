"""Kernels of tavrik.func against numpy/pandas evaluations of their definitions (slow.func)."""

import warnings

import numpy as np
import pandas as pd
import pytest

import slow.func
from tavrik.func import as_float, cross, fillna_forward, fillna_mean, fillna_value

NAN, INF = np.nan, np.inf


class Sub(np.ndarray):
    """An ndarray subclass: kernels take their generic numpy road for it."""


def generic(a):
    return np.asarray(a).view(Sub)


def series(seed, n=400, nan=0.2, ties=False, inf=0.0):
    rng = np.random.default_rng(seed)
    s = rng.integers(0, 5, n).astype(float) if ties else rng.normal(0, 1, n)
    s[rng.random(n) < nan] = NAN
    s[rng.random(n) < inf] = INF
    s[rng.random(n) < inf] = -INF
    return s


# --- cross -----------------------------------------------------------------

SERIES = np.array([9, 10, 11, 12, 9, 11], dtype=float)


@pytest.mark.parametrize(
    "s1, s2, want",
    [
        (SERIES, 10.0, [0, 1, 0, 0, 1]),
        (10.0, SERIES, [0, 0, 0, 1, 0]),
        (SERIES, SERIES.copy(), [0, 0, 0, 0, 0]),
        # NaN on day 2 spoils the pairs (1, 2) and (2, 3)
        (np.array([0, 2, NAN, 2, 0, 2.0]), np.ones(6), [1, 0, 0, 0, 1]),
        (np.array([0, 2, 0, 2.0]), np.array([0, NAN, 1, 1.0]), [0, 0, 1]),
        (np.array([1.0]), 0.0, []),
        (np.array([]), np.array([]), []),
        (np.array([]), 3.0, []),
    ],
)
def test_cross_examples(s1, s2, want):
    got = cross(s1, s2)
    assert got.dtype == bool
    np.testing.assert_array_equal(got, np.array(want, dtype=bool))


@pytest.mark.parametrize("seed", range(6))
def test_cross_random_with_ties_and_nan(seed):
    a, b = series(seed, ties=True, nan=0.1), series(seed + 100, ties=True, nan=0.1)
    np.testing.assert_array_equal(cross(a, b), slow.func.cross(a, b))
    np.testing.assert_array_equal(cross(a, 2.0), slow.func.cross(a, 2.0))
    np.testing.assert_array_equal(cross(np.float64(2.0), b), slow.func.cross(2.0, b))
    np.testing.assert_array_equal(cross(a[::-2], b[::2]), slow.func.cross(a[::-2], b[::2]))
    # the generic numpy road gives the same answer
    np.testing.assert_array_equal(cross(generic(a), b), slow.func.cross(a, b))


def test_cross_other_dtypes():
    ints = np.array([1, 3, 3, 5, 2, 4])
    bools = np.array([False, True, True, False, True])
    np.testing.assert_array_equal(cross(ints, 3), slow.func.cross(ints.astype(float), 3.0))
    np.testing.assert_array_equal(cross(ints, ints[::-1]), slow.func.cross(ints, ints[::-1]))
    np.testing.assert_array_equal(cross(bools, 0.5), [1, 0, 0, 1])


def test_cross_refusals():
    with pytest.raises(TypeError):
        cross(1.0, 2.0)  # len() of a number
    with pytest.raises(ValueError):
        cross(np.ones(4), np.ones(3))
    with pytest.raises(TypeError):
        cross(s1=np.ones(2))


# --- fillna_value ------------------------------------------------------------


@pytest.mark.parametrize(
    "s, v, want",
    [
        ([NAN, 1, NAN], 0, [0, 1, 0]),
        ([NAN, 1, NAN], -2.5, [-2.5, 1, -2.5]),
        ([NAN, INF, -INF], 7, [7, INF, -INF]),
        ([NAN, 1], NAN, [NAN, 1]),
        ([NAN, 1], INF, [INF, 1]),
        ([NAN, 1], True, [1, 1]),
        ([NAN, 1], None, [NAN, 1]),  # numpy stores None in a float array as NaN
        ([], 3.0, []),
    ],
)
def test_fillna_value(s, v, want):
    s = np.array(s, dtype=float)
    for arg in (s, generic(s)):
        got = fillna_value(arg, v)
        assert got is not arg and not np.shares_memory(got, s)
        np.testing.assert_array_equal(got, want)


def test_fillna_value_random_and_other_dtypes():
    s = series(1, inf=0.05)
    np.testing.assert_array_equal(fillna_value(s, 0.25), np.where(np.isnan(s), 0.25, s))
    np.testing.assert_array_equal(fillna_value(s[::-3], 1), pd.Series(s[::-3]).fillna(1.0).to_numpy())
    ints = np.array([1, 2, 3])
    got = fillna_value(ints, 9)
    assert got is not ints and got.dtype == ints.dtype
    np.testing.assert_array_equal(got, ints)
    f32 = np.array([NAN, 1], dtype=np.float32)
    np.testing.assert_array_equal(fillna_value(f32, 2), np.array([2, 1], dtype=np.float32))
    with pytest.raises(ValueError):
        fillna_value(np.array([NAN]), "text")


# --- fillna_mean -------------------------------------------------------------


@pytest.mark.parametrize(
    "s, n, want",
    [
        ([1, 2, NAN, 4, NAN, NAN], 3, [1, 2, 1.5, 4, 4, 4]),
        ([NAN, 1, 3, NAN], 2, [NAN, 1, 3, 3]),
        ([1, INF, NAN], 3, [1, INF, INF]),
        ([-INF, INF, NAN], 3, [-INF, INF, NAN]),
        ([1e308, 1e308, NAN], 3, [1e308, 1e308, INF]),
    ],
)
@pytest.mark.filterwarnings("ignore:.*encountered:RuntimeWarning")
def test_fillna_mean_examples(s, n, want):
    s = np.array(s, dtype=float)
    for arg in (s, generic(s)):
        np.testing.assert_array_equal(fillna_mean(arg, n), want)


def test_fillna_mean_empty_window_warns_like_numpy():
    s = np.array([NAN, NAN, NAN, 7.0])
    for arg in (s, generic(s)):
        with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
            got = fillna_mean(arg, 3)
        assert got is not arg
        np.testing.assert_array_equal(got, s)
    with pytest.warns(RuntimeWarning):
        got = fillna_mean(np.array([1.0, NAN]), 1)  # a window of one NaN day
    np.testing.assert_array_equal(got, [1, NAN])


def test_fillna_mean_returns_input_when_nothing_to_fill():
    s = np.array([NAN, 1.0, 2.0, 3.0])  # the NaN lies before the first full window
    assert fillna_mean(s, 2) is s
    assert fillna_mean(s, 10) is s  # window longer than the series
    ints = np.arange(5)
    assert fillna_mean(ints, 2) is ints


@pytest.mark.parametrize("n", [1, 2, 5, 20, 130, 250])
@pytest.mark.parametrize("seed", range(3))
def test_fillna_mean_random(n, seed):
    s = series(seed, n=600, nan=0.3, inf=0.01 if seed == 2 else 0.0)
    if seed == 1:
        s += 1e9  # large offset: the mean stays exact to rounding
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got = fillna_mean(s, n)
        np.testing.assert_allclose(got, slow.func.fillna_mean(s, n), rtol=1e-12, atol=0)
        np.testing.assert_allclose(fillna_mean(generic(s), n), got, rtol=1e-12, atol=0)
    if seed == 0:
        roll = pd.Series(s).rolling(n, min_periods=1).mean().to_numpy()
        filled = np.isnan(s) & (np.arange(len(s)) >= n - 1)
        np.testing.assert_allclose(got[filled], roll[filled], rtol=1e-9)


# --- fillna_forward ----------------------------------------------------------


@pytest.mark.parametrize(
    "s, n, want",
    [
        ([1, NAN, NAN, NAN, 5, NAN], 2, [1, 1, 1, NAN, 5, 5]),
        ([NAN, NAN, 3, NAN], 1, [NAN, NAN, 3, 3]),
        ([INF, NAN, -INF, NAN, NAN], 5, [INF, INF, -INF, -INF, -INF]),
        ([1, NAN], 0, [1, NAN]),
        ([1, NAN, NAN], 1.5, [1, 1, NAN]),
    ],
)
def test_fillna_forward_examples(s, n, want):
    s = np.array(s, dtype=float)
    for arg in (s, generic(s)):
        got = fillna_forward(arg, n)
        assert got is not arg
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("n", [1, 2, 3, 7, 1000])
def test_fillna_forward_matches_pandas_ffill_limit(n):
    s = series(n, n=500, nan=0.6, inf=0.02)
    s[:3] = NAN
    want = pd.Series(s).ffill(limit=n).to_numpy()
    np.testing.assert_array_equal(fillna_forward(s, n), want)
    np.testing.assert_array_equal(fillna_forward(generic(s), n), want)
    np.testing.assert_array_equal(fillna_forward(s[::-1], n), pd.Series(s[::-1]).ffill(limit=n).to_numpy())


def test_fillna_forward_returns_input_when_nothing_to_fill():
    s = np.array([1.0, INF, 2.0])
    assert fillna_forward(s, 3) is s
    ints = np.arange(4)
    assert fillna_forward(ints, 3) is ints


def test_filling_never_writes_the_input():
    s = series(5, n=50, nan=0.4)
    keep = s.copy()
    s.flags.writeable = False
    fillna_value(s, 0)
    fillna_forward(s, 2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        fillna_mean(s, 3)
    np.testing.assert_array_equal(s, keep)


# --- as_float ----------------------------------------------------------------


def test_as_float():
    f = np.array([1.5, NAN])
    assert as_float(f) is f
    ser = pd.Series([1.0, 2.0])
    assert as_float(ser) is ser
    got = as_float(np.array([True, False]))
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, [1.0, 0.0])
    np.testing.assert_array_equal(as_float(np.array([3, -4])), [3.0, -4.0])
    f32 = np.array([0.5], dtype=np.float32)
    assert as_float(f32).dtype == np.float64
    with pytest.raises(AttributeError):
        as_float(1.0)
