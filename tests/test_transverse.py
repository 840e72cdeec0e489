"""Cross-sectional node classes and operators of tavrik.transverse."""

import functools
import importlib.machinery

import numpy as np
import pandas as pd
import pytest

import slow.transverse
import tavrik
import tavrik.transverse as T
from tavrik.exception import TavrikUserException
from tavrik.interface import AbstractFactor, BinaryCombinedFactor
from tavrik.leaf import Factor
from tavrik.transverse import (
    BOTTOM,
    CS_FILLNA,
    CS_REGRESSION_RESIDUAL,
    CS_ZSCORE,
    DEMEAN,
    INDUSTRY_NEUTRALIZE,
    QUANTILE,
    RANK,
    SCALE,
    TOP,
    CombinedTransverseFactor,
    TransverseFactor,
    UnaryTransverseFactor,
)

nan = np.nan
close, open_ = Factor("close"), Factor("open")

OPERATORS = [
    "RANK",
    "SCALE",
    "DEMEAN",
    "CS_ZSCORE",
    "QUANTILE",
    "TOP",
    "BOTTOM",
    "INDUSTRY_NEUTRALIZE",
    "CS_REGRESSION_RESIDUAL",
    "CS_FILLNA",
]


class Shifted(AbstractFactor):
    """An operand with a chosen shift; never calls a base constructor."""

    def __init__(self, name, shift):
        self.name, self._s = name, shift

    @property
    def shift(self):
        return self._s

    def __repr__(self):
        return self.name


def cummin(df, **kwargs):
    return df.cummin(axis=1, **kwargs)


@pytest.fixture
def table():
    return pd.DataFrame(
        [[3.0, 1.0, 2.0, nan], [1.0, 1.5, 4.0, 2.0], [5.0, nan, 0.5, -1.0]],
        index=pd.date_range("2023-01-02", periods=3),
        columns=["000001.XSHE", "000002.XSHE", "600000.XSHG", "600519.XSHG"],
    )


# ---------------------------------------------------------------- module and classes


