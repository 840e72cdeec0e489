"""The rolling-window kernels against numpy evaluations over the window matrix.

The references (slow.rolling) are written independently of the kernels: each builds
the window matrix with numpy's sliding_window_view and reduces it with a plain
(centred) numpy formula, or with scipy where scipy defines the statistic.
"""

import warnings
import zlib
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest
from numpy.lib.stride_tricks import sliding_window_view

import slow.rolling
from slow.rolling import PAIR, SINGLE, raw_covariance, raw_regression, win
from tavrik import rolling as R

pytestmark = pytest.mark.filterwarnings("ignore:Precision loss occurred:RuntimeWarning")

REF = {name: getattr(slow.rolling, name) for name in SINGLE + PAIR}


def run(name, *args):
    with np.errstate(all="ignore"):
        return getattr(R, name)(*args), REF[name](*args)


def check_close(got, ref, msg, rtol=1e-9, atol=1e-9):
    """NaN where the reference has NaN, else within rtol/atol (inf must match)."""
    got, ref = np.asarray(got, float), np.asarray(ref, float)
    assert got.shape == ref.shape, msg
    np.testing.assert_array_equal(np.isnan(got), np.isnan(ref), err_msg=msg)
    np.testing.assert_allclose(got, ref, rtol=rtol, atol=atol, equal_nan=True, err_msg=msg)


# ------------------------------------------------------------------ worked series

S = np.array([1.0, 3, 2, 5, 4])
B = np.array([2.0, 1, 4, 3, 6])
NAN = np.nan

WORKED = [
    # kernel, args, expected
    ("count", (S, 3), [3, 3, 3]),
    ("ts_rank", (S, 3), [1 / 3, 2 / 3, 1 / 3]),
    ("product", (S, 3), [6, 30, 40]),
    ("zscore", (S, 3), [0, 1.336306, 0.267261]),
    ("avedev", (S, 3), [0.666667, 1.111111, 1.111111]),
    ("ts_argmax", (S, 3), [1.0, 2.0, 1.0]),
    ("ts_argmin", (S, 3), [0.0, 1.0, 0.0]),
    ("skew", (S, 3), [0, 0.935220, -0.935220]),
    ("skew", (S, 4), [0.752837, 0]),
    ("kurt", (S, 3), [-1.5, -1.5, -1.5]),
    ("kurt", (S, 4), [0.342857, -1.2]),
    ("kurt", (S, 5), [-1.2]),
    ("covariance", (3, S, B), [-0.333333, -0.222222, -0.222222]),
    ("covariance", (3, B, S), [-0.333333, -0.222222, -0.222222]),
    ("correlation", (3, S, B), [-0.327327, -0.142857, -0.142857]),
    ("regression", (3, S, B), [-0.5, -0.142857, -0.142857]),
    ("regression", (3, B, S), [-0.214286, -0.142857, -0.142857]),
    ("regression", (3, np.array([1.0, 2, 4]), np.array([3.0, 5, 9])), [2.0]),
    # NaN and its placement
    ("count", (np.array([0, NAN, -2.5]), 3), [2]),
    ("ts_argmax", (np.array([1, NAN, 3]), 3), [1.0]),
    ("ts_argmin", (np.array([1, NAN, 3]), 3), [1.0]),
    ("ts_argmax", (np.array([5.0, 5, 1]), 3), [0.0]),
    ("ts_argmin", (np.array([1.0, 2, 1]), 3), [0.0]),
    ("ts_rank", (np.array([NAN, 1, 2]), 3), [1 / 3]),
    ("ts_rank", (np.array([1, 2, NAN]), 3), [2 / 3]),
    ("skew", (np.array([1, NAN, 2, 5, 4]), 3), [NAN, NAN, -0.935220]),
    ("covariance", (3, np.array([1, NAN, 2, 5, 4]), B), [NAN, NAN, -0.222222]),
    ("correlation", (3, np.array([1, NAN, 2, 5, 4]), B), [NAN, NAN, -0.142857]),
    ("product", (np.array([1, NAN, 2, 5, 4]), 2), [NAN, NAN, 10, 20]),
    ("zscore", (np.array([1, NAN, 2, 5, 4]), 2), [NAN, NAN, 1, -1]),
    ("avedev", (np.array([1, NAN, 2, 5, 4]), 2), [NAN, NAN, 1.5, 0.5]),
    # equal values
    ("zscore", (np.array([2.0, 2, 2]), 3), [NAN]),
    ("avedev", (np.array([2.0, 2, 2]), 3), [0.0]),
    ("skew", (np.array([2.0, 2, 2]), 3), [NAN]),
    ("kurt", (np.array([2.0, 2, 2, 2]), 4), [NAN]),
    ("covariance", (3, np.array([2.0, 2, 2]), np.array([1.0, 2, 3])), [0.0]),
    ("correlation", (3, np.array([2.0, 2, 2]), np.array([1.0, 2, 3])), [NAN]),
    ("regression", (3, np.array([2.0, 2, 2]), np.array([1.0, 2, 3])), [NAN]),
    ("regression", (3, np.array([1.0, 2, 3]), np.array([2.0, 2, 2])), [0.0]),
    # window 1
    ("ts_rank", (S, 1), [0.0] * 5),
    ("ts_argmax", (S, 1), [0.0] * 5),
    ("ts_argmin", (S, 1), [0.0] * 5),
    ("zscore", (S, 1), [NAN] * 5),
    ("avedev", (np.array([1, NAN, 2]), 1), [0, NAN, 0]),
    ("product", (S, 1), list(S)),
    ("count", (np.array([0, NAN, 2]), 1), [0, 1, 1]),
    ("skew", (S, 1), [NAN] * 5),
    ("kurt", (S, 1), [NAN] * 5),
    ("covariance", (1, S, B), [0.0] * 5),
    ("correlation", (1, S, B), [NAN] * 5),
    ("regression", (1, S, B), [NAN] * 5),
    # window 2
    ("skew", (S, 2), [0.0] * 4),
    ("kurt", (S, 2), [-2.0] * 4),
    ("correlation", (2, S, B), [-1, -1, -1, -1]),
    ("correlation", (2, S, S), [1, 1, 1, 1]),
]


