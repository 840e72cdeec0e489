"""The 101 formulaic alphas: the module frame, the trees the formulas build, and values of a
set of alphas on the sample market against a pandas implementation of their formulas."""

import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import talib

import korvane
import slow.rolling
import slow.tecnik
import tavrik
import tavrik.mirello as mirello
from tavrik import Fundamentals, Pricing
from tavrik.engine_v2 import execute_factor

# alpha number -> (shift, class of the outermost node)
_TABLE = """
001 24 B  002 7 B  003 9 B  004 8 B  005 9 B  006 9 B  007 66 C  008 15 B  009 5 C  010 4 T
011 3 B  012 1 B  013 4 B  014 9 B  015 4 B  016 4 B  017 23 B  018 9 B  019 250 B  020 1 B
021 19 C  022 19 B  023 19 C  024 199 C  025 19 T  026 10 B  027 6 C  028 23 T  029 11 B  030 19 B
031 30 B  032 234 B  033 0 T  034 5 T  035 32 B  036 199 B  037 200 B  038 9 B  039 250 B  040 9 B
041 0 B  042 0 B  043 38 B  044 4 B  045 24 B  046 20 C  047 19 B  048 251 B  049 20 C  050 8 B
051 20 C  052 240 B  053 9 B  054 0 B  055 16 B  056 10 B  057 30 B  058 15 B  059 25 B  060 9 B
061 196 B  062 49 B  063 239 B  064 147 B  065 72 B  066 16 B  067 24 B  068 35 B  069 31 B  070 83 B
071 225 B  072 56 B  073 20 B  074 79 B  075 60 B  076 140 B  077 46 B  078 64 B  079 171 B  080 18 B
081 79 B  082 34 B  083 6 B  084 34 B  085 38 B  086 57 B  087 109 B  088 94 B  089 26 B  090 45 B
091 34 B  092 48 B  093 122 B  094 81 B  095 80 B  096 102 B  097 118 B  098 55 B  099 86 B  100 29 B
101 0 B
"""
CLASSES = {"B": "BinaryCombinedFactor", "C": "CombinedFactor", "T": "UnaryTransverseFactor"}
ALPHAS = {int(n): (int(shift), CLASSES[cls]) for n, shift, cls in zip(*[iter(_TABLE.split())] * 3)}


def test_all_101_alphas_outermost_class_and_shift():
    assert sorted(ALPHAS) == list(range(1, 102))
    for n, (shift, cls) in ALPHAS.items():
        alpha = getattr(mirello, "alpha{:03}".format(n))
        assert (type(alpha).__name__, alpha.shift) == (cls, shift), n


def test_frame():
    assert mirello.__all__ == ["ALPHA_", "ALPHAS"]
    star = {}
    exec("from tavrik.mirello import *", star)
    assert set(star) - {"__builtins__"} == {"ALPHA_", "ALPHAS"}
    for alias, leaf in [
        ("OPEN", Pricing.open),
        ("CLOSE", Pricing.close),
        ("LOW", Pricing.low),
        ("HIGH", Pricing.high),
        ("VOLUME", Pricing.volume),
        ("CAP", Fundamentals.market_cap),
    ]:
        assert getattr(mirello, alias) is leaf
    assert mirello.RETURNS.shift == 1 and mirello.VWAP.shift == 0
    assert repr(mirello.VWAP) == repr(Pricing.total_turnover / Pricing.volume)
    # the names the formulas take from the package are the package's own objects
    for name in [
        "Pricing",
        "Fundamentals",
        "REF",
        "MA",
        "RANK",
        "CORRELATION",
        "TS_RANK",
        "DELTA",
        "SUM",
        "DECAY_LINEAR",
        "INDUSTRY_NEUTRALIZE",
        "DELAY",
        "TS_MIN",
        "IF",
        "TS_MAX",
        "SCALE",
        "STDDEV",
        "SIGN",
        "ABS",
        "MIN",
        "MAX",
        "TS_ARGMAX",
        "LOG",
        "SIGNEDPOWER",
        "COVARIANCE",
        "PRODUCT",
        "TS_ARGMIN",
        "EQUAL",
        "AS_FLOAT",
    ]:
        assert getattr(mirello, name) is getattr(tavrik, name), name