def test_module_surface():
    assert T.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert T.__all__ == OPERATORS
    namespace = {}
    exec("from tavrik.transverse import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(OPERATORS)
    assert not hasattr(T, "korvane")  # imported by the industry kernels only
    assert T.AbstractFactor is AbstractFactor and T.partial is functools.partial
    assert all(getattr(tavrik, name) is getattr(T, name) for name in OPERATORS)
    assert TransverseFactor.__bases__ == (AbstractFactor,)
    assert UnaryTransverseFactor.__bases__ == (TransverseFactor,)
    assert CombinedTransverseFactor.__bases__ == (TransverseFactor,)
    members = lambda cls: [
        k for k in vars(cls) if k not in ("__module__", "__qualname__", "__doc__", "__dict__", "__weakref__")
    ]
    assert members(TransverseFactor) == ["__hash__", "execute", "sub_factors", "expr", "dependencies"]
    assert members(UnaryTransverseFactor) == ["__init__", "__repr__", "execute", "sub_factors", "shift"]
    assert members(CombinedTransverseFactor) == ["__init__", "shift", "sub_factors", "execute", "__repr__"]


def test_unary_node_stores_and_forwards_its_arguments(table):
    calls = []

    def f(*args, **kwargs):
        calls.append((args, dict(kwargs)))
        kwargs["axis"] = "changed"  # must not reach the node's own dict
        return "result"

    node = UnaryTransverseFactor(f, close, 3, axis=1)
    assert node._func is f and node._factor is close
    assert node._args == (3,) and node._kwargs == {"axis": 1}
    assert node.execute(table) == "result" and node.execute(table) == "result"
    assert calls[1][0][0] is table and calls[1][0][1:] == (3,) and calls[1][1] == {"axis": 1}
    assert node._kwargs == {"axis": 1}
    assert repr(node) == "Transverse(f, Factor('close'))"
    assert repr(UnaryTransverseFactor(cummin, close)) == "Transverse(cummin, Factor('close'))"
    by_keyword = UnaryTransverseFactor(func=f, factor=close)
    assert by_keyword._args == () and by_keyword._kwargs == {}
    assert node.sub_factors == [close] and node.sub_factors is not node.sub_factors


def test_combined_node(table):
    a, b = Shifted("a", 0), Shifted("b", 4)
    seen = []
    node = CombinedTransverseFactor(lambda *t: seen.append(t) or "out", a, b)
    assert node.shift == 4 and node._shift == 4
    assert node.sub_factors == (a, b) and node.sub_factors is node.sub_factors
    other = table * 2
    assert node.execute(table, other) == "out" and seen == [(table, other)]
    assert repr(CombinedTransverseFactor(cummin, close, open_)).endswith("(Factor('close'), Factor('open')))")
    assert repr(CombinedTransverseFactor(cummin, close)) == ("Transverse(%s, (Factor('close'),))" % cummin)
    with pytest.raises(ValueError):
        CombinedTransverseFactor(cummin)
    with pytest.raises(AttributeError):
        CombinedTransverseFactor(cummin, close, 1.0)  # every operand's shift is read
    with pytest.raises(TypeError):
        CombinedTransverseFactor(cummin, close, axis=1)


def test_terminal_node_protocol():
    for node in (RANK(close), CombinedTransverseFactor(cummin, close, open_)):
        assert node.expr is node and node.dependencies == [node]
        assert node.dependencies is not node.dependencies
        assert isinstance(node, TransverseFactor) and hash(node) == id(node)
    a, b = UnaryTransverseFactor(cummin, close), UnaryTransverseFactor(cummin, close)
    assert isinstance(a != a, BinaryCombinedFactor)  # != builds a node, == is identity
    assert a == a and not (a == b) and len({a, b}) == 2
    parent = RANK(close) + 1
    assert isinstance(parent, BinaryCombinedFactor) and len(parent.dependencies) == 1
    assert isinstance(parent.dependencies[0], UnaryTransverseFactor)
    with pytest.raises(TavrikUserException):
        bool(RANK(close))


def test_shift_follows_the_operand():
    assert RANK(Shifted("x", 7)).shift == 7
    node = UnaryTransverseFactor(cummin, "not a factor")  # nothing checked until read
    with pytest.raises(AttributeError):
        node.shift
    with pytest.raises(AttributeError):
        repr(UnaryTransverseFactor(functools.partial(cummin), close))


def test_abstract_members_and_subclasses():
    class Bare(TransverseFactor):
        pass

    bare = Bare()
    for read in (lambda: bare.shift, lambda: bare.sub_factors, lambda: bare.execute(1)):
        with pytest.raises(NotImplementedError) as info:
            read()
        assert str(info.value) == ""

    class Twice(UnaryTransverseFactor):
        """A researcher's node: skips the base constructor, overrides execute."""

        def __init__(self, factor):
            self._factor = factor

        def execute(self, df):
            return df * 2

    node = Twice(close)
    assert node.shift == 0 and node.sub_factors == [close] and node.expr is node
    assert node.execute(pd.DataFrame([[1.0]])).iloc[0, 0] == 2.0


# ---------------------------------------------------------------- operators


@pytest.mark.parametrize(
    "node, kernel, kwargs",
    [
        (lambda: RANK(close), "rank", {"method": "average", "ascending": True}),
        (lambda: RANK(close, "min", False), "rank", {"method": "min", "ascending": False}),
        (lambda: SCALE(close), "scale", {"to": 1}),
        (lambda: SCALE(close, to=0.5), "scale", {"to": 0.5}),
        (lambda: DEMEAN(close), "demean", {}),
        (lambda: CS_ZSCORE(close), "zscore", {}),
        (lambda: QUANTILE(close), "quantile", {"bins": 5, "ascending": True}),
        (lambda: QUANTILE(close, 10, False), "quantile", {"bins": 10, "ascending": False}),
        (lambda: QUANTILE(close, ascending=0), "quantile", {"bins": 5, "ascending": 0}),
        (lambda: TOP(close), "top", {"threshold": 50, "pct": False}),
        (lambda: TOP(close, 10, True), "top", {"threshold": 10, "pct": True}),
        (lambda: BOTTOM(close, threshold=-3), "bottom", {"threshold": -3, "pct": False}),
    ],
)
def test_operators_build_nodes(node, kernel, kwargs, table):
    n = node()
    assert type(n) is UnaryTransverseFactor
    assert n._func is getattr(T, kernel) and n._factor is close
    assert n._args == () and n._kwargs == kwargs
    assert type(n._kwargs["to"]) is type(kwargs["to"]) if "to" in kwargs else True
    assert repr(n) == "Transverse(%s, Factor('close'))" % kernel
    pd.testing.assert_frame_equal(n.execute(table), getattr(T, kernel)(table, **kwargs))


def test_node_execute_matches_pandas(table):
    pd.testing.assert_frame_equal(RANK(close, "min", False).execute(table), slow.transverse.rank(table, "min", False))
    pd.testing.assert_frame_equal(TOP(close, 2).execute(table), slow.transverse.top(table, 2))


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: RANK(close, "mean"), ValueError, "invalid method value(mean), valid: first, min, max, average, dense"),
        (lambda: RANK(close, "MIN"), ValueError, "invalid method value(MIN)"),
        (lambda: RANK(close, None, 1), ValueError, "invalid method value(None)"),  # method first
        (lambda: RANK(close, "min", 1), ValueError, "invalid ascending value(1), should be True/False"),
        (lambda: RANK(close, ascending=0), ValueError, "invalid ascending value(0)"),
        (lambda: RANK(close, ascending=None), ValueError, "invalid ascending value(None)"),
        (lambda: RANK(close, ascending=np.True_), ValueError, "invalid ascending value(True)"),
        (lambda: SCALE(close, to=0), ValueError, "scale target should be greater than 0"),
        (lambda: SCALE(close, -1), ValueError, "scale target should be greater than 0"),
        (lambda: SCALE(close, "2"), TypeError, ""),
        (lambda: SCALE(close, open_), TavrikUserException, "please use IF instead"),
        (lambda: QUANTILE(close, bins=0), ValueError, "bins should be greater than 0, got 0"),
        (lambda: QUANTILE(close, bins=-1), ValueError, "bins should be greater than 0, got -1"),
        (lambda: QUANTILE(close, None), TypeError, ""),
        (lambda: CS_REGRESSION_RESIDUAL(close), ValueError, "CS_REGRESSION: at least one X required"),
        (lambda: CS_REGRESSION_RESIDUAL(Y=close), ValueError, "CS_REGRESSION: at least one X required"),
        (lambda: CS_FILLNA(close, "wind"), AssertionError, ""),
    ],
)
def test_operator_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert text in str(info.value)
    if error is AssertionError:
        assert str(info.value) == ""


