"""Rolling-window node classes and operators of tavrik.rolling: the factor
protocol, alignment of combined inputs, the module surface, and evaluation of the
built trees on small series."""

import functools

import numpy as np
import pytest

import tavrik
import tavrik.rolling as rolling
from tavrik.interface import AbstractFactor, BinaryCombinedFactor, ConstantFactor, ShiftedFactor
from tavrik.leaf import Factor
from tavrik.rolling import (
    AVEDEV,
    CORR,
    CORRELATION,
    COUNT,
    COV,
    COVARIANCE,
    EVERY,
    PRODUCT,
    TS_ARGMAX,
    TS_ARGMIN,
    TS_KURT,
    TS_RANK,
    TS_REGRESSION,
    TS_SKEW,
    TS_ZSCORE,
    CombinedRollingWindowFactor,
    RollingWindowFactor,
)

close, open_ = Factor("close"), Factor("open")

ALL = [
    "COUNT",
    "TS_RANK",
    "EVERY",
    "PRODUCT",
    "COV",
    "COVARIANCE",
    "TS_REGRESSION",
    "TS_ZSCORE",
    "TS_SKEW",
    "TS_KURT",
    "AVEDEV",
    "TS_ARGMAX",
    "TS_ARGMIN",
    "CORR",
    "CORRELATION",
]


class Stub(AbstractFactor):
    """A factor with a chosen shift whose dependencies list is one fixed object."""

    def __init__(self, shift, deps=None):
        self._s = shift
        self._deps = deps if deps is not None else [self]

    @property
    def shift(self):
        return self._s

    @property
    def dependencies(self):
        return self._deps

    @property
    def expr(self):
        return self


def evaluate(expr, data):
    """The engine's per-instrument walk: pairs are calls, leaves read data."""
    if isinstance(expr, tuple):
        func, args = expr
        return func(*[evaluate(a, data) for a in args])
    if isinstance(expr, AbstractFactor):
        return data[expr.name]
    return expr


# ---------------------------------------------------------------- module surface


