import numpy as np
import pytest

import tavrik
import tavrik.fix as fix_mod
from tavrik.exception import TavrikUserException
from tavrik.fix import FIX, FixedFactor
from tavrik.interface import AbstractFactor, BinaryCombinedFactor, ShiftedFactor
from tavrik.leaf import Factor


class Shifted(AbstractFactor):
    def __init__(self, shift):
        self._s = shift

    @property
    def shift(self):
        return self._s


def test_module_surface():
    assert fix_mod.__all__ == ["FIX"] and tavrik.FIX is FIX
    assert FixedFactor.__bases__ == (AbstractFactor,)


def test_fixed_node_protocol():
    close = Factor("close")
    n = FIX(close, "000001.XSHE")
    assert type(n) is FixedFactor and n.factor is close and n.order_book_id == "000001.XSHE"
    assert repr(n) == "FIX(Factor('close'), 000001.XSHE)"
    assert n.expr is n and n.dependencies == [n] and n.dependencies is not n.dependencies
    assert n.shift == 0 and FIX(Shifted(4), "A").shift == 4
    m = FIX(factor=close, order_book_id="000001.XSHE")
    assert not (m == n) and len({m, n}) == 2 and hash(n) == hash(id(n))
    with pytest.raises(TavrikUserException):
        bool(n)


def test_fixed_node_in_a_formula_stands_as_a_leaf():
    pinned = FIX(Factor("close"), "A")
    f = pinned + 1
    assert isinstance(f, BinaryCombinedFactor) and f.dependencies == [pinned]
    g = Factor("close") - FIX(Shifted(2), "A")
    assert type(g._arg1) is ShiftedFactor and g.shift == 2
    assert (Factor("open") / pinned).expr == (np.true_divide, (Factor("open"), pinned))


def test_fix_refuses_a_fixed_factor_but_the_class_does_not():
    inner = FIX(Factor("close"), "A")
    with pytest.raises(ValueError) as info:
        FIX(inner, "B")
    assert str(info.value) == "FIX: factor FIX(Factor('close'), A) is already fixed"
    nested = FixedFactor(inner, "B")
    assert nested.shift == 0 and nested.factor is inner


def test_nothing_is_checked_until_shift_is_read():
    assert FIX(Factor("close"), "no-such-id").order_book_id == "no-such-id"
    odd = FIX(5.0, 123)
    assert repr(odd) == "FIX(5.0, 123)"
    with pytest.raises(AttributeError):
        odd.shift
    with pytest.raises(NotImplementedError):
        FIX(AbstractFactor(), "A").shift


def test_arguments():
    for call in (
        lambda: FIX(Factor("close")),
        lambda: FIX(Factor("close"), "A", "B"),
        lambda: FIX(Factor("close"), order_book_id="A", universe=None),
        lambda: FixedFactor(Factor("close")),
    ):
        with pytest.raises(TypeError):
            call()
