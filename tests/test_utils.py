import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view

import tavrik.interface as interface
from tavrik.utils import FixShift, rolling_window


@pytest.mark.parametrize(
    "a",
    [
        np.array([1.0, np.nan, 3.0, np.inf, -5.0, 6.0]),
        np.arange(7, dtype=np.int64),
        np.array([True, False, False, True]),
        np.arange(12.0)[::-3],  # negative stride, read in place
        np.arange(1.0),
    ],
    ids=["float-nan", "int", "bool", "reversed-step", "one"],
)
def test_rows_are_trailing_windows(a):
    for w in range(1, len(a) + 1):
        r = rolling_window(a, w)
        ref = sliding_window_view(a, w)
        assert r.dtype == a.dtype and r.shape == (len(a) - w + 1, w)
        np.testing.assert_array_equal(r, ref)
        assert np.shares_memory(r, a)
        assert not r.flags.writeable


def test_window_one_longer_than_series_gives_zero_rows():
    a = np.array([1.0, 2.0, 3.0])
    r = rolling_window(a, 4)
    assert r.shape == (0, 4) and r.dtype == a.dtype
    assert rolling_window(np.array([], dtype=float), 1).shape == (0, 1)
    # a mean over the rows is still well formed (used by window-mean filling)
    assert np.nanmean(r, axis=1).shape == (0,)


def test_read_only_input_is_accepted_and_not_written():
    a = np.array([3.0, 1.0, 2.0])
    a.flags.writeable = False
    r = rolling_window(a, 2)
    np.testing.assert_array_equal(r, [[3, 1], [1, 2]])
    with pytest.raises(ValueError):
        r[0, 0] = 9.0


@pytest.mark.parametrize(
    "a, w, exc",
    [
        (np.arange(3.0), 0, ValueError),
        (np.arange(3.0), 5, ValueError),
        (np.ones((2, 2)), 1, ValueError),
        (np.arange(3.0), 2.0, TypeError),
    ],
)
def test_refusals(a, w, exc):
    with pytest.raises(exc):
        rolling_window(a, w)


def test_fix_shift_keeps_values_and_adds_shift():
    class Leaf(interface.LeafFactor):
        def __hash__(self):
            return id(self)

    leaf = Leaf()
    node = interface.UnaryCombinedFactor(np.negative, leaf)
    fixed = FixShift(node, 1)
    assert isinstance(fixed, interface.AbstractFactor)
    assert fixed.shift == node.shift + 1
    assert fixed.expr == node.expr
    assert fixed.dependencies == node.dependencies
    assert FixShift(FixShift(node, 1), 2).shift == node.shift + 3


def test_fix_shift_refuses_a_plain_value():
    with pytest.raises(AssertionError, match="factor expected"):
        FixShift(3.0, 1)