def test_quantile_with_fractional_bins_fails_when_evaluated(table):
    node = QUANTILE(close, 2.5)
    with pytest.raises(TypeError):
        node.execute(table)


def test_industry_operators(capsys, monkeypatch, table):
    line = ">>> industry nuetralize with source = citics 2019\n"
    node = INDUSTRY_NEUTRALIZE(close)
    assert capsys.readouterr().out == line
    assert node._func is T.industry_neutralize and node._args == ("citics_2019",) and node._kwargs == {}
    sws = INDUSTRY_NEUTRALIZE(close, "sws")
    assert capsys.readouterr().out == line and sws._args == ("sws",)
    with pytest.raises(AssertionError):
        INDUSTRY_NEUTRALIZE(close, "wind")
    assert capsys.readouterr().out == line

    filler = CS_FILLNA(close, "jy")
    assert capsys.readouterr().out == ""
    assert (
        filler._func is T.fillna and filler._args == ("jy",) and repr(filler) == "Transverse(fillna, Factor('close'))"
    )

    calls = []

    class Client:
        def get_instrument_industry(self, ids, source, date):
            calls.append((source, date))
            return pd.DataFrame(
                {"first_industry_name": ["A", "A", "B", "B"]}, index=pd.Index(ids[::-1], name="order_book_id")
            )

    monkeypatch.setattr(T, "korvane", Client(), raising=False)
    out = filler.execute(table)
    assert calls == [("jy", table.index[-1])]
    pd.testing.assert_frame_equal(out, T.fillna(table, "jy"))
    # 600519 and 600000 are industry A (the answer is reversed), the other two B.
    assert out.iloc[0, 3] == 2.0 and out.iloc[2, 1] == 5.0
    pd.testing.assert_frame_equal(sws.execute(table), T.industry_neutralize(table, "sws"))


def test_regression_operator(table):
    x2 = Shifted("x2", 3)
    node = CS_REGRESSION_RESIDUAL(close, open_, x2)
    assert type(node) is CombinedTransverseFactor
    assert node.sub_factors == (close, open_, x2) and node.shift == 3
    assert isinstance(node._func, functools.partial)
    assert node._func.func is T.regression and node._func.keywords == {"add_const": True}
    assert "regression" in repr(node) and "add_const=True" in repr(node)
    assert repr(node).endswith("(Factor('close'), Factor('open'), x2))")
    assert CS_REGRESSION_RESIDUAL(close, open_, x2, add_const=False)._func.keywords == {"add_const": False}
    with pytest.raises(AttributeError):
        CS_REGRESSION_RESIDUAL(close, open_, False)  # a third operand, not add_const
    x = table.iloc[:, ::-1].to_numpy() * 0.5 + 1.0
    xt = pd.DataFrame(x, index=table.index, columns=table.columns)
    pd.testing.assert_frame_equal(
        CS_REGRESSION_RESIDUAL(close, open_, add_const=False).execute(table, xt),
        T.regression(table, xt, add_const=False),
    )
