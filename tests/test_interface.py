import functools
import importlib.machinery
import numbers
import subprocess
import sys
import textwrap
import types

import numpy as np
import pandas as pd
import pytest

import tavrik.interface as I
from tavrik.exception import InvalidUserFactor, TavrikUserException
from tavrik.interface import (
    AbstractFactor,
    BinaryCombinedFactor,
    CombinedFactor,
    ConstantFactor,
    LeafFactor,
    ShiftedFactor,
    UnaryCombinedFactor,
    UserDefinedLeafFactor,
)

# ---------------------------------------------------------------- fixtures and helpers


class Leaf(LeafFactor):
    """A data leaf written the way researchers write them: no base __init__ call."""

    def __init__(self, name, shift=0):
        self.name = name
        self._s = shift

    def __hash__(self):
        return hash(self.name)

    def __repr__(self):
        return "Leaf({})".format(self.name)

    @property
    def shift(self):  # overrides LeafFactor.shift: lets a test pick any shift
        return self._s


class Lag(AbstractFactor):
    """A reference node written in Python; never calls a base constructor."""

    def __init__(self, factor, n):
        self.factor, self.n = factor, n

    @staticmethod
    def lag(s, n):
        return s[:-n]

    @property
    def expr(self):
        return (self.lag, (self.factor.expr, self.n))

    @property
    def shift(self):
        return self.factor.shift + self.n

    @property
    def dependencies(self):
        return self.factor.dependencies

    def __repr__(self):
        return "Lag({!r}, {})".format(self.factor, self.n)


def evaluate(expr, data):
    """The evaluation rule of an expression tree for one instrument (test reference)."""
    if isinstance(expr, numbers.Real):
        return expr
    if isinstance(expr, LeafFactor):
        return data[expr.name]
    if not isinstance(expr, tuple):
        return expr
    func, args = expr
    return func(*[evaluate(a, data) for a in args])


@pytest.fixture
def x():
    return Leaf("x")


@pytest.fixture
def series():
    return {"x": np.array([3.0, 1.0, 4.0, 1.0, 5.0, 9.0, 2.0]), "y": np.array([2.0, 7.0, 1.0, 8.0, 2.0, 8.0, 1.0])}


def test_module_is_compiled_and_classes_are_plain_python_classes():
    assert I.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    for cls in (
        AbstractFactor,
        ConstantFactor,
        UnaryCombinedFactor,
        ShiftedFactor,
        BinaryCombinedFactor,
        LeafFactor,
        UserDefinedLeafFactor,
        CombinedFactor,
    ):
        assert type(cls) is type
        assert cls.__module__ == "tavrik.interface"
    assert AbstractFactor.__bases__ == (object,)
    assert UserDefinedLeafFactor.__bases__ == (LeafFactor,)
    assert not hasattr(I, "__all__")


# ---------------------------------------------------------------- operator table

