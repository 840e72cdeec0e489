"""TA-Lib operators: nodes, kernels, operators, the compatibility setting and its route."""

import re
import subprocess
import sys
import textwrap
import types
import warnings
from fractions import Fraction

import numpy as np
import pytest
import talib

import tavrik.tecnik as tecnik
from tavrik.interface import AbstractFactor, ShiftedFactor
from tavrik.leaf import Factor
from tavrik.tecnik import CombinedTALibFactor, TALibFactor, _wrap_tecnik_func_1, _wrap_tecnik_func_2

close = Factor("close")


class Shifted(AbstractFactor):
    """A leaf-like operand with a chosen shift and dependencies."""

    def __init__(self, name, shift):
        self.name, self._s, self.deps = name, shift, [name]

    expr = property(lambda self: ("expr", self.name))
    shift = property(lambda self: self._s)
    dependencies = property(lambda self: self.deps)

    def __repr__(self):
        return self.name


class Recorder:
    """Stands in for the `talib` module: records each call and answers with the real
    library's result (or a fixed reply)."""

    def __init__(self, reply=None):
        self.calls = []
        self.reply = reply

    def __getattr__(self, name):
        real = getattr(talib, name)

        def fn(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.reply if self.reply is not None else real(*args, **kwargs)

        fn.__name__ = fn.__qualname__ = name
        setattr(self, name, fn)  # one object per name, as a module has
        return fn


# ---------------------------------------------------------------------------------------
# Operators and their nodes
# ---------------------------------------------------------------------------------------

OPERATORS = [  # operator, aliases, library function, window-1 shortcut
    ("MA", ["SMA"], "SMA", False),
    ("EMA", [], "EMA", False),
    ("WMA", ["DECAY_LINEAR"], "WMA", False),
    ("STD", ["STDDEV"], "STDDEV", False),
    ("VAR", [], "VAR", False),
    ("SLOPE", [], "LINEARREG_SLOPE", False),
    ("SUM", [], "SUM", True),
    ("TS_MIN", ["LLV"], "MIN", True),
    ("TS_MAX", ["HHV"], "MAX", True),
]


@pytest.mark.parametrize("op, aliases, lib, shortcut", OPERATORS)
def test_operator_nodes(op, aliases, lib, shortcut):
    fn = getattr(tecnik, op)
    x = Shifted("x", 2)
    node = fn(x, 5)
    assert type(node) is TALibFactor
    assert node.shift == 6
    assert repr(node) == "%s(x)" % lib and repr(fn(x, 9)) == repr(node)
    shift_fn, ((kernel, (inner, window)), drop) = node.expr
    assert shift_fn is TALibFactor._shift and inner == ("expr", "x") and window == 5 and drop == 4
    assert kernel.__name__ == lib and kernel.__wrapped__ is getattr(talib, lib)
    assert node.dependencies is x.deps
    assert fn(factor=x, window=5).shift == 6
    for alias in aliases:
        assert getattr(tecnik, alias) is fn
    assert fn.__name__ == op
    with pytest.raises(TypeError):
        fn(x)
    if shortcut:
        for one in (1, 1.0, True):
            assert fn(x, one) is x
        assert fn(3, 1) == 3
        with pytest.raises(AssertionError):
            fn(3, 2)
    else:
        one = fn(x, 1)
        assert type(one) is TALibFactor and one.shift == 2 and one.expr[1][1] == 0
    assert "(talib.%s)" % lib in fn.__doc__ and "tavrik.tecnik.TALibFactor" in fn.__doc__


WHOLE = [5.0, np.float64(5.0), np.float32(5.0), Fraction(10, 2)]
NOT_WHOLE = [5.5, np.float64(4.999999), float("nan"), float("inf"), "5", None, [5]]


@pytest.mark.parametrize("window", WHOLE, ids=repr)
def test_an_integral_window_builds_as_its_integer(window):
    x = Shifted("x", 2)
    for fn in (tecnik.MA, tecnik.SUM, tecnik.TS_MAX):
        node = fn(x, window)
        assert type(node._window) is int and node._window == 5
        assert node.shift == 6 and node.expr[1][1] == 4 and node.expr[1][0][1][1] == 5
    k1, k2 = _wrap_tecnik_func_1(talib.SMA), _wrap_tecnik_func_2(talib.CORREL)
    assert TALibFactor(k1, x, window).shift == 6
    assert CombinedTALibFactor(k2, window, x, Shifted("y", 0)).shift == 6


@pytest.mark.parametrize("window", NOT_WHOLE, ids=repr)
def test_any_other_window_is_refused_when_built(window):
    # no evaluation could use it: its shift would not be whole
    x = Shifted("x", 2)
    for name in ("MA", "STDDEV", "SUM", "LLV"):
        fn = getattr(tecnik, name)
        with pytest.raises(
            TypeError, match=r"^%s: window should be an integer, got %s$" % (fn.__name__, re.escape(repr(window)))
        ):
            fn(x, window)
    with pytest.raises(TypeError, match="^TALibFactor: window should be an integer"):
        TALibFactor(_wrap_tecnik_func_1(talib.SMA), x, window)
    with pytest.raises(TypeError, match="^CombinedTALibFactor: window should be an integer"):
        CombinedTALibFactor(_wrap_tecnik_func_2(talib.CORREL), window, x, x)


def test_docs_and_all():
    assert tecnik.__all__ == [
        "tecnik_set_compatibility",
        "MA",
        "EMA",
        "WMA",
        "SMA",
        "STD",
        "STDDEV",
        "VAR",
        "DECAY_LINEAR",
        "SLOPE",
        "SUM",
        "TS_MIN",
        "TS_MAX",
        "HHV",
        "LLV",
    ]
    ns = {}
    exec("from tavrik.tecnik import *", ns)
    assert set(ns) - {"__builtins__"} == set(tecnik.__all__)
    assert "TS_MAX: 滑动最大值" in tecnik.TS_MIN.__doc__
    assert "TS_MIN: 滑动最小值" in tecnik.TS_MAX.__doc__
    assert tecnik.MA.__doc__.startswith("简单移动平均 (talib.SMA)")
    assert TALibFactor.__doc__.startswith("封装ta-lib函数的算子")
    assert CombinedTALibFactor.__doc__.startswith("组合ta-lib与多因子算子")
    assert tecnik.tecnik_set_compatibility.__doc__.startswith("设置兼容性")
    assert "v : {0, 1}, default 0" in tecnik.tecnik_set_compatibility.__doc__
    assert tecnik.tecnik_get_compatibility.__doc__.startswith("获取当天ta-lib的兼容行")
    import tavrik

    assert tavrik.MA is tecnik.MA and tavrik.HHV is tecnik.TS_MAX


def test_talib_factor_node():
    k = _wrap_tecnik_func_1(talib.SMA)
    x = Shifted("x", 2)
    node = TALibFactor(k, x, 5)
    assert list(vars(node)) == ["_func", "_factor", "_window"]
    assert node.expr == (TALibFactor._shift, ((k, (x.expr, 5)), 4)) and node.shift == 6
    assert TALibFactor(func=k, factor=x, window=1).shift == 2
    assert repr(TALibFactor(k, close, 3)) == "SMA(Factor('close'))"
    with pytest.raises(AssertionError) as e:
        TALibFactor(k, 3, 5)
    assert e.value.args == ()
    with pytest.raises(TypeError):
        TALibFactor(k, x)
    s = np.arange(5.0)
    view = TALibFactor._shift(s, 2)
    assert view.base is s and list(view) == [2.0, 3.0, 4.0]
    assert TALibFactor._shift(s, 0).shape == (5,)


def test_combined_talib_factor_node():
    k = _wrap_tecnik_func_2(talib.CORREL)
    a, b = Shifted("a", 0), Shifted("b", 2)
    node = CombinedTALibFactor(k, 5, a, b)
    assert list(vars(node)) == ["_func", "_factors", "_window", "_max_shift"]
    wrapped, second = node._factors
    assert type(wrapped) is ShiftedFactor and wrapped._factor is a and wrapped._n == 2
    assert second is b and node._max_shift == 2 and node.shift == 6
    assert node.expr == (CombinedTALibFactor._shift, ((k, (wrapped.expr, b.expr, 5)), 4))
    assert repr(node) == "CORREL(shift(a, 2), b)" and repr(CombinedTALibFactor(k, 9, a, b)) == repr(node)
    assert node.dependencies == ["a", "b"] and node.dependencies is not node.dependencies
    twice = CombinedTALibFactor(k, 3, a, a)
    assert twice._factors == [a, a] and twice.dependencies == ["a", "a"]
    assert CombinedTALibFactor(k, 1, b).shift == 2 and CombinedTALibFactor(k, 1, b).expr[1][1] == 0
    with pytest.raises(AssertionError):
        CombinedTALibFactor(k, 5, a, 3)
    with pytest.raises(ValueError):
        CombinedTALibFactor(k, 5)
    with pytest.raises(TypeError):
        CombinedTALibFactor(k)


# ---------------------------------------------------------------------------------------
# Kernels
# ---------------------------------------------------------------------------------------


def test_kernel_metadata():
    k1, k2 = _wrap_tecnik_func_1(talib.SMA), _wrap_tecnik_func_1(talib.SMA)
    assert k1 is not k2
    for attr in ("__name__", "__qualname__", "__doc__", "__module__"):
        assert getattr(k1, attr) == getattr(talib.SMA, attr)
    assert k1.__wrapped__ is talib.SMA
    k = _wrap_tecnik_func_2(talib.CORREL)
    assert k.__name__ == "CORREL" and k.__wrapped__ is talib.CORREL


def test_kernel_1_contract(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(tecnik, "talib", rec)
    k = _wrap_tecnik_func_1(rec.SMA)
    s = np.arange(8.0)
    out = k(s, 3)
    ((name, args, kwargs),) = rec.calls
    assert name == "SMA" and args[0] is s and args[1] == 3 and kwargs == {}
    np.testing.assert_array_equal(out, talib.SMA(s, 3))
    # integers, booleans and float32 are converted to float64 first
    for raw, expected in [
        (np.arange(4), [0.0, 1.0, 2.0, 3.0]),
        (np.array([True, False, True, True]), [1.0, 0.0, 1.0, 1.0]),
        (np.arange(4, dtype=np.float32), [0.0, 1.0, 2.0, 3.0]),
    ]:
        rec.calls.clear()
        k(s=raw, n=2)
        got = rec.calls[0][1][0]
        assert got.dtype == np.float64 and list(got) == expected
    # all NaN or empty: the converted input comes back, no library call
    rec.calls.clear()
    for raw in (np.full(4, np.nan), np.array([], dtype=np.int64), np.full(3, np.nan, np.float32)):
        back = k(raw, 3)
        assert back.dtype == np.float64 and len(back) == len(raw) and np.isnan(back).all()
    nan = np.full(4, np.nan)
    assert k(nan, 3) is nan
    assert rec.calls == []
    # a series shorter than the window is still handed to the library
    assert np.isnan(k(np.arange(2.0), 5)).all() and len(rec.calls) == 1
    with pytest.raises(TypeError):
        k(3.0, 5)
    with pytest.raises(TypeError):
        k(s)
    with pytest.raises(Exception, match="Bad Parameter"):
        _wrap_tecnik_func_1(talib.SUM)(s, 1)


def test_kernel_2_contract(monkeypatch):
    rec = Recorder(reply=np.zeros(6))
    k = _wrap_tecnik_func_2(rec.CORREL)
    a, b = np.arange(6), np.arange(6.0) ** 2
    k(a, b, 3)
    ((name, args, _),) = rec.calls
    assert args[0] is a and args[1] is b and args[2] == 3  # no conversion
    nan = np.full(6, np.nan)
    assert k(nan, b, 3) is nan and k(s1=b, s2=nan, n=3) is nan
    empty = np.array([])
    assert k(empty, b, 3) is empty
    assert len(rec.calls) == 1


def test_nan_inside_a_series_ends_only_its_windows(monkeypatch):
    """A NaN inside a series makes TA-Lib's running statistics NaN for good; the kernel
    computes each NaN-free stretch as its own series instead."""
    rng = np.random.default_rng(5)
    s = rng.normal(10, 2, 40)
    s[[0, 1, 12, 20, 21, 24, 39]] = np.nan  # leading, single, a pair, short stretch, last
    stretches = [(2, 12), (13, 20), (22, 24), (25, 39)]
    for lib in ["SMA", "WMA", "STDDEV", "VAR", "LINEARREG_SLOPE", "SUM", "MIN", "MAX"]:
        for n in (2, 3, 5):
            got = _wrap_tecnik_func_1(getattr(talib, lib))(s, n)
            expected = np.full(len(s), np.nan)
            for a, b in stretches:
                expected[a:b] = getattr(talib, lib)(s[a:b].copy(), n)
            np.testing.assert_array_equal(got, expected, err_msg="%s %d" % (lib, n))
    # EMA keeps the library's recurrence; no interior NaN: the library's own answer, as is
    np.testing.assert_array_equal(_wrap_tecnik_func_1(talib.EMA)(s, 3), talib.EMA(s, 3))
    clean = s[2:12]
    lead = np.concatenate([[np.nan, np.nan], clean])
    for lib in ["SMA", "SUM", "MAX"]:
        np.testing.assert_array_equal(_wrap_tecnik_func_1(getattr(talib, lib))(lead, 3), getattr(talib, lib)(lead, 3))
    # an infinity: the running sums would be NaN from the day it leaves the window on;
    # windows holding it are NaN and the statistic recovers after it (MIN and MAX compare
    # infinities correctly and keep the library's values)
    x = rng.normal(10, 2, 30)
    x[[10, 20]] = [-np.inf, np.inf]
    for lib in ["SMA", "SUM", "STDDEV", "LINEARREG_SLOPE"]:
        got = _wrap_tecnik_func_1(getattr(talib, lib))(x, 3)
        expected = np.full(len(x), np.nan)
        for a, b in [(0, 10), (11, 20), (21, 30)]:
            expected[a:b] = getattr(talib, lib)(x[a:b].copy(), 3)
        np.testing.assert_array_equal(got, expected, err_msg=lib)
        assert np.isfinite(got[-5:]).all() and not np.isfinite(getattr(talib, lib)(x, 3)[-5:]).any()
    for lib in ["MIN", "MAX"]:
        np.testing.assert_array_equal(_wrap_tecnik_func_1(getattr(talib, lib))(x, 3), getattr(talib, lib)(x, 3))
    # with a stand-in, the stretches long enough for the window reach the library
    rec = Recorder()
    monkeypatch.setattr(tecnik, "talib", rec)
    _wrap_tecnik_func_1(rec.SUM)(s, 3)
    assert [len(args[0]) for _, args, _ in rec.calls] == [10, 7, 14]
    # no stretch long enough: the library still judges the window
    rec.calls.clear()
    short = np.array([1.0, np.nan, 2.0, np.nan])
    assert np.isnan(_wrap_tecnik_func_1(rec.SUM)(short, 3)).all() and len(rec.calls) == 1
    with pytest.raises(Exception, match="Bad Parameter"):
        _wrap_tecnik_func_1(talib.SUM)(short, 0)


# ---------------------------------------------------------------------------------------
# Compatibility mode
# ---------------------------------------------------------------------------------------


def _library_honours_modes():
    before = talib.get_compatibility()
    try:
        talib.set_compatibility(1)
        return talib.get_compatibility() == 1
    finally:
        talib.set_compatibility(before)


def test_compatibility_changes_ema():
    s = np.random.default_rng(1).normal(10, 1, 30)
    ema = lambda: _wrap_tecnik_func_1(talib.EMA)(s, 5)
    assert not hasattr(tecnik, "_load_dll")  # the installed wrapper is new enough
    before = tecnik.tecnik_get_compatibility()
    try:
        if _library_honours_modes():
            assert tecnik.tecnik_set_compatibility(1) is None
            assert tecnik.tecnik_get_compatibility() == 1
            metastock = ema()
            assert tecnik.tecnik_set_compatibility() is None
            assert tecnik.tecnik_get_compatibility() == 0
            assert not np.allclose(metastock[4:], ema()[4:])
        else:
            # a ta-lib with one mode only: the request is reported, not silently dropped
            default = ema()
            with pytest.warns(UserWarning, match="ignores the compatibility mode 1; it stays 0"):
                assert tecnik.tecnik_set_compatibility(1) is None
            assert tecnik.tecnik_get_compatibility() == 0
            np.testing.assert_array_equal(ema(), default)
    finally:
        talib.set_compatibility(before)


def test_wrapper_route_looks_talib_up_at_call(monkeypatch):
    fake = types.SimpleNamespace(calls=[], mode=0)
    fake.set_compatibility = lambda v: fake.calls.append(("set", v)) or "ignored"
    fake.get_compatibility = lambda: fake.calls[-1][1] if fake.calls else 0
    monkeypatch.setattr(tecnik, "talib", fake)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert tecnik.tecnik_set_compatibility(v=1) is None
        assert tecnik.tecnik_get_compatibility() == 1
        assert tecnik.tecnik_set_compatibility() is None
        assert tecnik.tecnik_get_compatibility() == 0
    assert fake.calls == [("set", 1), ("set", 0)]


def _run(code, version):
    """Runs code in a fresh interpreter whose `talib` reports the given version."""
    prelude = textwrap.dedent(
        """
        import sys, types
        fake = types.ModuleType("talib")
        fake.__version__ = %r
        sys.modules["talib"] = fake
        import tavrik.tecnik as tecnik
    """
        % version
    )
    out = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


@pytest.mark.parametrize(
    "version, native",
    [
        ("0.4.10", True),
        ("0.4.18", True),
        ("0.4.0", True),
        ("0.4.9", False),
        ("0.4.19", False),
        ("0.5.0", False),
        ("0.4.2", False),
    ],
)
def test_route_chosen_by_version_string(version, native):
    assert _run("print(hasattr(tecnik, '_load_dll'))", version) == str(native)


NATIVE_ROUTE = """
import ctypes, ctypes.util, os, warnings
tried, found = [], {}
class Lib:
    def __init__(self, name): self.name = name; self.mode = []
    def TA_SetCompatibility(self, v): self.mode.append(v); return 99
    def TA_GetCompatibility(self): return 1
def load(name):
    tried.append(name)
    if name in found.values():
        return Lib(name)
    raise OSError(name)
ctypes.cdll.LoadLibrary = load
ctypes.util.find_library = lambda cand: tried.append(cand) or found.get(cand)
"""


def test_native_route_searches_path_in_order():
    out = _run(
        NATIVE_ROUTE
        + """
sys.platform = "linux"
os.environ["PATH"] = "/x:/y::/z"
found["/y/libta_lib"] = "libfound.so"
lib = tecnik._load_dll()
print(lib.name, tried)
tried.clear()
print(tecnik.tecnik_set_compatibility(1), tecnik.tecnik_get_compatibility(), tried[0])
found.clear(); tried.clear()
with warnings.catch_warnings(record=True) as w:
    warnings.simplefilter("always")
    print(tecnik.tecnik_set_compatibility(), tecnik.tecnik_get_compatibility())
print(tried)
print([(c.category.__name__, str(c.message)) for c in w])
""",
        "0.4.18",
    ).splitlines()
    assert out[0] == "libfound.so ['libta_lib.so', '/x/libta_lib', '/y/libta_lib', 'libfound.so']"
    assert out[1] == "None 1 libta_lib.so"
    assert out[2] == "None None"
    cands = ["libta_lib.so", "/x/libta_lib", "/y/libta_lib", "/libta_lib", "/z/libta_lib"]
    assert out[3] == repr(cands * 2)
    assert out[4] == repr([("UserWarning", "ta-lib library file not found at %PATH!")] * 2)


def test_native_route_platforms():
    out = _run(
        NATIVE_ROUTE
        + """
found["d"] = "libta_lib.dylib"
sys.platform = "darwin"
print(tecnik._load_dll().name)
sys.platform = "win32"
tried.clear()
with warnings.catch_warnings(record=True) as w:
    warnings.simplefilter("always")
    print(tecnik.tecnik_set_compatibility(1), tecnik.tecnik_get_compatibility(), tried)
print([str(c.message) for c in w])
""",
        "0.4.10",
    ).splitlines()
    assert out == [
        "libta_lib.dylib",
        "None None []",
        repr(["tecnik_set_compatibility: not implemented on this platform win32"] * 2),
    ]


# ---------------------------------------------------------------------------------------
# The extension facade
# ---------------------------------------------------------------------------------------


def test_extension_facade_is_the_home_modules():
    import tavrik.extension as ext
    import tavrik.interface
    import tavrik.rolling
    import tavrik.transverse
    import tavrik.utils

    homes = {
        "RollingWindowFactor": tavrik.rolling,
        "CombinedRollingWindowFactor": tavrik.rolling,
        "UnaryTransverseFactor": tavrik.transverse,
        "CombinedTransverseFactor": tavrik.transverse,
        "UserDefinedLeafFactor": tavrik.interface,
        "CombinedFactor": tavrik.interface,
        "TALibFactor": tecnik,
        "CombinedTALibFactor": tecnik,
        "rolling_window": tavrik.utils,
    }
    assert ext.__all__ == list(homes)
    for name, home in homes.items():
        assert getattr(ext, name) is getattr(home, name)
    ns = {}
    exec("from tavrik.extension import *", ns)
    assert set(ns) - {"__builtins__"} == set(homes)
    a = np.arange(5.0)
    assert ext.rolling_window(a, 5).tolist() == [a.tolist()]
    assert ext.rolling_window(a, 1).tolist() == [[v] for v in a]
