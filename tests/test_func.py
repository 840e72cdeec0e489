"""Operators and node classes of tavrik.func, evaluated through a one-instrument walk."""

import builtins

import numpy as np
import pytest

import tavrik.func as func
from tavrik._kelvar import dma, dma_array
from tavrik.exception import TavrikUserException
from tavrik.func import (
    ABS,
    AS_FLOAT,
    CROSS,
    DELAY,
    DELTA,
    DMA,
    EMA_CN,
    EQUAL,
    EXP,
    FMAX,
    FMIN,
    IF,
    LOG,
    MAX,
    MIN,
    PCT_CHANGE,
    REF,
    SIGN,
    SIGNEDPOWER,
    SMA_CN,
    TS_FILLNA,
    RefFactor,
)
from tavrik.interface import (
    AbstractFactor,
    BinaryCombinedFactor,
    CombinedFactor,
    LeafFactor,
    ShiftedFactor,
    UnaryCombinedFactor,
)
from tavrik.leaf import Factor
from tavrik.utils import FixShift

NAN, INF = np.nan, np.inf


CLOSE, OPEN = Factor("close"), Factor("open")


def evaluate(factor, **data):
    """What the engine does for one instrument: walk `expr`, right-align the result."""
    days = len(next(iter(data.values())))
    column = np.full(days, NAN)
    if days <= factor.shift:
        return column

    def walk(e):
        if isinstance(e, tuple):
            kernel, args = e
            return kernel(*[walk(a) for a in args])
        if isinstance(e, LeafFactor):
            return np.asarray(data[e.name], dtype=float)
        return e

    out = walk(factor.expr)
    if np.ndim(out) == 0:
        column[:] = out
    else:
        assert len(out) == days - factor.shift, (len(out), days, factor.shift)
        column[days - len(out) :] = out
    return column


def shifted(factor, n):
    """A factor of the given shift over CLOSE's data (REF's values, any kernel)."""
    return REF(factor, n)


# --- module surface ------------------------------------------------------------

ALL = [
    "AS_FLOAT",
    "ABS",
    "SIGN",
    "LOG",
    "EXP",
    "EQUAL",
    "SIGNEDPOWER",
    "REF",
    "DELAY",
    "DELTA",
    "PCT_CHANGE",
    "MIN",
    "FMIN",
    "MAX",
    "FMAX",
    "IF",
    "CROSS",
    "TS_FILLNA",
    "DMA",
    "SMA_CN",
    "EMA_CN",
]


def test_module_surface():
    assert func.__all__ == ALL
    star = {}
    exec("from tavrik.func import *", star)
    assert sorted(k for k in star if k != "__builtins__") == sorted(ALL)
    assert ABS is builtins.abs
    assert DELAY is REF and DELAY.__name__ == "REF"
    assert list(func.FILLNA_METHODS.items()) == [
        ("value", func.fillna_value),
        ("forward", func.fillna_forward),
        ("MA", func.fillna_mean),
    ]
    assert func.dma is dma and func.dma_array is dma_array and func.np is np
    assert func.FixShift is FixShift and func.AbstractFactor is AbstractFactor
    # the module body creates its names in this order
    order = [
        "np",
        "UnaryCombinedFactor",
        "BinaryCombinedFactor",
        "AbstractFactor",
        "CombinedFactor",
        "FixShift",
        "rolling_window",
        "TavrikUserException",
        "dma",
        "dma_array",
        "ABS",
        "as_float",
        "AS_FLOAT",
        "SIGN",
        "LOG",
        "EXP",
        "EQUAL",
        "SIGNEDPOWER",
        "RefFactor",
        "REF",
        "DELAY",
        "DELTA",
        "PCT_CHANGE",
        "MIN",
        "FMIN",
        "MAX",
        "FMAX",
        "IF",
        "cross",
        "CROSS",
        "fillna_value",
        "fillna_mean",
        "fillna_forward",
        "FILLNA_METHODS",
        "TS_FILLNA",
        "DMA",
        "SMA_CN",
        "EMA_CN",
    ]
    assert [k for k in vars(func) if not k.startswith("__")] == order