BINARY = [
    # (operator, kernel, factor first?)
    (lambda f, o: f + o, np.add, True),
    (lambda f, o: o + f, np.add, True),
    (lambda f, o: f - o, np.subtract, True),
    (lambda f, o: o - f, np.subtract, False),
    (lambda f, o: f * o, np.multiply, True),
    (lambda f, o: o * f, np.multiply, True),
    (lambda f, o: f / o, np.true_divide, True),
    (lambda f, o: o / f, np.true_divide, False),
    (lambda f, o: f // o, np.floor_divide, True),
    (lambda f, o: o // f, np.floor_divide, False),
    (lambda f, o: f % o, np.mod, True),
    (lambda f, o: o % f, np.mod, False),
    (lambda f, o: f**o, np.power, True),
    (lambda f, o: o**f, np.power, False),
    (lambda f, o: f < o, np.less, True),
    (lambda f, o: o < f, np.greater, True),  # swapped comparison: f > o
    (lambda f, o: f <= o, np.less_equal, True),
    (lambda f, o: f > o, np.greater, True),
    (lambda f, o: f >= o, np.greater_equal, True),
    (lambda f, o: o >= f, np.less_equal, True),
    (lambda f, o: f != o, np.not_equal, True),
    (lambda f, o: o != f, np.not_equal, True),
    (lambda f, o: f & o, np.logical_and, True),
    (lambda f, o: f | o, np.logical_or, True),
    (lambda f, o: f ^ o, np.logical_xor, True),
]


@pytest.mark.parametrize("op,kernel,factor_first", BINARY)
def test_binary_operators_build_nodes_over_numpy_kernels(op, kernel, factor_first, x):
    node = op(x, 2)
    assert type(node) is BinaryCombinedFactor
    assert node._func is kernel
    expected_args = (x, 2.0) if factor_first else (2.0, x)
    assert node.expr == (kernel, expected_args)
    assert type(node.expr[1][1 if factor_first else 0]) is float


def test_operators_between_two_factors_keep_operand_order(x):
    y = Leaf("y")
    for node, kernel in ((x - y, np.subtract), (x / y, np.true_divide), (x**y, np.power), (x & y, np.logical_and)):
        assert node.expr == (kernel, (x, y))
    assert (x + 1) is not (x + 1)


@pytest.mark.parametrize("op,kernel", [(lambda f: -f, np.negative), (abs, np.abs), (lambda f: ~f, np.logical_not)])
def test_unary_operators(op, kernel, x):
    node = op(x)
    assert type(node) is UnaryCombinedFactor
    assert node.expr == (kernel, (x,))
    assert +x is x


def test_reprs_use_the_installed_numpys_kernel_names(x):
    assert repr(abs(x)) == "absolute(Leaf(x))"
    assert repr(x / Leaf("y")) == "{}(Leaf(x), Leaf(y))".format(np.true_divide.__name__)
    assert repr(x % Leaf("y")) == "remainder(Leaf(x), Leaf(y))"
    assert repr(x + 1).startswith("add(Leaf(x), <tavrik.interface.ConstantFactor object at 0x")


def test_operators_that_do_not_exist_raise_type_error(x):
    for bad in (
        lambda: True & x,
        lambda: 1 | x,
        lambda: 0 ^ x,
        lambda: divmod(x, 2),
        lambda: round(x),
        lambda: int(x),
        lambda: float(x),
        lambda: pow(x, 2, 3),
        lambda: x @ x,
        lambda: x << 1,
    ):
        with pytest.raises(TypeError):
            bad()


def test_in_place_operators_rebind_and_leave_the_node_alone(x):
    f = x + 1
    g = f
    f += 1
    assert f is not g and f._arg1 is g
    assert g.expr == (np.add, (x, 1.0))


def test_truth_testing_is_refused(x):
    f, g = x > 0, x < 1
    cases = [
        lambda: bool(f),
        lambda: not f,
        lambda: f and g,
        lambda: f or g,
        lambda: 0 < x < 1,
        lambda: max(f, g),
        lambda: sorted([f, g]),
    ]
    for case in cases:
        with pytest.raises(TavrikUserException) as info:
            case()
        assert str(info.value) == "please use IF instead"
    with pytest.raises(TavrikUserException):
        if f:
            pass


def test_equality_is_identity_and_nodes_hash_by_identity(x):
    f, g = x + 1, x + 1
    assert f == f and not (f == g) and not (f == 1)
    assert isinstance(f != f, BinaryCombinedFactor)
    assert {f: 1, g: 2}[g] == 2


# ---------------------------------------------------------------- protocol of the base classes


def test_abstract_factor_and_leaf_factor_objects():
    a = AbstractFactor()
    for prop in ("expr", "dependencies", "shift"):
        with pytest.raises(NotImplementedError) as info:
            getattr(a, prop)
        assert info.value.args == ()
    leaf = LeafFactor()
    assert leaf.expr is leaf and leaf.dependencies == [leaf] and leaf.shift == 0
    assert leaf.dependencies is not leaf.dependencies
    with pytest.raises(NotImplementedError):
        hash(leaf)
    with pytest.raises(NotImplementedError):
        {leaf}


def test_properties_are_read_only(x):
    for node in (x + 1, ConstantFactor(1), -x, ShiftedFactor(x, 1), CombinedFactor(np.add, x, 1), LeafFactor()):
        for prop in ("expr", "dependencies", "shift"):
            with pytest.raises(AttributeError):
                setattr(node, prop, 0)


# ---------------------------------------------------------------- constants


@pytest.mark.parametrize(
    "value,expected",
    [
        (3, 3.0),
        (True, 1.0),
        (" 2.5 ", 2.5),
        ("inf", float("inf")),
        (np.int64(7), 7.0),
        (np.float32(0.5), 0.5),
        (-0.0, -0.0),
    ],
)
def test_constant_conversion(value, expected):
    c = ConstantFactor(value)
    assert type(c.expr) is float and c.expr == expected
    assert c.shift == 0 and c.dependencies == [] and c.dependencies is not c.dependencies
    assert ConstantFactor(value=value)._value == expected


def test_constant_nan_string():
    assert np.isnan(ConstantFactor("nan").expr)


@pytest.mark.parametrize("value,text", [("abc", "invalid constant value abc"), ("", "invalid constant value ")])
def test_constant_refuses_unparsable_strings(value, text):
    with pytest.raises(ValueError) as info:
        ConstantFactor(value)
    assert str(info.value) == text
    # raised while the float conversion's error was handled: that error is its context
    assert isinstance(info.value.__context__, ValueError)
    assert info.value.__cause__ is None and not info.value.__suppress_context__


@pytest.mark.parametrize("value", [None, [1.0], 1j, Leaf("x")])
def test_constant_lets_float_type_errors_through(value):
    with pytest.raises(TypeError) as info:
        ConstantFactor(value)
    assert "invalid constant value" not in str(info.value)


def test_constant_value_error_inside_an_except_block_keeps_its_own_context():
    try:
        raise KeyError("outer")
    except KeyError:
        with pytest.raises(ValueError) as info:
            ConstantFactor("abc")
    assert "could not convert" in str(info.value.__context__)


def test_operator_with_an_unconvertible_operand_fails_at_the_operator(x):
    with pytest.raises(ValueError, match="invalid constant value abc"):
        x + "abc"
    with pytest.raises(TypeError):
        x * None
    assert (x + "2").expr == (np.add, (x, 2.0))


def test_array_constants_are_held_but_refused_at_evaluation(x, series):
    arr = np.array([1.0, 2.0, 3.0])
    c = ConstantFactor(arr)
    assert c._value is arr
    s = pd.Series([1.0, 2.0], index=["a", "b"])
    assert isinstance(ConstantFactor(s)._value, np.ndarray) and ConstantFactor(s)._value.ndim == 1
    df = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]})
    np.testing.assert_array_equal(ConstantFactor(df)._value, df.values)
    assert ConstantFactor(df)._value.ndim == 2
    # The array is still reachable through expr (a later change shows), but as the
    # argument of a kernel that refuses to evaluate it.
    kernel, (held,) = c.expr
    assert held is arr
    for formula in (c, x + arr, x + s, Lag(x, 1) * c, CombinedFactor(np.where, x > 0, df, x)):
        with pytest.raises(TavrikUserException, match=r"constant array of shape"):
            evaluate(formula.expr, series)