@pytest.mark.parametrize("name, args, expected", WORKED, ids=[f"{c[0]}-{i}" for i, c in enumerate(WORKED)])
def test_worked_series(name, args, expected):
    got, ref = run(name, *args)
    msg = f"{name}{args}"
    check_close(got, expected, msg, rtol=0, atol=1e-6)
    check_close(got, ref, msg, atol=1e-12)


def test_result_dtypes_and_empty_results():
    f = np.array([1.0, 2.0])
    for name in SINGLE:
        out = getattr(R, name)(f, 3)  # one value shorter than the window: no rows
        assert out.shape == (0,), name
        assert out.dtype == (np.int64 if name == "count" else np.float64), name
    for name in PAIR:
        out = getattr(R, name)(3, f, f)
        assert out.shape == (0,) and out.dtype == np.float64, name
    assert R.product(np.array([], bool), 1).dtype == np.int64
    assert R.count(np.array([True, False]), 1).dtype == np.int64
    # numpy's product reduction types: default int for bool / signed, uint64 for unsigned
    for dt in (bool, np.int8, np.int32, np.int64, np.uint8, np.uint64, np.float64):
        x = np.array([1, 0, 1, 1], dtype=dt)
        assert R.product(x, 2).dtype == np.prod(win(x, 2), axis=1).dtype, dt


def test_exact_float_answers_at_sound_values():
    # The plain window formulas leave rounding noise here; the kernels give the
    # exact value: a z-score / moment ratio of equal values is 0/0 and a
    # correlation of a series with itself is 1.
    tenth = np.full(3, 0.1)
    assert np.isnan(R.zscore(tenth, 3)).all()
    assert np.isnan(R.skew(tenth, 3)).all() and np.isnan(R.kurt(np.full(4, 0.1), 4)).all()
    assert R.avedev(tenth, 3)[0] == 0.0
    assert np.isnan(R.correlation(3, tenth, np.array([1.0, 2, 3])))[0]
    assert np.isnan(R.regression(3, tenth, np.array([1.0, 2, 3])))[0]
    assert R.covariance(3, tenth, np.array([1.0, 2, 3]))[0] == 0.0
    x = np.array([1.0, 2, 3])
    assert R.correlation(3, x, x)[0] == 1.0
    assert R.correlation(3, x, -x)[0] == -1.0
    # covariance is symmetric to the last bit
    rng = np.random.default_rng(3)
    a, b = rng.standard_normal(300), rng.standard_normal(300)
    np.testing.assert_array_equal(R.covariance(20, a, b), R.covariance(20, b, a))