def test_operators_look_their_globals_up_at_each_call(monkeypatch):
    calls = []
    monkeypatch.setattr(func, "REF", lambda f, n: calls.append(n) or RefFactor(f, n))
    DELTA(CLOSE, 2)
    PCT_CHANGE(CLOSE, 3)
    assert calls == [2, 3]
    monkeypatch.setitem(func.FILLNA_METHODS, "zero", func.fillna_value)
    assert TS_FILLNA(CLOSE, 0, "zero").expr[0] is func.fillna_value


# --- REF, DELTA, PCT_CHANGE ----------------------------------------------------


def test_ref_node():
    assert REF(CLOSE, 0) is CLOSE and DELAY(CLOSE, 0) is CLOSE
    assert REF(5, 0) == 5
    node = REF(CLOSE, 2)
    assert type(node) is RefFactor and isinstance(node, AbstractFactor)
    assert node._factor is CLOSE and node._n == 2
    assert node.expr == (RefFactor._ref, (CLOSE, 2))
    assert node.shift == 2 and node.dependencies == [CLOSE]
    assert repr(node) == "REF(Factor('close'), 2)"
    nested = REF(REF(CLOSE, 2), 3)
    assert nested.shift == 5 and nested.dependencies == [CLOSE]
    assert repr(nested) == "REF(REF(Factor('close'), 2), 3)"
    flag = REF(CLOSE, True)
    assert flag.shift == 1 and repr(flag) == "REF(Factor('close'), True)"
    a, b = REF(CLOSE, 1), REF(CLOSE, 1)
    assert not (a == b) and len({a, b}) == 2  # equal and hashed by identity only


@pytest.mark.parametrize(
    "factor, shift, exc",
    [
        (CLOSE, -1, AssertionError),
        (CLOSE, 1.0, AssertionError),
        (CLOSE, np.int64(1), AssertionError),
        (CLOSE, "2", TypeError),
        (5, 1, AssertionError),
        (None, 3, AssertionError),
    ],
)
def test_ref_refusals(factor, shift, exc):
    with pytest.raises(exc) as info:
        REF(factor, shift)
    if exc is AssertionError:
        assert info.value.args == ()
    with pytest.raises(exc):
        DELTA(factor, shift)


def test_ref_kernel_is_a_view():
    s = np.arange(5.0)
    r = RefFactor._ref(s, 2)
    np.testing.assert_array_equal(r, [0, 1, 2])
    assert np.shares_memory(r, s)
    assert len(RefFactor._ref(s, 5)) == 0 and len(RefFactor._ref(s, 9)) == 0
    assert len(RefFactor._ref(s, 0)) == 0
    assert RefFactor._ref([1, 2, 3], 1) == [1, 2]
    with pytest.raises(TypeError):
        RefFactor._ref(3.0, 1)


def test_ref_constructor_does_not_check_n_and_asserts_factor():
    assert RefFactor(CLOSE, 0).shift == 0
    with pytest.raises(AssertionError):
        RefFactor(1.0, 1)


CLOSES = np.array([10, 11, 12, 11, 13], dtype=float)


@pytest.mark.parametrize(
    "build, want",
    [
        (lambda: REF(CLOSE, 2), [NAN, NAN, 10, 11, 12]),
        (lambda: DELTA(CLOSE, 2), [NAN, NAN, 2, 0, 1]),
        (lambda: PCT_CHANGE(CLOSE, 1), [NAN, 11 / 10 - 1, 12 / 11 - 1, 11 / 12 - 1, 13 / 11 - 1]),
        (lambda: DELTA(CLOSE, 0), [0, 0, 0, 0, 0]),
        (lambda: PCT_CHANGE(CLOSE, 0), [0, 0, 0, 0, 0]),
    ],
)
def test_reference_operators_on_a_series(build, want):
    np.testing.assert_array_equal(evaluate(build(), close=CLOSES), want)