# ---------------------------------------------------------------- unary, shifted, binary nodes


def test_unary_node_with_plain_arguments():
    def k(s, a, b):
        return s * a + b

    f = Leaf("x", 2)
    node = UnaryCombinedFactor(k, f, 5, 2.5)
    assert node._args == (5, 2.5)
    assert node.expr == (k, (f, 5, 2.5))
    assert repr(node) == "k(Leaf(x))"
    assert node.shift == 2 and node.dependencies == [f]
    assert UnaryCombinedFactor(func=np.log, factor=f).expr == (np.log, (f,))


@pytest.mark.parametrize(
    "s1,s2,wrap1,wrap2,shift",
    [
        (0, 0, None, None, 0),
        (2, 2, None, None, 2),
        (0, 3, 3, None, 3),
        (3, 0, None, 3, 3),
        (1, 4, 3, None, 4),
    ],
)
def test_shift_alignment(s1, s2, wrap1, wrap2, shift):
    f, g = Leaf("f", s1), Leaf("g", s2)

    def check(arg, original, wrap):
        if wrap is None:
            assert arg is original
        else:
            assert type(arg) is ShiftedFactor and arg._factor is original and arg._n == wrap
            assert arg.shift == shift

    for node in (BinaryCombinedFactor(np.subtract, f, g), CombinedFactor(np.subtract, f, g)):
        assert node.shift == shift
        a1, a2 = (node._arg1, node._arg2) if isinstance(node, BinaryCombinedFactor) else node._args
        check(a1, f, wrap1)
        check(a2, g, wrap2)
        assert node.dependencies == [f, g]
    # the binary and the n-ary node agree on expr
    assert BinaryCombinedFactor(np.subtract, f, g).expr == CombinedFactor(np.subtract, f, g).expr


def test_plain_operands_are_never_wrapped_but_explicit_constants_are():
    g = Leaf("g", 2)
    assert type((g - 1)._arg2) is ConstantFactor and (g - 1).shift == 2
    assert type((1 - g)._arg1) is ConstantFactor
    node = g - ConstantFactor(1)
    assert type(node._arg2) is ShiftedFactor and node._arg2._n == 2
    assert node.dependencies == [g]