def test_module_surface():
    assert rolling.__all__ == ALL
    ns = {}
    exec("from tavrik.rolling import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(ALL)
    assert COV is COVARIANCE and CORR is CORRELATION
    assert COV.__name__ == "COVARIANCE" and CORR.__name__ == "CORRELATION"
    assert tavrik.TS_RANK is TS_RANK and tavrik.CORR is CORRELATION
    for name in ("chain", "np", "AbstractFactor", "ShiftedFactor", "BinaryCombinedFactor", "rolling_window"):
        assert hasattr(rolling, name), name
    assert rolling.ShiftedFactor is ShiftedFactor and rolling.np is np
    kernels = [
        "count",
        "ts_rank",
        "product",
        "covariance",
        "regression",
        "zscore",
        "skew",
        "kurt",
        "avedev",
        "ts_argmax",
        "ts_argmin",
        "correlation",
    ]
    names = list(vars(rolling))
    # definition order: node class, kernel before its operator, the combined class before covariance
    order = [
        "RollingWindowFactor",
        "count",
        "COUNT",
        "ts_rank",
        "TS_RANK",
        "EVERY",
        "product",
        "PRODUCT",
        "CombinedRollingWindowFactor",
        "covariance",
        "COVARIANCE",
        "COV",
        "regression",
        "TS_REGRESSION",
        "zscore",
        "TS_ZSCORE",
        "skew",
        "TS_SKEW",
        "kurt",
        "TS_KURT",
        "avedev",
        "AVEDEV",
        "ts_argmax",
        "TS_ARGMAX",
        "ts_argmin",
        "TS_ARGMIN",
        "correlation",
        "CORRELATION",
        "CORR",
    ]
    assert [n for n in names if n in order] == order
    assert all(getattr(rolling, k).__name__ == k for k in kernels)
    assert RollingWindowFactor.__bases__ == (AbstractFactor,)
    assert CombinedRollingWindowFactor.__bases__ == (AbstractFactor,)
    assert "AbstractFactor" in CombinedRollingWindowFactor.__doc__
    assert "TS_ARGMIN" in TS_ARGMAX.__doc__ and "TS_ARGMAX" in TS_ARGMIN.__doc__


# -------------------------------------------------------------- node classes


def test_one_input_node():
    n = RollingWindowFactor(rolling.ts_rank, 5, close)
    assert list(vars(n)) == ["_func", "_factor", "_window"]
    assert n.expr == (rolling.ts_rank, (close, 5))
    assert n.shift == 4 and n.dependencies == [close]
    assert repr(n) == "ts_rank(Factor('close'))"
    assert RollingWindowFactor(func=rolling.count, window=3, factor=close).shift == 2
    assert RollingWindowFactor(rolling.count, 5, RollingWindowFactor(rolling.count, 10, close)).shift == 13
    stub = Stub(2)
    assert RollingWindowFactor(rolling.count, 3, stub).dependencies is stub.dependencies
    other = RollingWindowFactor(rolling.ts_rank, 7, close)
    assert repr(other) == repr(n) and not (other == n) and len({n, other}) == 2
    members = [k for k in vars(RollingWindowFactor) if not k.startswith("__") or k in ("__init__", "__repr__")]
    assert members == ["__init__", "dependencies", "expr", "shift", "__repr__"]


def test_combined_node_aligns_its_inputs():
    R = RollingWindowFactor(rolling.ts_rank, 5, open_)
    n = CombinedRollingWindowFactor(rolling.covariance, 10, close, R)
    assert list(vars(n)) == ["_func", "_window", "_factors", "_shift"]
    wrapped, r = n._factors
    assert type(wrapped) is ShiftedFactor and wrapped._factor is close and wrapped._n == 4 and r is R
    assert n.shift == 13
    assert n.expr == (rolling.covariance, (10, wrapped.expr, R.expr))
    assert n.dependencies == [close, open_]
    assert repr(n) == "covariance(shift(Factor('close'), 4), ts_rank(Factor('open')))"
    members = [k for k in vars(CombinedRollingWindowFactor) if not k.startswith("__") or k in ("__init__", "__repr__")]
    assert members == ["__init__", "expr", "shift", "dependencies", "__repr__"]

    same = CombinedRollingWindowFactor(rolling.correlation, 3, Stub(2), Stub(2))
    assert all(type(f) is Stub for f in same._factors) and same.shift == 4
    one = CombinedRollingWindowFactor(rolling.count, 5, close)
    assert one.shift == 4 and one.expr == (rolling.count, (5, close))
    assert one.dependencies == [close] and one.dependencies is not one.dependencies
    twice = CombinedRollingWindowFactor(rolling.covariance, 3, close, close)
    assert twice._factors == [close, close] and twice.dependencies == [close, close]


@pytest.mark.parametrize(
    "build, exc",
    [
        (lambda: CombinedRollingWindowFactor(rolling.covariance, 10, close, 3), AssertionError),
        (lambda: RollingWindowFactor(rolling.count, 5, 3), AssertionError),
        (lambda: CombinedRollingWindowFactor(rolling.covariance, 10), ValueError),
        (lambda: CombinedRollingWindowFactor(rolling.covariance, "a", close), TypeError),
        (lambda: RollingWindowFactor(rolling.count, 5), TypeError),
        (lambda: RollingWindowFactor(rolling.count, 5, close, bad=1), TypeError),
        (lambda: COUNT(3, 5), AssertionError),
        (lambda: EVERY(3, 5), AssertionError),
        (lambda: COVARIANCE(close, 2.0, 10), AssertionError),
        (lambda: TS_ARGMAX(close, window=10), TypeError),
        (lambda: CORRELATION(close, open_, window=10), TypeError),
        (lambda: COUNT(close), TypeError),
    ],
)
def test_refused_constructions(build, exc):
    with pytest.raises(exc):
        build()


def test_window_is_read_only_when_needed():
    # The classes store the window as given; a bad one fails where the shift is computed.
    n = RollingWindowFactor(rolling.count, "w", close)
    assert n._window == "w"
    with pytest.raises(TypeError):
        n.shift
    # A kernel without a name breaks only the readable form.
    partial = RollingWindowFactor(functools.partial(rolling.count), 3, close)
    assert partial.shift == 2
    with pytest.raises(AttributeError):
        repr(partial)


@pytest.mark.parametrize("op", [COUNT, TS_RANK, EVERY, PRODUCT, TS_ZSCORE, AVEDEV, TS_ARGMAX])
def test_operators_refuse_windows_outside_the_kernel_contract(op):
    with pytest.raises(ValueError, match=rf"{op.__name__}: window should be at least 1, got 0"):
        op(close, 0)
    with pytest.raises(TypeError, match=rf"{op.__name__}: window should be an integer, got 2.5"):
        op(close, 2.5)
    assert op(close, np.int64(3)).shift == 2


# ------------------------------------------------------------------ operators

ONE_INPUT = [
    (COUNT, "count"),
    (TS_RANK, "ts_rank"),
    (PRODUCT, "product"),
    (TS_ZSCORE, "zscore"),
    (TS_SKEW, "skew"),
    (TS_KURT, "kurt"),
    (AVEDEV, "avedev"),
    (TS_ARGMAX, "ts_argmax"),
    (TS_ARGMIN, "ts_argmin"),
]


@pytest.mark.parametrize("op, kernel", ONE_INPUT)
def test_one_input_operators(op, kernel):
    n = op(close, 5)
    assert type(n) is RollingWindowFactor and n._func is getattr(rolling, kernel)
    assert n.expr == (getattr(rolling, kernel), (close, 5)) and n.shift == 4 and n.dependencies == [close]
    assert repr(n) == f"{kernel}(Factor('close'))"
    assert op(close, 1).shift == 0  # a window of one is a node like any other
    assert op(Stub(3), 2).shift == 4


def test_two_input_operators():
    n = COVARIANCE(close, TS_RANK(open_, 5), 10)
    assert type(n) is CombinedRollingWindowFactor and n.shift == 13
    assert type(n._factors[0]) is ShiftedFactor and n._factors[0]._n == 4
    assert n.expr[0] is rolling.covariance and n.expr[1][0] == 10
    c = CORRELATION(a=close, b=open_, n=5)
    assert c.expr == (rolling.correlation, (5, close, open_))
    r = TS_REGRESSION(close, open_, 20)
    assert r.expr == (rolling.regression, (20, open_, close))  # X (open) first
    assert repr(r) == "regression(Factor('open'), Factor('close'))"
    assert TS_REGRESSION(Y=close, X=open_, window=20).expr == r.expr
    assert COUNT(factor=close, window=3).shift == 2
    assert TS_ARGMAX(close, n=10)._window == 10


def test_every_is_an_equality_node_over_the_count():
    n = EVERY(close, 3)
    assert type(n) is BinaryCombinedFactor and n._func is np.equal
    counted = n._arg1
    assert type(counted) is RollingWindowFactor and counted._func is rolling.count
    assert type(n._arg2) is ConstantFactor
    assert n.expr == (np.equal, ((rolling.count, (close, 3)), 3.0))
    assert n.shift == 2 and n.dependencies == [close]
    assert repr(n).startswith("equal(count(Factor('close')), ")


def test_operators_look_names_up_at_each_call(monkeypatch):
    calls = []

    def fake_rank(x, window):
        calls.append(window)
        return x

    monkeypatch.setattr(rolling, "ts_rank", fake_rank)
    assert TS_RANK(close, 4)._func is fake_rank

    class Recorder(RollingWindowFactor):
        pass

    monkeypatch.setattr(rolling, "RollingWindowFactor", Recorder)
    assert type(COUNT(close, 2)) is Recorder
    assert type(EVERY(close, 2)._arg1) is Recorder  # through COUNT
    monkeypatch.delattr(rolling, "COUNT")
    with pytest.raises(NameError):
        EVERY(close, 2)


def test_subclasses_may_skip_the_base_constructor():
    class Doubled(RollingWindowFactor):
        def __init__(self, factor):
            self._func, self._factor, self._window = rolling.product, factor, 2

    n = Doubled(close)
    assert n.shift == 1 and n.expr == (rolling.product, (close, 2)) and repr(n) == "product(Factor('close'))"


# ----------------------------------------------------------------- evaluation

A = np.array([1.0, 3, 2, 5, 4])
B = np.array([2.0, 1, 4, 3, 6])


def test_evaluated_trees_follow_the_kernel_contract():
    data = {"a": A, "b": B, "flag": np.array([True, True, True, False, True])}
    fa, fb, flag = Factor("a"), Factor("b"), Factor("flag")

    every = evaluate(EVERY(flag, 3).expr, data)
    assert every.tolist() == [True, False, False]
    np.testing.assert_allclose(evaluate(TS_REGRESSION(fb, fa, 3).expr, data), [-0.5, -1 / 7, -1 / 7])
    np.testing.assert_allclose(evaluate(COV(fa, fb, 3).expr, data), [-1 / 3, -2 / 9, -2 / 9])
    floats = {"x": np.array([1.0, np.nan, 0.0, 2.0, np.nan, 3.0])}
    assert evaluate(EVERY(Factor("x"), 2).expr, floats).tolist() == [True, False, False, True, True]

    # Combined alignment: the less-shifted input loses its leading values, so the
    # two series reach the kernel with equal length, day by day.
    node = CORRELATION(fa, TS_RANK(fb, 2), 3)
    assert node.shift == 3
    got = evaluate(node.expr, data)
    expected = rolling.correlation(3, A[1:], rolling.ts_rank(B, 2))
    np.testing.assert_array_equal(got, expected)
    assert len(got) == len(A) - node.shift


def test_with_assertions_disabled_a_bad_input_fails_at_its_first_use():
    import subprocess
    import sys

    code = (
        "import tavrik.rolling as r\n"
        "from tavrik.leaf import Factor\n"
        "n = r.RollingWindowFactor(r.count, 5, 3)\n"  # built: nothing is checked
        "try:\n    n.shift\nexcept AttributeError:\n    print('shift')\n"
        "try:\n    r.CombinedRollingWindowFactor(r.covariance, 5, Factor('close'), 3)\n"
        "except AttributeError:\n    print('combined')\n"
    )
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["shift", "combined"]