def test_delta_and_pct_change_nodes():
    d = DELTA(CLOSE, 1)
    assert type(d) is BinaryCombinedFactor and d.shift == 1
    assert repr(d) == "subtract(shift(Factor('close'), 1), REF(Factor('close'), 1))"
    p = PCT_CHANGE(CLOSE, 3)
    assert p.expr[0] is np.subtract and p.shift == 3
    assert p.expr[1][1] == 1.0
    assert p.expr[1][0][0] is np.true_divide
    # zero and NaN denominators follow numpy's float rules
    with np.errstate(divide="ignore", invalid="ignore"):
        got = evaluate(PCT_CHANGE(CLOSE, 1), close=np.array([0, 1, 0, 0, NAN, 2.0]))
    np.testing.assert_array_equal(got, [NAN, INF, -1, NAN, NAN, NAN])


def test_instrument_with_too_few_days_stays_nan():
    assert np.isnan(evaluate(REF(CLOSE, 3), close=CLOSES[:3])).all()
    np.testing.assert_array_equal(evaluate(REF(CLOSE, 3), close=CLOSES[:4]), [NAN, NAN, NAN, 10])


# --- element-wise and conditional -------------------------------------------------


@pytest.mark.parametrize(
    "op, left, right, want",
    [
        (MIN, NAN, 1, "left"),
        (MIN, 1, NAN, "right"),
        (MIN, 2, 2.0, "right"),
        (MIN, 1, 2, "left"),
        (MAX, NAN, 1, "left"),
        (MAX, 1, NAN, "right"),
        (MAX, 2, 2.0, "right"),
        (MAX, 3, 2, "left"),
        (FMIN, NAN, 1, "right"),
        (FMIN, 1, NAN, "left"),
        (FMIN, 2, 2.0, "right"),
        (FMIN, 3, 2, "right"),
        (FMAX, NAN, 1, "right"),
        (FMAX, 1, NAN, "left"),
        (FMAX, 2, 2.0, "right"),
        (FMAX, 3, 2, "left"),
        (EQUAL, NAN, 1, "left"),
        (EQUAL, 1, NAN, "right"),
    ],
)
def test_plain_value_rules(op, left, right, want):
    assert op(left, right) is (left if want == "left" else right)


def test_plain_values_edge_cases():
    a, b = float("nan"), float("nan")
    assert FMIN(a, b) is b and FMAX(a, b) is b and MIN(a, b) is a and EQUAL(a, b) is a
    assert EQUAL(1, 1.0) is True and EQUAL(1, 2) is False
    with pytest.raises(TypeError):
        MIN("a", 1)


@pytest.mark.parametrize(
    "op, kernel",
    [(MIN, np.minimum), (MAX, np.maximum), (FMIN, np.fmin), (FMAX, np.fmax), (EQUAL, np.equal)],
)
def test_two_operand_nodes(op, kernel):
    for node, first_is_factor in ((op(CLOSE, 1), True), (op(1, CLOSE), False)):
        assert type(node) is BinaryCombinedFactor and node.expr[0] is kernel
        assert node.expr[1] == ((CLOSE, 1.0) if first_is_factor else (1.0, CLOSE))
    node = op(CLOSE, shifted(OPEN, 5))
    assert node.shift == 5
    assert repr(node).startswith(kernel.__name__ + "(shift(Factor('close'), 5), REF(")


def test_two_operand_values():
    a = np.array([1, NAN, 3, NAN, 5.0])
    b = np.array([2, 2, NAN, NAN, 5.0])
    for op, kernel in ((MIN, np.minimum), (MAX, np.maximum), (FMIN, np.fmin), (FMAX, np.fmax), (EQUAL, np.equal)):
        np.testing.assert_array_equal(evaluate(op(CLOSE, OPEN), close=a, open=b), kernel(a, b))
    np.testing.assert_array_equal(evaluate(FMIN(CLOSE, 2), close=a), [1, 2, 2, 2, 2])


