import array

import numpy as np
import pandas as pd
import pytest

import tavrik._kelvar as kelvar
from tavrik._kelvar import dma, dma_array

NAN, INF = np.nan, np.inf


def ref_dma(s, alpha):
    """The recurrence in Python floats (IEEE doubles, never fused)."""
    s = [float(x) for x in s]
    out = []
    m = 1.0 - alpha
    for i, x in enumerate(s):
        out.append(x if i == 0 else out[-1] * m + alpha * x)
    return np.array(out, dtype=np.float64)


def ref_dma_array(s, alpha):
    s = [float(x) for x in s]
    out = []
    for i, x in enumerate(s):
        a = float(alpha[i])
        out.append(x if i == 0 else (1.0 - a) * out[-1] + a * x)
    return np.array(out, dtype=np.float64)


def assert_bits_equal(got, want):
    assert got.dtype == np.float64 and got.shape == want.shape
    # NaN and signed zeros included: the recurrence is reproduced to the last bit.
    np.testing.assert_array_equal(got.view(np.uint64), want.view(np.uint64))


@pytest.mark.parametrize(
    "func, s, alpha, want",
    [
        (dma, [1, 2, 3], 0.5, [1, 1.5, 2.25]),
        (dma_array, [1, 2, 3], [NAN, 0.5, 1.0], [1, 1.5, 3]),  # alpha[0] never read
        (dma, [7], NAN, [7]),
        (dma_array, [7], [INF], [7]),
        (dma, [3, -1, 4, 1], 1, [3, -1, 4, 1]),
        (dma, [3, -1, 4, 1], 0, [3, 3, 3, 3]),
        (dma, [1, 2, 3, NAN, 5, 6], 0.5, [1, 1.5, 2.25, NAN, NAN, NAN]),
        (dma_array, [1, 2, 3, 4], [0.5, 0.5, NAN, 0.5], [1, 1.5, NAN, NAN]),
        # a weight of 0 or 1 turns an infinity into NaN through 0 * inf
        (dma, [1, INF, 2], 1.0, [1, INF, NAN]),
        (dma, [INF, 1, 2], 0.0, [INF, INF, INF]),
        (dma, [1, INF, 2], 0.0, [1, NAN, NAN]),
    ],
)
def test_worked_examples(func, s, alpha, want):
    a = np.asarray(alpha, dtype=float) if isinstance(alpha, list) else alpha
    got = func(np.asarray(s, dtype=float), a)
    np.testing.assert_array_equal(got, np.asarray(want, dtype=float))


def test_empty_input_gives_empty_float64():
    for got in (dma(np.empty(0), 0.3), dma_array(np.empty(0), np.empty(0))):
        assert got.dtype == np.float64 and got.shape == (0,)


@pytest.mark.parametrize("seed", range(4))
def test_bit_for_bit_against_the_recurrence(seed):
    rng = np.random.default_rng(seed)
    n = 300
    s = rng.normal(100, 20, n)
    s[rng.random(n) < 0.02] = NAN if seed % 2 else INF
    if seed == 0:
        s = rng.normal(0, 1e9, n)  # large offsets, no specials
    for alpha in (0.5, 2.0 / 13, 1 / 3, -0.25, 1.75):
        assert_bits_equal(dma(s, alpha), ref_dma(s, alpha))
    w = rng.uniform(-0.5, 1.5, n)
    w[0] = NAN
    assert_bits_equal(dma_array(s, w), ref_dma_array(s, w))


def test_agrees_with_pandas_ewm():
    s = np.random.default_rng(7).normal(10, 3, 2500)
    for alpha in (0.2, 2.0 / 13, 1.0):
        want = pd.Series(s).ewm(alpha=alpha, adjust=False).mean().to_numpy()
        np.testing.assert_allclose(dma(s, alpha), want, rtol=1e-12)
        np.testing.assert_allclose(dma_array(s, np.full_like(s, alpha)), want, rtol=1e-12)