def test_adv_alpha_and_alphas(monkeypatch):
    a, b = mirello.ADV(20), mirello.ADV(20)
    assert a is not b and a.shift == 19 and repr(a) == repr(tavrik.MA(Pricing.volume, 20))
    assert mirello.ALPHA_(1) is mirello.alpha001 and mirello.ALPHA_(101) is mirello.alpha101
    for n in (0, 102, -1, 1.0, "x"):  # "x" formats as "alphax00": no such global
        assert mirello.ALPHA_(n) is None
    with pytest.raises(TypeError):
        mirello.ALPHA_(n=1)
    with pytest.raises(TypeError):
        mirello.ADV()
    with pytest.raises(TypeError):
        mirello.ALPHAS(1)
    everything = mirello.ALPHAS()
    assert len(everything) == 101 and everything is not mirello.ALPHAS()
    assert everything["WorldQuant_alpha042"] is mirello.alpha042
    monkeypatch.setattr(mirello, "alpha005", "replaced")
    monkeypatch.setattr(mirello, "my_alpha", 1, raising=False)
    monkeypatch.setattr(mirello, "ALPHA_X", 2, raising=False)
    assert mirello.ALPHA_(5) == "replaced"
    assert mirello.ALPHAS()["WorldQuant_alpha005"] == "replaced"
    assert "WorldQuant_my_alpha" in mirello.ALPHAS() and "WorldQuant_ALPHA_X" not in mirello.ALPHAS()
    monkeypatch.delattr(mirello, "MA")
    with pytest.raises(NameError, match="name 'MA' is not defined"):
        mirello.ADV(5)