@pytest.mark.parametrize(
    "op, kernel, name",
    [(AS_FLOAT, func.as_float, "as_float"), (SIGN, np.sign, "sign"), (LOG, np.log, "log"), (EXP, np.exp, "exp")],
)
def test_unary_nodes(op, kernel, name):
    node = op(CLOSE)
    assert type(node) is UnaryCombinedFactor and node.expr == (kernel, (CLOSE,))
    assert repr(node) == name + "(Factor('close'))"
    with pytest.raises(AssertionError, match="factor expected"):
        op(1.0)


def test_unary_values_and_abs():
    s = np.array([-2, 0, 3, NAN])
    np.testing.assert_array_equal(evaluate(SIGN(CLOSE), close=s), [-1, 0, 1, NAN])
    with np.errstate(divide="ignore", invalid="ignore"):
        np.testing.assert_array_equal(evaluate(LOG(CLOSE), close=[1, 0, -1.0]), [0, -INF, NAN])
    assert ABS(-2) == 2
    assert repr(ABS(CLOSE)).startswith("absolute(")
    np.testing.assert_array_equal(evaluate(ABS(CLOSE), close=s), np.abs(s))


def test_as_float_node_converts_booleans():
    got = func.as_float(evaluate(CLOSE > 0, close=[1.0, -1.0]).astype(bool))
    np.testing.assert_array_equal(got, [1.0, 0.0])
    node = AS_FLOAT(CLOSE > 0)
    assert node.expr[0] is func.as_float


def test_signedpower():
    node = SIGNEDPOWER(CLOSE, 2)
    assert type(node) is BinaryCombinedFactor and node.expr[0] is np.multiply
    assert repr(node).startswith("multiply(sign(Factor('close')), power(absolute(Factor('close')), ")
    with np.errstate(divide="ignore", invalid="ignore"):
        got = evaluate(SIGNEDPOWER(CLOSE, 2), close=[-3, 2, 0, NAN])
        np.testing.assert_array_equal(got, [-9, 4, 0, NAN])
        np.testing.assert_array_equal(evaluate(SIGNEDPOWER(CLOSE, -1), close=[0, -2.0]), [NAN, -0.5])
        np.testing.assert_array_equal(evaluate(SIGNEDPOWER(CLOSE, 0), close=[0, -2.0]), [0, -1])
    by_factor = SIGNEDPOWER(CLOSE, shifted(OPEN, 2))
    assert by_factor.shift == 2
    with pytest.raises(AssertionError, match="factor expected"):
        SIGNEDPOWER(-3.0, 2)


def test_if():
    assert IF(0, CLOSE, OPEN) is OPEN
    assert IF(True, CLOSE, 0) is CLOSE
    assert IF(NAN, 1, 2) == 1
    with pytest.raises(TypeError):
        IF(_Untruthy(), 1, 2)
    node = IF(CLOSE > 0, 1, 0)
    assert type(node) is CombinedFactor and node.expr[0] is np.where
    assert node.expr[1][1:] == (1.0, 0.0)
    got = evaluate(IF(CLOSE > 0, CLOSE, OPEN), close=[1, -1, NAN, 2.0], open=[9, 9, 9, 9.0])
    np.testing.assert_array_equal(got, [1, 9, 9, 2])
    assert IF(CLOSE > 0, shifted(CLOSE, 4), 0).shift == 4


class _Untruthy:
    def __bool__(self):
        raise TypeError("no truth value")


# --- moving averages ----------------------------------------------------------------


def weight_of(node):
    kernel, (operand, weight) = node.expr
    assert kernel is dma and operand is CLOSE
    return weight