def test_strided_buffers_read_in_place():
    base = np.random.default_rng(3).normal(size=41)
    w = np.random.default_rng(4).uniform(size=41)
    packed = np.zeros(20, dtype=np.dtype([("x", "f8"), ("tag", "i4")]))  # 12-byte stride
    packed["x"] = base[:20]
    views = [base[::2], base[::-1], base[::-3], base[17:], packed["x"]]
    for v in views:
        want = ref_dma(np.ascontiguousarray(v), 0.3)
        assert_bits_equal(dma(v, 0.3), want)
        wv = w[: len(v)][::-1]
        assert_bits_equal(dma_array(v, wv), ref_dma_array(np.ascontiguousarray(v), wv.copy()))
    assert_bits_equal(dma(memoryview(base), 0.3), ref_dma(base, 0.3))
    assert_bits_equal(dma(array.array("d", base), 0.3), ref_dma(base, 0.3))


def test_inputs_untouched_and_result_is_new():
    s = np.array([1.0, 2.0, 3.0])
    a = np.array([0.1, 0.2, 0.3])
    s.flags.writeable = a.flags.writeable = False  # pandas 3 hands out read-only arrays
    for r in (dma(s, 0.5), dma_array(s, a)):
        assert r.flags.c_contiguous and r.flags.owndata and r.flags.writeable
        assert not np.shares_memory(r, s)
    np.testing.assert_array_equal(s, [1, 2, 3])
    np.testing.assert_array_equal(a, [0.1, 0.2, 0.3])
    # the one-element result is a copy, not the input
    one = np.array([5.0])
    r = dma(one, 0.5)
    r[0] = 0
    assert one[0] == 5.0


@pytest.mark.parametrize(
    "call, exc, words",
    [
        (lambda: dma(np.arange(3), 0.5), ValueError, ["double", "long"]),
        (lambda: dma(np.ones(3, np.float32), 0.5), ValueError, ["double", "float"]),
        (lambda: dma(np.ones(3, bool), 0.5), ValueError, ["double", "bool"]),
        (lambda: dma(np.ones((2, 2)), 0.5), ValueError, ["expected 1", "got 2"]),
        (lambda: dma(np.float64(1.0).reshape(()), 0.5), ValueError, ["expected 1", "got 0"]),
        (lambda: dma([1.0, 2.0], 0.5), TypeError, []),
        (lambda: dma(np.ones(3), None), TypeError, []),
        (lambda: dma(np.ones(3), [0.5]), TypeError, []),
        (lambda: dma_array(np.ones(3), np.arange(3)), ValueError, ["alpha", "double", "long"]),
        # s is validated before alpha
        (lambda: dma_array(np.arange(3), [0.5]), ValueError, ["double", "long"]),
        (lambda: dma_array(np.ones(3), [0.5, 0.5, 0.5]), TypeError, []),
        (lambda: dma(np.ones(3, dtype=">f8"), 0.5), ValueError, ["double"]),
    ],
)
def test_refusals(call, exc, words):
    with pytest.raises(exc) as info:
        call()
    for word in words:
        assert word in str(info.value)


def test_length_mismatch_is_a_bare_assertion():
    with pytest.raises(AssertionError) as info:
        dma_array(np.ones(5), np.ones(4))
    assert info.value.args == ()


def test_integers_converted_first_give_the_expected_result():
    s = np.array([1, 2, 3], dtype=np.int64)
    np.testing.assert_array_equal(dma(s.astype(np.float64), 0.5), [1, 1.5, 2.25])


@pytest.mark.parametrize("alpha", [np.float32(0.5), np.int64(1), "0.25", True, 0.5])
def test_weight_takes_anything_float_accepts(alpha):
    s = np.array([1.0, 2.0, 3.0])
    assert_bits_equal(dma(s, alpha), ref_dma(s, float(alpha)))


def test_keywords_and_module_surface():
    s = np.array([1.0, 3.0])
    np.testing.assert_array_equal(dma(s=s, alpha=0.5), [1, 2])
    np.testing.assert_array_equal(dma_array(alpha=np.array([0.0, 0.5]), s=s), [1, 2])
    with pytest.raises(TypeError):
        dma(s)
    assert {n for n in dir(kelvar) if not n.startswith("_")} == {"dma", "dma_array", "np"}
    assert kelvar.np is np
    assert dma.__doc__ is None and dma_array.__doc__ is None