def test_import_prints_the_notices_and_reads_nothing():
    code = (
        "import korvane\n"
        "def refuse(*a, **k):\n"
        "    raise RuntimeError('no data at import')\n"
        "for name in ('get_price', 'get_factor', 'get_trading_dates', 'index_components',\n"
        "             'get_instrument_industry', 'all_instruments'):\n"
        "    setattr(korvane, name, refuse)\n"
        "import threading; before = threading.active_count()\n"
        "import tavrik.mirello\n"
        "assert threading.active_count() == before\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == ">>> industry nuetralize with source = citics 2019\n" * 21
    assert out.stderr == ""


# An error while a library module sets itself up reaches the importer as it was raised, as
# from a Python module body; once its cause is mended the module imports.
SET_UP_ERRORS = [
    # module, break, mend, error
    (
        "tavrik.mirello",
        "import tavrik; kept = tavrik.Pricing; del tavrik.Pricing",
        "tavrik.Pricing = kept",
        "NameError: name 'Pricing' is not defined",
    ),
    (
        "tavrik.indicators",
        "import tavrik.leaf as leaf; kept = leaf.Factor; leaf.Factor = lambda name: 1 / 0",
        "leaf.Factor = kept",
        "ZeroDivisionError: division by zero",
    ),
    (
        "tavrik.tecnik",
        "import talib; kept = talib.__version__; talib.__version__ = None",
        "talib.__version__ = kept",
        "TypeError: '<' not supported between instances of 'NoneType' and 'str'",
    ),
    (
        "tavrik.tecnik",
        "import sys; sys.modules['talib'] = None",
        "del sys.modules['talib']",
        "ModuleNotFoundError: import of talib halted; None in sys.modules",
    ),
]


@pytest.mark.parametrize("module, breaks, mends, error", SET_UP_ERRORS)
def test_set_up_errors_reach_the_importer_unchanged(module, breaks, mends, error):
    code = (
        f"{breaks}\n"
        "import contextlib, io\n"
        "try:\n"
        "    with contextlib.redirect_stdout(io.StringIO()):\n"
        f"        import {module}\n"
        "except Exception as e:\n"
        "    print(f'{type(e).__name__}: {e}', e.__cause__)\n"
        f"{mends}\n"
        "with contextlib.redirect_stdout(io.StringIO()):\n"
        f"    import {module} as m\n"
        "print(m.__all__[-1])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    first, mended = out.stdout.splitlines()
    assert first == error + " None"
    assert mended in ("ALPHAS", "CYR", "LLV")


def test_formula_notation_details():
    # a plain number on the left of * ends up second; on the left of - it stays first
    a4 = mirello.alpha004
    assert a4._arg2.expr == -1.0 and type(a4._arg1).__name__ == "RollingWindowFactor"
    a33 = mirello.alpha033  # RANK(-1 * ((1 - OPEN / CLOSE) ** 1))
    power = a33._factor._arg1
    assert power._func.__name__ == "power" and power._arg2.expr == 1.0
    assert power._arg1._func.__name__ == "subtract" and power._arg1._arg1.expr == 1.0
    # n < X builds X's greater-than node
    a9 = mirello.alpha009
    assert a9._args[0]._func.__name__ == "greater"
    # (1 - w) is the double that 1 - w computes, not the decimal written for it
    weights = {
        f._arg2.expr
        for f in _walk(mirello.alpha098)
        if hasattr(f, "_arg2") and type(f._arg2).__name__ == "ConstantFactor"
    }
    assert all(isinstance(w, float) for w in weights)
    # a subexpression written twice is two nodes
    diffs = [f for f in _walk(mirello.alpha018) if repr(f) == "subtract(Factor('close'), Factor('open'))"]
    assert len(diffs) == 2


def _walk(node, seen=None):
    seen = set() if seen is None else seen
    if id(node) in seen:
        return
    seen.add(id(node))
    yield node
    for attr in ("_arg1", "_arg2", "_factor"):
        child = getattr(node, attr, None)
        if child is not None and hasattr(child, "shift"):
            yield from _walk(child, seen)
    for child in getattr(node, "_args", ()) or ():
        if hasattr(child, "shift"):
            yield from _walk(child, seen)


def test_all_alphas_evaluate_on_the_sample_market(market):
    ids, start, end, tables, valid = market
    short = pd.Timestamp(end) - pd.Timedelta(days=60)
    for n in range(1, 102):
        out = execute_factor(mirello.ALPHA_(n), ids[:12], short, end)
        assert out.shape[1] == 12 and len(out) > 30, n
        assert np.isfinite(out.to_numpy(float)).any(), n


# --- a pandas implementation of a set of alphas that together use every operator ----------


@pytest.fixture(scope="module")
def market():
    dates = korvane.get_trading_dates("2015-01-01", "2021-12-31")
    start, end = dates[0], dates[-1]
    ids = korvane.all_instruments("CS", date=end).order_book_id.tolist()[:40]
    fields = dict(
        OPEN="open", CLOSE="close", HIGH="high", LOW="low", VOLUME="volume", TURNOVER="total_turnover", CAP="market_cap"
    )
    tables = {k: execute_factor(tavrik.Factor(f), ids, start, end) for k, f in fields.items()}
    valid = tables["VOLUME"].fillna(0) > 0
    tables = {k: t.where(valid) for k, t in tables.items()}
    return ids, start, end, tables, valid


class Frames:
    """The operators over date-by-instrument tables (NaN off each instrument's trading days):
    time-series operators run on each instrument's own trading days, cross-sectional ones on
    each date's row."""

    def __init__(self, valid, industries):
        self.valid, self.industries = valid, industries

    def warmup(self, frame):
        """The leading trading days without a value for every instrument: the operand's
        shift, which the engine leaves out of what it hands a time-series operator."""
        firsts = []
        for col in frame.columns:
            values = frame[col].to_numpy(float)[self.valid[col].to_numpy()]
            if (~np.isnan(values)).any():
                firsts.append(int(np.argmax(~np.isnan(values))))
        return min(firsts) if firsts else 0

    def ts(self, fn, *frames, **kw):
        out = pd.DataFrame(np.nan, index=self.valid.index, columns=self.valid.columns)
        warm = max(self.warmup(f) for f in frames if isinstance(f, pd.DataFrame))
        for col in out.columns:
            m = self.valid[col].to_numpy()
            arrays = [np.asarray(f, float) if np.ndim(f) == 0 else f[col].to_numpy(float)[m][warm:] for f in frames]
            if m.sum() > warm:
                values = np.full(int(m.sum()), np.nan)
                values[warm:] = fn(*arrays, **kw)
                out.loc[m, col] = values
        return out

    def rolling(self, stat, x, n):
        # stat: a window statistic of slow.rolling, one value per complete window
        def run(a):
            out = np.full(len(a), np.nan)
            if len(a) >= n:
                out[n - 1 :] = stat(a, n)
            return out

        return self.ts(run, x)

    # time series
    def DELAY(self, x, d):
        return self.ts(lambda a: pd.Series(a).shift(d).to_numpy(), x)

    def DELTA(self, x, d):
        return x - self.DELAY(x, d)

    # the window statistics computed by TA-Lib, called directly on each instrument's series
    # (thresholds such as alpha021's compare them exactly)
    def talib(self, name, x, n):
        fn = getattr(talib, name)

        def by_stretch(a):  # a window holding a NaN has no value
            return slow.tecnik.by_stretches(fn, a, n)

        return x if n == 1 and name in ("SUM", "MIN", "MAX") else self.ts(by_stretch, x)

    def SUM(self, x, n):
        return self.talib("SUM", x, n)

    def STDDEV(self, x, n):
        return self.talib("STDDEV", x, n)

    def TS_MIN(self, x, n):
        return self.talib("MIN", x, n)

    def TS_MAX(self, x, n):
        return self.talib("MAX", x, n)

    def MA(self, x, n):
        return self.talib("SMA", x, n)

    def DECAY_LINEAR(self, x, n):
        return self.talib("WMA", x, n)

    def ADV(self, n):
        return self.MA(self.VOLUME, n)

    def PRODUCT(self, x, n):
        return self.rolling(slow.rolling.product, x, n)

    def TS_RANK(self, x, n):
        # the newest value's place in the window sorted ascending by a stable sort (equal
        # older values first, missing values last)
        return self.rolling(slow.rolling.ts_rank, x, n)

    # numpy's argmax / argmin over each window (a NaN counts as the extreme)
    def TS_ARGMAX(self, x, n):
        return self.rolling(slow.rolling.ts_argmax, x, n)

    def TS_ARGMIN(self, x, n):
        return self.rolling(slow.rolling.ts_argmin, x, n)

    def _moments(self, x, y, n, corr):
        def stat(a, b):
            out = np.full(len(a), np.nan)
            if len(a) < n:
                return out
            wa = np.lib.stride_tricks.sliding_window_view(a, n)
            wb = np.lib.stride_tricks.sliding_window_view(b, n)
            da, db = wa - wa.mean(1, keepdims=True), wb - wb.mean(1, keepdims=True)
            cov = (da * db).mean(1)
            if corr:
                # a window of equal values has no correlation (0/0), not rounding noise
                flat = (np.ptp(wa, 1) == 0) | (np.ptp(wb, 1) == 0)
                with np.errstate(invalid="ignore", divide="ignore"):
                    cov = np.clip(cov / np.sqrt((da * da).mean(1) * (db * db).mean(1)), -1, 1)
                cov[flat] = np.nan
            out[n - 1 :] = cov
            return out

        return self.ts(stat, x, y)

    def CORRELATION(self, x, y, n):
        return self._moments(x, y, n, True)

    def COVARIANCE(self, x, y, n):
        return self._moments(x, y, n, False)

    # cross section
    @staticmethod
    def RANK(x):
        return x.rank(axis=1, pct=True)

    @staticmethod
    def SCALE(x):
        finite = x.where(np.isfinite(x))
        return x.div(finite.abs().sum(axis=1), axis=0)

    def INDUSTRY_NEUTRALIZE(self, x):
        finite = x.where(np.isfinite(x))
        means = finite.T.groupby(self.industries).mean().T
        return x - means[self.industries.to_numpy()].set_axis(x.columns, axis=1)

    # element-wise
    @staticmethod
    def cmp(op, a, b):
        a, b = (pd.DataFrame(v) if isinstance(v, pd.DataFrame) else v for v in (a, b))
        result = op(a, b).astype(float)
        missing = (a.isna() if isinstance(a, pd.DataFrame) else False) | (
            b.isna() if isinstance(b, pd.DataFrame) else False
        )
        return result.mask(missing)

    @staticmethod
    def IF(c, a, b):
        # like every node over several factors, it has no value where any operand is still
        # in its warm-up
        chosen = np.where(
            c.to_numpy() != 0, np.asarray(a, float) if np.ndim(a) else a, np.asarray(b, float) if np.ndim(b) else b
        )
        missing = c.isna()
        for v in (a, b):
            if isinstance(v, pd.DataFrame):
                missing = missing | v.isna()
        return pd.DataFrame(chosen, index=c.index, columns=c.columns).mask(missing)

    @staticmethod
    def SIGNEDPOWER(x, e):
        return np.sign(x) * np.abs(x) ** e


def reference_alphas(F):
    O, C, H, L, V = F.OPEN, F.CLOSE, F.HIGH, F.LOW, F.VOLUME  # noqa: E741  (the formulas' own names)
    RET = (C - F.DELAY(C, 1)) / F.DELAY(C, 1)
    VWAP = F.TURNOVER / V
    lt = lambda a, b: F.cmp(np.less, a, b)  # noqa: E731
    R = F.RANK
    return {
        1: R(F.TS_ARGMAX(F.SIGNEDPOWER(F.IF(lt(RET, 0), F.STDDEV(RET, 20), C), 2.0), 5)) - 0.5,
        5: R(O - F.SUM(VWAP, 10) / 10) * (-1 * np.abs(R(C - VWAP))),
        12: np.sign(F.DELTA(V, 1)) * (-1 * F.DELTA(C, 1)),
        # the covariance of alpha013, before its outer rank: equal covariances of rank windows
        # tie in exact arithmetic and are ordered by rounding noise, differently by any two
        # summation orders
        "013 covariance": F.COVARIANCE(R(C), R(V), 5),
        21: F.IF(
            lt(F.SUM(C, 8) / 8 + F.STDDEV(C, 8), F.SUM(C, 2) / 2),
            -1,
            F.IF(
                lt(F.SUM(C, 2) / 2, F.SUM(C, 8) / 8 - F.STDDEV(C, 8)),
                1,
                F.IF(((lt(1, V / F.ADV(20)) == 1) | (V / F.ADV(20) == 1)).astype(float).mask(F.ADV(20).isna()), 1, -1),
            ),
        ),
        25: R(-1 * RET * F.ADV(20) * VWAP * (H - C)),
        29: np.minimum(F.PRODUCT(R(R(F.SCALE(np.log(F.SUM(F.TS_MIN(R(R(-1 * R(F.DELTA(C - 1, 5)))), 2), 1))))), 1), 5)
        + F.TS_RANK(F.DELAY(-1 * RET, 6), 5),
        48: F.INDUSTRY_NEUTRALIZE(F.CORRELATION(F.DELTA(C, 1), F.DELTA(F.DELAY(C, 1), 1), 250) * F.DELTA(C, 1) / C)
        / F.SUM((F.DELTA(C, 1) / F.DELAY(C, 1)) ** 2, 250),
        56: 0 - 1 * (R(F.SUM(RET, 10) / F.SUM(F.SUM(RET, 2), 3)) * R(RET * F.CAP)),
        61: lt(R(VWAP - F.TS_MIN(VWAP, 16)), R(F.CORRELATION(VWAP, F.ADV(180), 18))),
        # alpha071 = MAX(TS_RANK(decayed correlation, 16), TS_RANK(...)): the correlations of
        # rank windows tie in exact arithmetic, so the first rank is checked on its operand
        "071 first operand": F.DECAY_LINEAR(F.CORRELATION(F.TS_RANK(C, 3), F.TS_RANK(F.ADV(180), 12), 18), 4),
        "071 second operand": F.TS_RANK(F.DECAY_LINEAR(R(L + O - (VWAP + VWAP)) ** 2, 16), 4),
        84: F.SIGNEDPOWER(F.TS_RANK(VWAP - F.TS_MAX(VWAP, 15), 21), F.DELTA(C, 5)),
        # alpha092 = MIN(first, TS_RANK(DECAY_LINEAR(CORRELATION(rank, rank)))): the second
        # operand ranks tied correlations again, so the first is checked alone
        "092 first operand": F.TS_RANK(F.DECAY_LINEAR(F.cmp(np.less, (H + L) / 2 + C, L + O), 15), 19),
        100: 0
        - 1
        * (
            (
                1.5 * F.SCALE(F.INDUSTRY_NEUTRALIZE(F.INDUSTRY_NEUTRALIZE(R((C - L - (H - C)) / (H - L) * V))))
                - F.SCALE(F.INDUSTRY_NEUTRALIZE(F.CORRELATION(C, R(F.ADV(20)), 5) - R(F.TS_ARGMIN(C, 30))))
            )
            * (V / F.ADV(20))
        ),
        101: (C - O) / (H - L + 0.001),
    }


def test_alphas_against_a_pandas_implementation(market):
    ids, start, end, tables, valid = market
    industry = korvane.get_instrument_industry(ids, source="citics_2019", date=end)
    names = (
        industry.set_index("order_book_id")["first_industry_name"]
        if "order_book_id" in industry.columns
        else industry["first_industry_name"]
    )
    F = Frames(valid, names.reindex(ids))
    for k, t in tables.items():
        setattr(F, k, t)
    with np.errstate(all="ignore"):
        expected = reference_alphas(F)
    for n, exp in expected.items():
        alpha = {
            "013 covariance": lambda: mirello.alpha013._arg1._factor,
            "071 first operand": lambda: mirello.alpha071._arg1._factor,
            "071 second operand": lambda: mirello.alpha071._arg2._factor,
            "092 first operand": lambda: mirello.alpha092._arg1._factor,
        }.get(n, lambda: mirello.ALPHA_(n))()
        got = execute_factor(alpha, ids, start, end)
        exp = exp.reindex(index=got.index, columns=got.columns).to_numpy(float)
        mine = got.to_numpy(float)
        np.testing.assert_array_equal(np.isnan(mine), np.isnan(exp), err_msg=f"alpha {n}: NaN placement")
        ok = np.isfinite(exp)
        np.testing.assert_array_equal(mine[~ok & ~np.isnan(exp)], exp[~ok & ~np.isnan(exp)])
        scale = np.abs(exp[ok]).max() if ok.any() else 1.0
        np.testing.assert_allclose(mine[ok], exp[ok], rtol=1e-7, atol=1e-9 * scale, err_msg=f"alpha {n}")
