"""The tree walk on a hand-made context: how expressions are evaluated and placed."""

import numpy as np
import pandas as pd
import pytest

from tavrik import FIX, RANK, Factor
from tavrik.engine_v2.evaluator import _exec_expr, _exec_factor
from tavrik.interface import AbstractFactor, CombinedFactor

close = Factor("close")
DAYS = pd.date_range("2020-01-01", periods=5)


class Context:
    """The context interface over fixed masks and leaf series."""

    def __init__(self, masks, values, mask=None):
        self.index = DAYS
        self.mask = mask
        self._masks = {k: np.array(v, dtype=bool) for k, v in masks.items()}
        self._values = values
        self.stored = {}

    @property
    def ndays(self):
        return len(self.index)

    def get_mask_for(self, oid):
        return self._masks[oid]

    def get_factor_value(self, factor, oid):
        if factor in self.stored:
            value = self.stored[factor]
            value = value[oid] if isinstance(value, pd.DataFrame) else value
            return np.asarray(value)[self._masks[oid]]
        return np.asarray(self._values[oid], dtype=float)

    def update(self, factor, value):
        self.stored[factor] = value


class Expr(AbstractFactor):
    """A factor with a hand-written expression tree."""

    def __init__(self, expr, shift=0):
        self._expr, self._shift = expr, shift

    expr = property(lambda self: self._expr)
    shift = property(lambda self: self._shift)
    dependencies = property(lambda self: [])


CTX = Context({"x": [1, 0, 1, 1, 1], "y": [0, 0, 0, 0, 0]}, {"x": [1.0, 2.0, 3.0, 4.0], "y": []})


def column(factor, ctx=CTX, oid="x"):
    return _exec_factor(factor, [oid], ctx)[oid].to_numpy()


@pytest.mark.parametrize(
    "expr, expected",
    [
        ((np.add, (close, 10)), [11, np.nan, 12, 13, 14]),  # series right-aligned on valid days
        ((lambda s: s[2:], (close,)), [np.nan, np.nan, np.nan, 3, 4]),  # shorter: the last valid days
        ((lambda s: s[:0], (close,)), [np.nan] * 5),  # empty: nothing written
        ((np.greater, (close, 2.5)), [0, np.nan, 0, 1, 1]),  # booleans as 0/1
        (7, [7.0] * 5),  # a number fills the column
        ((np.sum, (close,)), [10.0] * 5),  # so does a kernel's number
        (np.array([5.0, 6.0]), [np.nan, np.nan, np.nan, 5, 6]),  # an array constant is a series
    ],
)
def test_values_are_placed_on_the_valid_days(expr, expected):
    np.testing.assert_array_equal(column(Expr(expr)), expected)


def test_plain_arguments_reach_the_kernel_unchanged():
    got = []
    arr = np.array([1.0])

    def kernel(s, text, nothing, array, number):
        got.extend([text, nothing, array, number])
        return s

    _exec_expr((kernel, (close, "mean", None, arr, 3)), "x", CTX)
    assert got[0] == "mean" and got[1] is None and got[2] is arr and got[3] == 3


@pytest.mark.parametrize(
    "expr, error",
    [
        ((np.add, (close, 1), 3), "too many values to unpack"),
        ((np.add,), "not enough values to unpack"),
        ((lambda s: np.concatenate([s, s]), (close,)), "could not broadcast"),
    ],
)
def test_malformed_trees_and_overlong_results(expr, error):
    with pytest.raises(ValueError, match=error):
        column(Expr(expr))


def test_no_valid_days_or_shift_beyond_them_leaves_nan_without_calling_kernels():
    def refuse(s):
        raise AssertionError("kernel called")

    assert np.isnan(column(Expr((refuse, (close,))), oid="y")).all()
    assert np.isnan(column(Expr((refuse, (close,)), shift=4))).all()  # 4 valid days, shift 4
    np.testing.assert_array_equal(column(Expr((lambda s: s[3:], (close,)), shift=3)), [np.nan] * 4 + [4.0])


def test_dependencies_are_stored_once_before_instruments_are_walked():
    ranked = RANK(close)
    tables = []

    class Counting(Context):
        def update(self, factor, value):
            tables.append(factor)
            super().update(factor, value)

    ctx = Counting({"x": [1, 1, 1, 1, 1]}, {"x": [1.0, 2.0, 3.0, 4.0, 5.0]})
    got = _exec_factor(CombinedFactor(lambda a, b, c: a + b + c, ranked, ranked, FIX(close, "x")), ["x"], ctx)
    assert tables.count(ranked) == 1 and len(tables) == 2
    np.testing.assert_array_equal(got["x"], [3.0, 4.0, 5.0, 6.0, 7.0])  # rank 1 + 1 + close