# ------------------------------------------------------------ randomized sweeps

WINDOWS = [1, 2, 5, 20, 130, 250]


def make_series(kind, n, rng):
    x = rng.standard_normal(n)
    if kind == "normal":
        return x
    if kind == "ties":
        return rng.integers(0, 4, n).astype(float)
    if kind == "nan":
        x[rng.random(n) < 0.03] = np.nan
        return x
    if kind == "inf":
        u = rng.random(n)
        x[u < 0.01] = np.inf
        x[(u >= 0.01) & (u < 0.02)] = -np.inf
        x[(u >= 0.02) & (u < 0.025)] = np.nan
        x[(u >= 0.025) & (u < 0.04)] = 0.0
        return x
    raise ValueError(kind)


KINDS = ["normal", "ties", "nan", "inf"]


def lengths(w):
    return [w - 1, w, w + 1, w + 3 * w + 17]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", SINGLE)
def test_single_series_kernels_match_window_matrix(name, kind):
    rng = np.random.default_rng(zlib.crc32(f"{name}-{kind}".encode()))
    for w in WINDOWS:
        for n in lengths(w):
            x = make_series(kind, n, rng)
            if name == "product" and kind in ("normal", "nan", "inf"):
                x = np.where(np.isfinite(x), 1 + 0.05 * x, x)  # keep long products representable
            got, ref = run(name, x, w)
            msg = f"{name} kind={kind} window={w} n={n}"
            if name in ("count", "ts_rank", "ts_argmax", "ts_argmin"):
                np.testing.assert_array_equal(got, ref, err_msg=msg)
            else:
                check_close(got, ref, msg, rtol=1e-9, atol=1e-9 if name != "product" else 0)


def noisy(raw, ref):
    return np.where(np.isfinite(raw), ref, raw)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", PAIR)
def test_two_series_kernels_match_window_matrix(name, kind):
    rng = np.random.default_rng(zlib.crc32(f"{name}-{kind}".encode()))
    for w in WINDOWS:
        for n in lengths(w):
            a = make_series(kind, n, rng)
            with np.errstate(invalid="ignore"):
                b = 0.5 * a + make_series(kind, n, rng)
            msg = f"{name} kind={kind} window={w} n={n}"
            with np.errstate(all="ignore"):
                got, ref = run(name, w, a, b)
                if name in ("covariance", "regression"):
                    # where a or b or a product is non-finite the raw formula decides
                    raw = (raw_covariance if name == "covariance" else raw_regression)(w, a, b)
                    Wa, Wb = win(a, w), win(b, w)
                    nonfinite = ~np.isfinite(Wa).all(1) | ~np.isfinite(Wb).all(1)
                    ref = np.where(nonfinite, raw, ref)
            check_close(got, ref, msg, rtol=1e-9, atol=1e-9)


def test_boolean_and_integer_series():
    rng = np.random.default_rng(11)
    for w in (1, 2, 5, 20, 130):
        n = 3 * w + 7
        inputs = [
            rng.random(n) < 0.7,
            rng.integers(-3, 4, n).astype(np.int32),
            rng.integers(0, 3, n).astype(np.uint8),
            rng.integers(-(2**62), 2**62, n),  # beyond float64 precision: order must stay exact
            (2**60 + rng.integers(0, 3, n)).astype(np.uint64),
        ]
        for x in inputs:
            msg = f"dtype={x.dtype} window={w}"
            for name in ("count", "ts_rank", "ts_argmax", "ts_argmin", "product"):
                got, ref = run(name, x, w)
                assert got.dtype == ref.dtype, msg + " " + name
                np.testing.assert_array_equal(got, ref, err_msg=msg + " " + name)
            if abs(x.astype(float)).max() < 2**40:
                for name in ("zscore", "avedev", "skew", "kurt"):
                    got, ref = run(name, x, w)
                    check_close(got, ref, msg + " " + name)
                y = rng.standard_normal(n)
                for name in PAIR:
                    got, ref = run(name, w, x, y)
                    check_close(got, ref, msg + " " + name)