def test_binary_repr_shows_wrappers():
    f, g = Leaf("f"), Leaf("g", 1)
    assert repr(f - g) == "subtract(shift(Leaf(f), 1), Leaf(g))"
    nested = ShiftedFactor(ShiftedFactor(f, 2), 1)
    assert repr(nested) == "shift(shift(Leaf(f), 2), 1)" and nested.shift == 3


def test_dependencies_keep_duplicates_and_order(x):
    y = Leaf("y")
    f = (x + y) * (y - Lag(x, 1))
    assert f.dependencies == [x, y, y, x]
    assert (x + x).dependencies == [x, x]
    assert f.dependencies is not f.dependencies


@pytest.mark.parametrize(
    "make,n,expected",
    [
        (lambda: pd.Series([1.0, 2.0, 3.0]), 1, [2.0, 3.0]),
        (lambda: np.array([1.0, 2.0, 3.0]), 0, [1.0, 2.0, 3.0]),
        (lambda: np.array([1.0, 2.0, 3.0]), 3, []),
        (lambda: np.array([1.0, 2.0, 3.0]), 5, []),
        (lambda: [1.0, 2.0, 3.0], 2, [3.0]),
    ],
)
def test_shift_kernel_drops_leading_values(make, n, expected):
    out = ShiftedFactor._shift(series=make(), n=n)
    np.testing.assert_array_equal(out, expected)
    if isinstance(make(), pd.Series):
        assert type(out) is np.ndarray


def test_shift_kernel_returns_views_and_passes_numbers_through():
    a = np.arange(5.0)
    assert ShiftedFactor._shift(a, 2).base is a
    for number in (2.0, 3, np.float64(1.5), np.int32(4)):
        assert ShiftedFactor._shift(number, 2) is number


def test_shifted_node_expr(x):
    node = ShiftedFactor(x, 2)
    assert node.expr == (ShiftedFactor._shift, (x, 2)) and node.dependencies == [x]


def test_combined_node_with_plain_operands():
    f, g = Leaf("f"), Leaf("g", 3)
    node = CombinedFactor(np.where, f, g, 2.5, 5)
    assert node.shift == 3 and type(node._args) is list
    assert [type(a) for a in node._args] == [ShiftedFactor, Leaf, ConstantFactor, ConstantFactor]
    assert node.expr == (np.where, ((ShiftedFactor._shift, (f, 3)), g, 2.5, 5.0))
    assert type(node.expr[1][3]) is float
    assert repr(node).startswith("where(shift(Leaf(f), 3), Leaf(g), <tavrik.interface.ConstantFactor")
    assert node.dependencies == [f, g]


def test_construction_failures(x):
    with pytest.raises(AssertionError) as info:
        UnaryCombinedFactor(np.log, 1.0)
    assert info.value.args == ("factor expected",)
    for build in (
        lambda: ShiftedFactor(1.0, 2),
        lambda: BinaryCombinedFactor(np.add, 1, 2),
        lambda: CombinedFactor(np.add, 1, 2),
        lambda: CombinedFactor(np.add),
        lambda: CombinedFactor(func=np.add),
    ):
        with pytest.raises(AssertionError) as info:
            build()
        assert info.value.args == ()
    with pytest.raises(ValueError, match="invalid constant value abc"):
        CombinedFactor(np.add, x, "abc")
    for build in (
        lambda: BinaryCombinedFactor(np.add, x),
        lambda: ShiftedFactor(x),
        lambda: CombinedFactor(),
        lambda: UnaryCombinedFactor(np.log),
    ):
        with pytest.raises(TypeError):
            build()


def test_kernel_without_a_name_builds_but_does_not_print(x, series):
    k = functools.partial(np.add, 1.0)
    for node in (UnaryCombinedFactor(k, x), CombinedFactor(np.add, x, 1)):
        node.expr  # fine
    node = UnaryCombinedFactor(k, x)
    np.testing.assert_array_equal(evaluate(node.expr, series), series["x"] + 1.0)
    for node in (UnaryCombinedFactor(k, x), BinaryCombinedFactor(k, x, x), CombinedFactor(k, x)):
        with pytest.raises(AttributeError):
            repr(node)