def test_moving_average_weights():
    assert weight_of(EMA_CN(CLOSE, 12)) == 2.0 / 13 == 0.15384615384615385
    assert weight_of(SMA_CN(CLOSE, 5, 1)) == 0.2
    assert weight_of(SMA_CN(CLOSE, 3, 3)) == 1.0
    one = weight_of(DMA(CLOSE, 1))
    assert type(one) is float and one == 1.0
    assert weight_of(DMA(CLOSE, "0.5")) == 0.5
    assert type(weight_of(DMA(CLOSE, np.float64(0.25)))) is float
    assert weight_of(DMA(CLOSE, -0.5)) == -0.5  # no range check
    assert weight_of(EMA_CN(CLOSE, -1)) == INF
    assert type(DMA(CLOSE, 0.5)) is CombinedFactor and DMA(CLOSE, 0.5).shift == 0
    assert repr(DMA(CLOSE, 0.5)).startswith("dma(Factor('close'), ")


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: SMA_CN(CLOSE, 0, 1), ZeroDivisionError),
        (lambda: DMA(CLOSE, None), TypeError),
        (lambda: DMA(CLOSE, [0.5]), TypeError),
        (lambda: DMA(CLOSE, "x"), ValueError),
        (lambda: DMA(CLOSE, np.array([0.1, 0.2])), TypeError),  # no factor at all: refused by CombinedFactor
        (lambda: DMA(3.0, 0.5), (AssertionError, ValueError)),
    ],
)
def test_moving_average_refusals(call, exc):
    with pytest.raises(exc):
        call()


def test_per_day_weights():
    w = shifted(OPEN, 3)
    node = DMA(CLOSE, w)
    assert node.expr[0] is dma_array and node.shift == 3
    assert node.expr[1][0] == (ShiftedFactor._shift, (CLOSE, 3))
    close = np.array([1, 2, 3, 4, 5, 6.0])
    opens = np.array([0.5] * 6)
    got = evaluate(node, close=close, open=opens)
    np.testing.assert_array_equal(got, [NAN, NAN, NAN, 4, 4.5, 5.25])
    by_factor_n = EMA_CN(CLOSE, OPEN)  # 2.0 / (N + 1) builds a node
    assert by_factor_n.expr[0] is dma_array
    assert SMA_CN(CLOSE, OPEN, 1).expr[0] is dma_array


def test_moving_average_values():
    np.testing.assert_array_equal(evaluate(DMA(CLOSE, 0.5), close=[1, 2, 3.0]), [1, 1.5, 2.25])
    s = np.array([3, 1, 4, 1, 5.0])
    np.testing.assert_array_equal(evaluate(SMA_CN(CLOSE, 3, 3), close=s), s)
    with pytest.raises(ValueError, match="double"):
        evaluate(DMA(CLOSE > 0, 0.5), close=s)
    np.testing.assert_array_equal(evaluate(DMA(AS_FLOAT(CLOSE > 2), 0.5), close=s), [1, 0.5, 0.75, 0.375, 0.6875])
    with np.errstate(invalid="ignore"):
        assert np.isnan(evaluate(EMA_CN(CLOSE, -1), close=s)[1:]).all()


# --- CROSS ----------------------------------------------------------------------------


def test_cross_node():
    node = CROSS(CLOSE, 10.0)
    assert type(node) is FixShift and node.shift == 1 and node.dependencies == [CLOSE]
    inner = node._factor
    assert type(inner) is CombinedFactor and inner.expr == (func.cross, (CLOSE, 10.0))
    assert node.expr == inner.expr
    assert CROSS(CLOSE, shifted(OPEN, 5)).shift == 6
    assert CROSS(3, CLOSE).expr[1] == (3.0, CLOSE)
    assert repr(CROSS(CLOSE, OPEN)) == "cross(Factor('close'), Factor('open'))"


@pytest.mark.parametrize(
    "args, text",
    [
        ((3, 4), "CROSS: at least one factor expected, got two number: 3 4"),
        ((None, "x"), "CROSS: at least one factor expected, got two number: None x"),
    ],
)
def test_cross_refusals(args, text):
    with pytest.raises(TavrikUserException) as info:
        CROSS(*args)
    assert info.value.args == (text,)


def test_cross_with_text_operand_fails_in_constant_conversion():
    with pytest.raises(ValueError):
        CROSS(CLOSE, "abc")