def test_large_offsets_and_near_constant_windows():
    """Values near 1e9 keep their small spread (exactly representable inputs, so
    the statistics equal those of the unshifted series)."""
    rng = np.random.default_rng(5)
    n = 900
    base = rng.integers(-(2**12), 2**12, n) / 2**10
    base[100:400] = base[100]  # a long constant run: windows of equal values
    base[500:520] += 1e6  # a jump far above the rest, which later windows must forget
    other = rng.integers(-(2**12), 2**12, n) / 2**10
    for w in (2, 5, 20, 130, 250):
        shifted, other_shifted = base + 1e9, other - 1e9
        msg = f"window={w}"
        for name in ("zscore", "avedev", "skew", "kurt"):
            with np.errstate(all="ignore"):
                got, ref = getattr(R, name)(shifted, w), REF[name](base, w)
            const = (win(base, w) == win(base, w)[:, :1]).all(axis=1)
            if name == "avedev":
                assert (got[const] == 0).all(), msg
            else:
                assert np.isnan(got[const]).all(), msg + name
            check_close(got[~const], ref[~const], msg + " " + name, rtol=1e-6, atol=1e-6)
        for name in PAIR:
            with np.errstate(all="ignore"):
                got, ref = getattr(R, name)(w, shifted, other_shifted), REF[name](w, base, other)
            check_close(got, ref, msg + " " + name, rtol=1e-6, atol=1e-6)
        assert np.isnan(R.correlation(w, other_shifted, shifted)[100 : 401 - w]).all()
        r = R.correlation(w, shifted, other + 3 * base)
        assert np.nanmax(np.abs(r)) <= 1.0


def test_inputs_other_than_contiguous_float64_arrays():
    rng = np.random.default_rng(2)
    x = rng.standard_normal(61)
    ro = x.copy()
    ro.flags.writeable = False
    strided = np.repeat(x, 2)[::2]
    series = pd.Series(x, index=pd.date_range("2020-01-01", periods=61))
    as_list = list(x)
    as_f32 = x.astype(np.float32)
    for name in SINGLE:
        expected = getattr(R, name)(x, 7)
        for variant in (ro, strided, series):
            np.testing.assert_array_equal(getattr(R, name)(variant, 7), expected, err_msg=name)
        if name != "count":  # count reads the series' dtype first
            np.testing.assert_array_equal(getattr(R, name)(as_list, 7), expected, err_msg=name)
        got32, ref32 = run(name, as_f32, 7)
        check_close(got32, ref32, name, rtol=1e-6, atol=1e-6)
    for name in PAIR:
        np.testing.assert_array_equal(getattr(R, name)(7, ro, strided), getattr(R, name)(7, x, x), err_msg=name)
    assert not np.shares_memory(R.product(ro, 1), ro)
    np.testing.assert_array_equal(ro, x)  # never written


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: R.zscore(np.arange(5.0), 0), ValueError, "zscore: window should be between 1 and 6, got 0"),
        (lambda: R.ts_rank(np.arange(5.0), 7), ValueError, "ts_rank: window should be between 1 and 6, got 7"),
        (lambda: R.covariance(-1, np.arange(5.0), np.arange(5.0)), ValueError, "covariance: window"),
        (lambda: R.skew(np.arange(5.0), 2.0), TypeError, None),
        (lambda: R.kurt(np.ones((3, 3)), 2), ValueError, "kurt: a one-dimensional series expected"),
        (lambda: R.correlation(2, np.arange(5.0), np.arange(4.0)), ValueError, "equal length expected, got 5 and 4"),
        (lambda: R.count(3, 5), AttributeError, "dtype"),
        (lambda: R.avedev(np.array(["a", "b"]), 1), TypeError, "avedev: a numeric series expected"),
        (lambda: R.ts_argmax(np.arange(5.0), window=2), TypeError, None),
        (lambda: R.regression(2, np.arange(5.0)), TypeError, None),
    ],
)
def test_refusals(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


def test_keyword_names():
    x, y = np.arange(6.0), np.arange(6.0) ** 2
    assert R.count(x=x, window=2).tolist() == R.count(x, 2).tolist()
    assert R.ts_argmin(x=x, n=3).tolist() == R.ts_argmin(x, 3).tolist()
    np.testing.assert_array_equal(R.skew(s=y, n=3), R.skew(y, 3))
    np.testing.assert_array_equal(R.regression(window=3, x=x, y=y), R.regression(3, x, y))
    np.testing.assert_array_equal(R.correlation(window=3, a=x, b=y), R.correlation(3, x, y))


def test_concurrent_calls_give_the_same_results():
    rng = np.random.default_rng(9)
    xs = [rng.standard_normal(2000) for _ in range(16)]

    def work(x):
        return [R.ts_rank(x, 130), R.avedev(x, 250), R.kurt(x, 20), R.correlation(20, x, x[::-1].copy())]

    serial = [work(x) for x in xs]
    with ThreadPoolExecutor(8) as pool:
        threaded = list(pool.map(work, xs))
    for s, t in zip(serial, threaded):
        for a, b in zip(s, t):
            np.testing.assert_array_equal(a, b)


# ---------------------------------------------------------------------------
# Odd input: texts, windows beyond 64 bits, misaligned buffers
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["zscore", "skew", "ts_rank", "count", "product", "avedev"])
@pytest.mark.parametrize(
    "arg, error, match",
    [
        (np.array(["a", "b", "c"], dtype=object), TypeError, "numeric values expected"),
        (np.array(["1", "2", "3"], dtype=object), TypeError, "numeric values expected"),
        (np.array(["1", "2", "3"]), TypeError, "numeric series expected"),
    ],
)
def test_non_numeric_series_are_refused(name, arg, error, match):
    with pytest.raises(error, match=match):
        getattr(R, name)(arg, 2)


