"""The native window statistics against the ta-lib kernels they stand in for: bit for bit,
on random series with large offsets, tiny spreads, outliers, infinities and NaN."""

import numpy as np
import pytest
import talib

import tavrik.tecnik as tecnik
from tavrik.tecnik import _native_statistic, _native_window_stat, _wrap_tecnik_func_1

NATIVE = ["SMA", "EMA", "WMA", "STDDEV", "VAR", "LINEARREG_SLOPE", "SUM", "MIN", "MAX"]


def random_series(rng):
    n_len = int(rng.integers(0, 400))
    scale = float(rng.choice([1.0, 1e-6, 1e6, 1e-3]))
    level = float(rng.choice([0.0, 3.0, 1e9, -50.0, 31498.93]))
    x = np.cumsum(rng.normal(0, 1, n_len)) * scale + level
    if rng.random() < 0.3:
        x = np.round(x, 2)
    if n_len > 20 and rng.random() < 0.3:  # an outlier or an infinity passing through
        x[rng.integers(n_len)] = rng.choice([1e7, -1e8, np.inf, -np.inf])
    if n_len > 20 and rng.random() < 0.2:  # a constant run
        a = int(rng.integers(n_len - 10))
        x[a : a + 10] = x[a]
    if rng.random() < 0.3:  # leading NaN
        x[: rng.integers(0, 6)] = np.nan
    if n_len > 10 and rng.random() < 0.4:  # NaN inside: single days and runs
        for _ in range(int(rng.integers(1, 4))):
            a = int(rng.integers(n_len))
            x[a : a + int(rng.integers(1, 4))] = np.nan
    return x


def assert_bits_equal(got, expected, msg):
    assert got.dtype == np.float64 and got.shape == expected.shape, msg
    nan = np.isnan(expected)
    assert np.array_equal(np.isnan(got), nan), msg
    assert np.array_equal(got[~nan].view(np.int64), expected[~nan].view(np.int64)), msg


@pytest.mark.parametrize("name", NATIVE)
def test_native_statistic_is_the_kernel_bit_for_bit(name):
    rng = np.random.default_rng(sum(map(ord, name)))
    kernel = _wrap_tecnik_func_1(getattr(talib, name))
    low = 1 if name in ("SMA", "EMA", "WMA", "VAR") else 2
    for trial in range(300):
        x = random_series(rng)
        n = int(rng.choice([low, 2, 3, 5, 10, 20, 60]))
        expected = kernel(x, n)
        if name in ("MIN", "MAX") and (x == 0).any() and len(set(np.signbit(x[x == 0]))) == 2:
            continue  # the plan leaves series with both zeros to the library
        assert_bits_equal(
            _native_window_stat(name, x, n),
            np.asarray(expected, dtype=float),
            "%s n=%d trial %d: %r" % (name, n, trial, x),
        )
    # long series: re-anchoring intervals of the running sums
    x = np.cumsum(rng.normal(0, 1, 20000)) + 1e6
    for n in (2, 7, 250):
        assert_bits_equal(_native_window_stat(name, x, n), kernel(x, n), "%s long n=%d" % (name, n))


def test_native_statistic_decides_per_kernel(monkeypatch):
    for name in NATIVE:
        assert _native_statistic(_wrap_tecnik_func_1(getattr(talib, name))) == name
        assert tecnik._native_probes[name] == (getattr(talib, name), True)
    # a function the kernel does not know as the library's: no native stand-in
    impostor = lambda s, n: talib.SMA(s, n)  # noqa: E731
    impostor.__name__ = "SMA"
    assert _native_statistic(_wrap_tecnik_func_1(impostor)) is None
    assert _native_statistic(_wrap_tecnik_func_1(talib.RSI)) is None
    # the module's `talib` replaced: the kernel no longer computes stretches for it
    monkeypatch.setattr(tecnik, "talib", type("Stand", (), {"SMA": staticmethod(impostor)}))
    assert _native_statistic(_wrap_tecnik_func_1(talib.SMA)) is None


def test_ema_stays_with_the_library_outside_its_defaults(monkeypatch):
    kernel = _wrap_tecnik_func_1(talib.EMA)
    talib.set_unstable_period("EMA", 3)
    try:
        assert _native_statistic(kernel) is None
    finally:
        talib.set_unstable_period("EMA", 0)
    monkeypatch.setattr(talib, "get_compatibility", lambda: 1)
    assert _native_statistic(kernel) is None
    monkeypatch.undo()
    assert _native_statistic(kernel) == "EMA"


def test_native_window_stat_refuses_what_the_library_refuses():
    x = np.arange(10.0)
    for name, bad in [("SUM", 1), ("SMA", 0), ("MAX", 100001)]:
        with pytest.raises(ValueError, match="period"):
            _native_window_stat(name, x, bad)
    with pytest.raises(ValueError, match="no native"):
        _native_window_stat("RSI", x, 5)


@pytest.mark.parametrize("name", ["MIN", "MAX"])
def test_extremes_on_trending_series(name):
    """A series that trends against the statistic makes the window's extreme leave on
    every day: the values stay the library's."""
    kernel = _wrap_tecnik_func_1(getattr(talib, name))
    ramp = np.arange(3000.0)
    for x in (ramp, -ramp, np.concatenate([ramp, ramp[::-1], ramp])):
        for n in (2, 31, 250):
            assert_bits_equal(_native_window_stat(name, x, n), kernel(x, n), "%s n=%d" % (name, n))


def test_series_of_nothing_but_breaks():
    for name in NATIVE:
        kernel = _wrap_tecnik_func_1(getattr(talib, name))
        for x in (np.array([np.inf, -np.inf, np.inf]), np.array([np.nan, np.inf, np.nan, 1.0, 2.0])):
            n = 2
            assert_bits_equal(_native_window_stat(name, x, n), np.asarray(kernel(x, n), float), name)