def test_assertions_follow_the_interpreters_optimize_flag():
    code = textwrap.dedent("""
        import numpy as np
        from tavrik.interface import UnaryCombinedFactor, ShiftedFactor, BinaryCombinedFactor, CombinedFactor
        u = UnaryCombinedFactor(np.log, 1.0)
        s = ShiftedFactor(1.0, 2)
        for node in (u, s):
            try:
                node.shift
            except AttributeError:
                pass
            else:
                raise SystemExit("no AttributeError")
        try:
            BinaryCombinedFactor(np.add, 1, 2)
        except AttributeError:
            pass
        try:
            CombinedFactor(np.add, 1)
        except ValueError as e:
            assert "empty" in str(e), e
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True)
    assert out.stdout.strip() == "ok", out.stderr


# ---------------------------------------------------------------- evaluation of built trees


def test_formulas_evaluate_to_numpys_numbers(x, series):
    y = Leaf("y")
    xs, ys = series["x"], series["y"]
    cases = [
        (x - Lag(x, 1), np.diff(xs)),
        ((x - Lag(x, 1)) / Lag(x, 1), np.diff(xs) / xs[:-1]),
        (2 - x, 2.0 - xs),
        (2 / x, 2.0 / xs),
        (x**2 % 3, np.mod(xs**2, 3)),
        ((x > y) & (x < 4), np.logical_and(xs > ys, xs < 4)),
        (~(x > 2) ^ (y > 2), np.logical_xor(~(xs > 2), ys > 2)),
        (CombinedFactor(np.where, x > Lag(x, 1), x, 0), np.where(xs[1:] > xs[:-1], xs[1:], 0.0)),
    ]
    for formula, expected in cases:
        np.testing.assert_array_equal(evaluate(formula.expr, series), expected)


def test_explicit_constant_next_to_a_shifted_operand_evaluates(x, series):
    xs = series["x"]
    formula = Lag(x, 2) + ConstantFactor(2)
    assert type(formula._arg2) is ShiftedFactor  # wrapped like any shift-0 factor
    np.testing.assert_array_equal(evaluate(formula.expr, series), xs[:-2] + 2.0)
    combined = CombinedFactor(np.where, Lag(x, 1) > 2, ConstantFactor(1), x)
    np.testing.assert_array_equal(evaluate(combined.expr, series), np.where(xs[:-1] > 2, 1.0, xs[1:]))


# ---------------------------------------------------------------- Python subclasses


def test_python_subclasses_without_base_constructors_work_in_formulas(x, series):
    class Clip(CombinedFactor):  # sets the combined node's state itself
        def __init__(self, factor, lo, hi):
            self._func = np.clip
            self._args = [factor, ConstantFactor(lo), ConstantFactor(hi)]
            self._shift = factor.shift

    class Doubled(UnaryCombinedFactor):
        def __init__(self, factor):
            self._factor = factor

        @property
        def expr(self):
            return (np.multiply, (self._factor.expr, 2.0))

    clip = Clip(Lag(x, 1), 2, 4)
    assert clip.shift == 1 and clip.dependencies == [x]
    assert repr(clip).startswith("clip(Lag(Leaf(x), 1), <tavrik.interface.ConstantFactor")
    formula = Doubled(clip) - x
    assert formula.shift == 1 and type(formula._arg2) is ShiftedFactor
    xs = series["x"]
    np.testing.assert_array_equal(evaluate(formula.expr, series), 2.0 * np.clip(xs[:-1], 2, 4) - xs[1:])


def test_user_leaf_subclass_overriding_execute():
    class Cached(UserDefinedLeafFactor):
        def __init__(self, table):
            self._name, self._table = "cached", table

        def execute(self, order_book_ids, start_date, end_date):
            return self._table[order_book_ids]

        def __hash__(self):
            return id(self)

    t = pd.DataFrame({"A": [1.0], "B": [2.0]}, index=pd.to_datetime(["2024-01-02"]))
    leaf = Cached(t)
    f = leaf * 2 + 1
    assert f.dependencies == [leaf] and repr(leaf) == "UFactor(cached)"
    assert leaf.name == "cached" and leaf.expr is leaf and leaf.shift == 0
    assert list(leaf.execute(["B"], None, None).columns) == ["B"]


# ---------------------------------------------------------------- user-defined leaves

DATES = ["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"]
IDS = ["000001.XSHE", "600000.XSHG"]


@pytest.fixture
def stub_korvane(monkeypatch):
    calls = []

    def get_trading_dates(start_date, end_date):
        calls.append((start_date, end_date))
        return [d for d in stub.calendar]

    stub = types.SimpleNamespace(get_trading_dates=get_trading_dates, calendar=DATES, calls=calls)
    monkeypatch.setattr(I, "korvane", stub)
    return stub


def frame(index, columns=IDS):
    return pd.DataFrame(np.ones((len(index), len(columns))), index=index, columns=columns)


def turnover(order_book_ids, start_date, end_date):
    return turnover.result


def test_user_leaf_members():
    leaf = UserDefinedLeafFactor("turnover_rate_weekly", turnover)
    assert leaf.name == "turnover_rate_weekly" and leaf._func is turnover
    assert leaf._func_name == "turnover"
    assert repr(leaf) == "UFactor(turnover_rate_weekly)" and repr(UserDefinedLeafFactor(5, turnover)) == "UFactor(5)"
    other = UserDefinedLeafFactor(name="again", func=turnover)
    assert hash(leaf) == hash(other) == hash(id(turnover))
    assert not (leaf == other) and len({leaf: 1, other: 2}) == 2
    assert leaf.expr is leaf and leaf.dependencies == [leaf] and leaf.shift == 0
    with pytest.raises(AttributeError):
        UserDefinedLeafFactor("p", functools.partial(turnover, 1))
    with pytest.raises(AttributeError):
        leaf.name = "x"


STAMPS = pd.to_datetime(DATES)
MISMATCH = (
    "function turnover's returned value index mismatch, expect trading dates from 2024-01-02 to 2024-01-05 00:00:00."
)
BAD_TABLES = [
    (None, "function turnover's returned value expect a pandas.DataFrame object, but got <class 'NoneType'>.", False),
    (
        pd.Series([1.0]),
        "function turnover's returned value expect a pandas.DataFrame object, but got {}.".format(pd.Series),
        False,
    ),
    (pd.DataFrame(index=["a"]), "function turnover returned an unexpect empty DataFrame.", False),
    (pd.DataFrame(index=STAMPS), "function turnover returned an unexpect empty DataFrame.", False),
    (frame(DATES), "function turnover's returned value index should be pandas.DatetimeIndex.", False),
    (frame(STAMPS[:-1]), MISMATCH, True),
    (frame(STAMPS.insert(1, STAMPS[1])), MISMATCH, True),
    (frame(STAMPS[::-1]), MISMATCH, True),
    (frame(STAMPS + pd.Timedelta(hours=15)), MISMATCH, True),
    (
        frame(STAMPS, IDS + ["000002.XSHE"]),
        "function turnover's returned value columns mismatch, expect order_book_ids as columns.",
        True,
    ),
    (
        frame(STAMPS, IDS[:1]),
        "function turnover's returned value columns mismatch, expect order_book_ids as columns.",
        True,
    ),
]


@pytest.mark.parametrize("result,message,asks_calendar", BAD_TABLES)
def test_execute_checks_in_order(stub_korvane, result, message, asks_calendar):
    turnover.result = result
    leaf = UserDefinedLeafFactor("t", turnover)
    with pytest.raises(InvalidUserFactor) as info:
        leaf.execute(IDS, "2024-01-02", pd.Timestamp("2024-01-05"))
    assert str(info.value) == message
    assert stub_korvane.calls == ([("2024-01-02", pd.Timestamp("2024-01-05"))] if asks_calendar else [])


def test_execute_returns_the_functions_table(stub_korvane):
    seen = []

    def data(order_book_ids, start_date, end_date):
        seen.append((order_book_ids, start_date, end_date))
        return result

    result = frame(STAMPS, IDS[::-1]).astype(int)
    result.iloc[0, 0] = -1
    leaf = UserDefinedLeafFactor("t", data)
    assert leaf.execute(order_book_ids=IDS, start_date="a", end_date="b") is result
    assert leaf.execute(IDS, "a", "b") is result
    assert seen == [(IDS, "a", "b")] * 2 and stub_korvane.calls == [("a", "b")] * 2


def test_execute_with_an_empty_calendar(stub_korvane):
    stub_korvane.calendar = []
    turnover.result = frame(STAMPS)
    with pytest.raises(InvalidUserFactor, match="index mismatch"):
        UserDefinedLeafFactor("t", turnover).execute(IDS, "s", "e")


def test_execute_lets_the_functions_and_the_calendars_errors_through(stub_korvane, monkeypatch):
    def broken(*args):
        raise KeyError("boom")

    with pytest.raises(KeyError):
        UserDefinedLeafFactor("t", broken).execute(IDS, "s", "e")
    monkeypatch.setattr(stub_korvane, "get_trading_dates", broken)
    turnover.result = frame(STAMPS)
    with pytest.raises(KeyError):
        UserDefinedLeafFactor("t", turnover).execute(IDS, "s", "e")