@pytest.mark.parametrize("window", [2**63, 2**64, -(2**64), 0])
def test_windows_out_of_range_raise_the_window_error(window):
    for name in ("zscore", "ts_rank", "count"):
        with pytest.raises(ValueError, match="window should be between 1 and 6, got {}".format(window)):
            getattr(R, name)(np.arange(5.0), window)
    with pytest.raises(ValueError, match="window should be"):
        R.correlation(window, np.arange(5.0), np.arange(5.0))


def test_misaligned_buffers_give_the_aligned_answer():
    raw = np.zeros(50 * 8 + 1, dtype=np.uint8)
    x = np.ndarray(50, dtype=np.float64, buffer=raw[1:].data)
    assert not x.flags.aligned
    x[:] = np.sin(np.arange(50.0)) * 10
    for name in ("zscore", "skew", "ts_rank", "avedev"):
        np.testing.assert_array_equal(getattr(R, name)(x, 7), getattr(R, name)(x.copy(), 7))
    np.testing.assert_array_equal(R.correlation(5, x, x[::-1]), R.correlation(5, x.copy(), x[::-1].copy()))


# ---------------------------------------------------------------------------
# 0 / 0 in a window of equal values: NaN, reported as numpy reports its own division
# ---------------------------------------------------------------------------


def _np_moment_ratio(s, w, k):
    """The k-th standardised moment as numpy divides it (scipy reports its own warning)."""
    m = sliding_window_view(np.asarray(s, dtype=float), w)
    d = m - m.mean(axis=1, keepdims=True)
    return (d**k).mean(axis=1) / (d * d).mean(axis=1) ** (k / 2)


FLAT = np.array([1.0, 2, 2, 2, 2, 3, 5])
ZERO_DIVISORS = [
    ("zscore", lambda: R.zscore(FLAT, 3), lambda: slow.rolling.zscore(FLAT, 3)),
    ("skew", lambda: R.skew(FLAT, 3), lambda: _np_moment_ratio(FLAT, 3, 3)),
    ("kurt", lambda: R.kurt(FLAT, 4), lambda: _np_moment_ratio(FLAT, 4, 4)),
    ("correlation", lambda: R.correlation(3, FLAT, FLAT[::-1]), lambda: slow.rolling.correlation(3, FLAT, FLAT[::-1])),
    ("regression", lambda: R.regression(3, FLAT, FLAT[::-1]), lambda: slow.rolling.regression(3, FLAT, FLAT[::-1])),
]


def _outcome(fn, mode):
    with np.errstate(all="ignore", invalid=mode), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            value = fn()
        except FloatingPointError as e:
            return "raise", str(e), None
    return "warn", sorted({str(w.message) for w in caught if w.category is RuntimeWarning}), value