def test_cross_values():
    s = np.array([9, 10, 11, 12, 9, 11.0])
    np.testing.assert_array_equal(evaluate(CROSS(CLOSE, 10.0), close=s), [NAN, 0, 1, 0, 0, 1])
    np.testing.assert_array_equal(evaluate(CROSS(10.0, CLOSE), close=s), [NAN, 0, 0, 0, 1, 0])
    np.testing.assert_array_equal(evaluate(CROSS(CLOSE, OPEN), close=s, open=s), [NAN] + [0] * 5)
    # operand shifts 0 and 5: six leading NaN days, and an all-NaN column for 6 days of data
    node = CROSS(CLOSE, shifted(OPEN, 5))
    days = np.arange(8.0)
    got = evaluate(node, close=days, open=days - 4.5)
    np.testing.assert_array_equal(got, [NAN] * 6 + [0, 0])
    assert np.isnan(evaluate(node, close=days[:6], open=days[:6])).all()


# --- TS_FILLNA ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "method, kernel",
    [("value", func.fillna_value), ("forward", func.fillna_forward), ("MA", func.fillna_mean)],
)
def test_fillna_nodes(method, kernel):
    node = TS_FILLNA(CLOSE, 2, method)
    assert type(node) is UnaryCombinedFactor and node.expr == (kernel, (CLOSE, 2))
    assert repr(node) == kernel.__name__ + "(Factor('close'))"
    assert TS_FILLNA(shifted(CLOSE, 3), 2, method=method).shift == 3


def test_fillna_defaults_and_accepted_counts():
    assert TS_FILLNA(CLOSE, 0).expr == (func.fillna_value, (CLOSE, 0))
    assert TS_FILLNA(CLOSE, NAN).expr[0] is func.fillna_value
    assert TS_FILLNA(CLOSE, True, "forward").expr[1][1] is True


@pytest.mark.parametrize(
    "factor, nv, method, exc, text",
    [
        (CLOSE, 0, "forward", ValueError, "TS_FILLNA: nv should be an int greater than 0, got 0"),
        (CLOSE, 2.0, "MA", ValueError, "TS_FILLNA: nv should be an int greater than 0, got 2.0"),
        (CLOSE, -1, "MA", ValueError, "TS_FILLNA: nv should be an int greater than 0, got -1"),
        (CLOSE, np.int64(2), "MA", ValueError, "TS_FILLNA: nv should be an int greater than 0, got 2"),
        (CLOSE, 1, "ffill", ValueError, "TS_FILLNA: method should be one of ['value', 'forward', 'MA'], got ffill"),
        (CLOSE, 1, "ma", ValueError, "TS_FILLNA: method should be one of ['value', 'forward', 'MA'], got ma"),
        (CLOSE, 1, None, ValueError, "TS_FILLNA: method should be one of ['value', 'forward', 'MA'], got None"),
        (CLOSE, 1, ["MA"], TypeError, None),
        # the factor is checked last, by the node constructor
        (1.0, 0, "forward", ValueError, "TS_FILLNA: nv should be an int greater than 0, got 0"),
        (1.0, 1, "forward", AssertionError, "factor expected"),
    ],
)
def test_fillna_refusals(factor, nv, method, exc, text):
    with pytest.raises(exc) as info:
        TS_FILLNA(factor, nv, method)
    if text is not None:
        assert info.value.args == (text,)


def test_fillna_values_through_the_walk():
    s = np.array([1, NAN, NAN, NAN, 5, NAN])
    np.testing.assert_array_equal(evaluate(TS_FILLNA(CLOSE, 2, "forward"), close=s), [1, 1, 1, NAN, 5, 5])
    np.testing.assert_array_equal(evaluate(TS_FILLNA(CLOSE, 0), close=s), [1, 0, 0, 0, 5, 0])
    got = evaluate(TS_FILLNA(CLOSE, 3, "MA"), close=[1, 2, NAN, 4, NAN, NAN])
    np.testing.assert_array_equal(got, [1, 2, 1.5, 4, 4, 4])