@pytest.mark.parametrize("mode", ["ignore", "warn", "raise"])
@pytest.mark.parametrize("name, ours, reference", ZERO_DIVISORS, ids=[z[0] for z in ZERO_DIVISORS])
def test_zero_divisors_are_reported_under_numpys_error_state(name, ours, reference, mode):
    got, expected = _outcome(ours, mode), _outcome(reference, mode)
    assert got[:2] == expected[:2]
    if got[2] is not None:
        assert np.isnan(got[2][1])  # the window 2, 2, 2 (2, 2, 2, 2 for kurt)
    # windows without equal values report nothing, nor do windows made NaN by a NaN input
    assert _outcome(lambda: R.zscore(np.arange(6.0) ** 2, 3), mode)[:2] == ("warn", [])
    gappy = np.array([1.0, np.nan, 3.0, 4.0, np.nan, 16.0, 25.0])
    assert _outcome(lambda: R.zscore(gappy, 3), mode)[:2] == ("warn", [])


@pytest.mark.parametrize("w", [2, 3, 10, 20, 21])
def test_short_window_pair_statistics_near_exact(w):
    """Correlation and covariance of short windows of prices with a large level and a
    small spread, against a centred evaluation in extended precision."""
    rng = np.random.default_rng(w)
    n = 300
    a = 100 + np.cumsum(rng.normal(size=n)) * 0.01
    b = np.abs(rng.normal(size=n)) * 1e6
    A, B = win(a.astype(np.longdouble), w), win(b.astype(np.longdouble), w)
    da, db = A - A.mean(1, keepdims=True), B - B.mean(1, keepdims=True)
    cov = (da * db).mean(1)
    corr = cov / np.sqrt((da * da).mean(1) * (db * db).mean(1))
    got_corr, got_cov = R.correlation(w, a, b), R.covariance(w, a, b)
    assert np.max(np.abs(got_corr - corr.astype(float))) < 1e-14
    np.testing.assert_allclose(got_cov, cov.astype(float), rtol=1e-12)


@pytest.mark.parametrize("w", [1, 2, 3, 5, 10, 20])
def test_short_window_pair_statistics_same_bits_as_each_window_alone(w):
    """The short windows are computed several at a time: every window of a long series has
    the bits of that window evaluated alone (non-finite values, a constant stretch, and
    products that over- or underflow included)."""
    rng = np.random.default_rng(40 + w)
    n = 203
    a = 100 + np.cumsum(rng.normal(size=n))
    b = np.round(np.abs(rng.normal(size=n)) * 1e6)
    finite_a, finite_b = a.copy(), b.copy()
    a[[30, 31, 90]] = [np.nan, np.inf, -np.inf]
    b[150] = np.nan
    a[100:130] = 7.0
    a[160:180] *= 1e160
    b[165:185] *= 1e160
    b[40:60] *= 1e-170
    a[45:55] *= 1e-170
    cases = [("correlation", a, b), ("correlation", finite_a, finite_b), ("covariance", finite_a, finite_b)]
    with np.errstate(all="ignore"):
        for name, x, y in cases:
            got = getattr(R, name)(w, x, y)
            alone = [getattr(R, name)(w, x[i : i + w], y[i : i + w])[0] for i in range(n - w + 1)]
            np.testing.assert_array_equal(got.view(np.int64), np.array(alone).view(np.int64), err_msg=name)


@pytest.mark.parametrize("w", [1, 3, 20])
def test_zscore_windows_same_bits_whatever_follows(w):
    """A window's z-score depends on its own values only, bit for bit: the windows of a long
    series (several computed side by side) equal the last window of each prefix (non-finite
    values, a constant stretch and a large common level included)."""
    rng = np.random.default_rng(70 + w)
    n = 260
    s = 1e9 + np.cumsum(rng.normal(size=n))
    s[[40, 41, 200]] = [np.nan, np.inf, -np.inf]
    s[100:130] = 5.0
    with np.errstate(all="ignore"):
        got = R.zscore(s, w)
        last = [R.zscore(s[: i + w], w)[-1] for i in range(n - w + 1)]
    np.testing.assert_array_equal(got.view(np.int64), np.array(last).view(np.int64))


def block_merged_comoments(a, b, w):
    """Each window's (n, mean a, mean b, centred sums of squares of a and b, co-moment) by
    block-merged co-moment states, in float64 scalars (each operation rounded on its own):
    the series cut into blocks of w values, a window the merge of a block's suffix
    (Welford's updates, newest first) and the next block's prefix (Chan, Golub & LeVeque's
    pairwise merge), each value less the series' first finite value."""
    f64 = np.float64
    ca = next((f64(v) for v in a if np.isfinite(v)), f64(0))
    cb = next((f64(v) for v in b if np.isfinite(v)), f64(0))
    empty = (f64(0),) * 6

    def push(s, x, y):
        n1, mx, my, m2x, m2y, cxy = s
        n = n1 + 1
        f, dx, dy = n1 / n, x - mx, y - my
        return n, mx + dx / n, my + dy / n, m2x + (dx * dx) * f, m2y + (dy * dy) * f, cxy + (dx * dy) * f

    def merge(p, q):
        n = p[0] + q[0]
        f, dx, dy = (p[0] * q[0]) / n, q[1] - p[1], q[2] - p[2]
        return (n, p[1] + dx * (q[0] / n), p[2] + dy * (q[0] / n), p[3] + q[3] + (dx * dx) * f,
                p[4] + q[4] + (dy * dy) * f, p[5] + q[5] + (dx * dy) * f)  # fmt: skip

    windows = len(a) - w + 1
    out = [None] * windows
    for start in range(0, windows, w):
        s, suffix = empty, [None] * w
        for k in range(start + w - 1, start - 1, -1):
            s = suffix[k - start] = push(s, f64(a[k]) - ca, f64(b[k]) - cb)
        out[start], p = s, empty
        for i in range(start + 1, min(start + w, windows)):
            p = push(p, f64(a[i + w - 1]) - ca, f64(b[i + w - 1]) - cb)
            out[i] = merge(suffix[i - start], p)
    return out


@pytest.mark.parametrize("w", [10, 21, 30, 60])
def test_pair_windows_are_the_block_merged_comoments_bit_for_bit(w):
    """Correlation over more than 20 days and covariance over more than 20 days or of
    series holding a non-finite value come from block-merged co-moment states, several
    blocks side by side in vector lanes: every finite window has exactly the bits of those
    states evaluated one operation at a time (a constant stretch, a large level and
    products near the top of the range included)."""
    rng = np.random.default_rng(110 + w)
    n = 330
    a = 1e6 + np.cumsum(rng.normal(size=n))
    b = np.round(np.abs(rng.normal(size=n)) * 1e6)
    a[100:140] = 7.0
    a[250:260] *= 1e150
    b[255:270] *= 1e150
    a[[0, 200]] = [np.nan, np.inf]  # covariance of short windows takes these states too
    with np.errstate(all="ignore"):
        finite = np.isfinite(win(a * b, w)).all(1)
        states = block_merged_comoments(a, b, w)
        cov = np.array([s[5] / np.float64(w) for s in states])
        m2x, m2y, cxy = (np.array([s[j] for s in states]) for j in (3, 4, 5))
        vv = m2x * m2y
        whole = ((vv > 0) & np.isfinite(vv)) | (m2x == 0) | (m2y == 0)
        corr = np.clip(cxy / np.where(whole, np.sqrt(vv), np.sqrt(m2x) * np.sqrt(m2y)), -1, 1)
        got_cov, got_corr = R.covariance(w, a, b), R.correlation(w, a, b)
    np.testing.assert_array_equal(got_cov[finite].view(np.int64), cov[finite].view(np.int64))
    if w > 20:
        np.testing.assert_array_equal(np.isnan(got_corr), np.isnan(corr) | ~finite)
        same = finite & ~np.isnan(corr)
        np.testing.assert_array_equal(got_corr[same].view(np.int64), corr[same].view(np.int64))


def test_short_window_covariance_with_an_overflowing_product():
    """A product a * b that overflows: the windows holding it take the raw formula's
    value, the others the centred one."""
    a = np.array([1.0, 2.0, 3.0, 1e200, 5.0, 6.0, 7.0, 8.0])
    b = np.array([2.0, 1.0, 4.0, 1e200, 3.0, 2.0, 1.0, 0.0])
    got = R.covariance(3, a, b)
    with np.errstate(all="ignore"):
        ref = REF["covariance"](3, a, b)
        ab = win(a * b, 3).mean(1) - win(a, 3).mean(1) * win(b, 3).mean(1)
    assert not np.isfinite(ab[1:4]).any()
    np.testing.assert_array_equal(got[1:4], ab[1:4])
    check_close(got[[0, 4, 5]], ref[[0, 4, 5]], "finite windows")
