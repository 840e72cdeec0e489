"""The technical indicator builders: module namespace, result types, what each builder
builds, and its values on the sample market against a numpy/pandas implementation of the
same formulas over each instrument's own trading days."""

import copy
import inspect
import pickle
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import korvane
import tavrik.indicators as ind
from tavrik import func, rolling, tecnik
from tavrik.engine_v2 import execute_factor
from tavrik.leaf import Factor, Pricing

# builder: (defaults, result type or None, shift of each line with the defaults)
BUILDERS = {
    "KDJ": ((9, 3, 3), "KDJResult", (8, 8, 8)),
    "DMI": ((14, 6), "DMIResult", (14, 14, 19, 25)),
    "MACD": ((12, 26, 9), "MACDResult", (0, 0, 0)),
    "RSI": ((6,), None, (6,)),
    "BOLL": ((20, 2), "BOLLResult", (19, 19, 19)),
    "WR": ((10,), None, (9,)),
    "BIAS": ((5, 3, 10), "BIASResult", (4, 2, 9)),
    "ASI": ((26, 10), "ASIResult", (26, 35)),
    "VR": ((26, 6), "VRResult", (26, 31)),
    "ARBR": ((26,), "ARBRResult", (25, 26)),
    "DPO": ((20, 10, 6), "DPOResult", (29, 34)),
    "TRIX": ((12, 20), "TRIXResult", (1, 20)),
    "BBIBOLL": ((3, 6, 12, 24, 6, 11), "BBIBOLLResult", (23, 33, 33)),
    "MCST": (None, None, (0,)),
    "OBOS": ((10,), None, (10,)),
    "LWR": ((9, 3, 3), "LWRResult", (8, 8)),
    "ACCER": ((8,), None, (7,)),
    "CYF": ((21,), None, (0,)),
    "FSL": (None, "FSLResult", (0, 4)),
    "ADTM": ((23, 8), "ADTMResult", (23, 30)),
    "ATR": ((23, 9), "ATRResult", (9, 31)),
    "DKX": ((10,), "DKXResult", (20, 29)),
    "TAPI": ((6,), "TAPIResult", (0, 5)),
    "OSC": ((10,), None, (9,)),
    "CCI": ((14,), None, (13,)),
    "ROC": ((12,), None, (12,)),
    "MFI": ((14,), None, (14,)),
    "MARSI": ((6,), None, (6,)),
    "MTM": ((14, 6), "MTMResult", (14, 19)),
    "SKD": ((9, 3), "SKDResult", (8, 10)),
    "UDL": ((3, 5, 10, 20, 6), "UDLResult", (19, 24)),
    "CR": ((26, 10, 20, 40, 62), "CRResult", (26, 40, 54, 82, 112)),
    "MASS": ((9, 25, 6), "MASSResult", (40, 45)),
    "PSY": ((12, 9), "PSYResult", (9, 20)),
    "PCNT": (None, None, (1,)),
    "CYR": ((13, 5), "CYRResult", (1, 5)),
}


def shape(factor):
    """The printed form without object addresses (constants print as default objects)."""
    return re.sub(r" object at 0x[0-9a-f]+", "", repr(factor))


def lines(result):
    return tuple(result) if isinstance(result, tuple) else (result,)


def test_namespace():
    order = list(BUILDERS)  # the order of definition: MTM before MARSI
    assert ind.__all__ == order[:27] + ["MARSI", "MTM"] + order[29:]
    star = {}
    exec("from tavrik.indicators import *", star)
    assert set(star) - {"__builtins__"} == set(BUILDERS)
    assert ind.CLOSE is Factor("close") is Pricing.close
    assert [ind.VOL.name, ind.TURNOVER.name, ind.CAPITAL.name] == ["volume", "total_turnover", "capital"]
    assert ind.AVEDEV is rolling.AVEDEV and ind.MA is tecnik.MA and ind.REF is func.REF
    # the result types are named tuples named as their globals
    assert ind.MTMResult.__name__ == "MTMResult" and ind.SKDResult._fields == ("SKD_K", "SKD_D")
    assert ind.CRResult._fields == ("CR", "MACR1", "MACR2", "MACR3", "MACR4")


@pytest.mark.parametrize("name", list(BUILDERS))
def test_builder_defaults_result_and_shifts(name):
    defaults, result_type, shifts = BUILDERS[name]
    builder = getattr(ind, name)
    assert builder.__defaults__ == defaults
    assert builder.__name__ == name and builder.__module__ == "tavrik.indicators"
    params = list(inspect.signature(builder).parameters.values())
    assert tuple(p.default for p in params) == (defaults or ())
    result = builder()
    if result_type is None:
        assert not isinstance(result, tuple)
    else:
        assert type(result) is getattr(ind, result_type)
    assert tuple(f.shift for f in lines(result)) == shifts
    # every call builds new nodes, and the same call by keyword builds the same shape
    again = builder(**dict(zip([p.name for p in params], defaults or ())))
    assert [shape(f) for f in lines(again)] == [shape(f) for f in lines(result)]
    assert all(a is not b for a, b in zip(lines(again), lines(result)))


def _kdj(N=9, M1=3, M2=3):  # a function with KDJ's parameters, the reference for each case
    pass


# what is done to __defaults__, then the calls made
DEFAULTS_CASES = [
    ("(5, 6, 7)", [(), (1,)]),
    ("(3, 3)", [(), (9,), (1, 2, 3, 4)]),
    ("()", [(), (1, 2)]),
    ("None", [(), (1, 2, 3)]),
    ("del", [()]),
    ("[1, 2, 3]", [()]),
]


@pytest.mark.parametrize("change, calls", DEFAULTS_CASES)
def test_builder_defaults_behave_as_a_functions(monkeypatch, change, calls):
    builder = ind.KDJ
    for fn in (builder, _kdj):
        monkeypatch.setattr(fn, "__defaults__", (9, 3, 3))  # restored afterwards
    outcomes = []
    for fn in (builder, _kdj):
        try:
            if change == "del":
                del fn.__defaults__
            else:
                fn.__defaults__ = eval(change)
            outcome = [fn.__defaults__, str(inspect.signature(fn))]
        except TypeError as e:
            outcome = [str(e)]
        for args in calls:
            try:
                fn(*args)
                outcome.append("built")
            except TypeError as e:
                outcome.append(str(e).replace("_kdj", "KDJ"))
        outcomes.append(outcome)
    assert outcomes[0] == outcomes[1]
    if outcomes[0][0] == (5, 6, 7):
        assert tuple(f.shift for f in builder()) == (4, 4, 4)  # N=5 now


def test_builders_pickle_and_copy_by_reference(monkeypatch):
    for name in BUILDERS:
        builder = getattr(ind, name)
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.loads(pickle.dumps(builder, protocol)) is builder
        assert copy.copy(builder) is builder and copy.deepcopy(builder) is builder
    kept = ind.WR
    monkeypatch.setattr(ind, "WR", ind.KDJ)
    with pytest.raises(pickle.PicklingError, match="not the same object"):
        pickle.dumps(kept)


def test_docstrings_and_node_sharing():
    assert ind.WR.__doc__ == "\n    W&R 威廉指标\n    "
    assert ind.KDJ.__doc__ == "随机波动指标"
    assert ind.ARBR.__doc__ == "\n    ARBR人气意愿指标\n    "
    # a line named in the formulas is one node, shared by the lines built on it
    macd = ind.MACD()
    assert macd.HIST._arg1._arg1 is macd.DIFF and macd.HIST._arg1._arg2 is macd.DEA
    boll = ind.BOLL()
    assert boll.UPPER._arg1 is boll.MID is boll.LOWER._arg1
    assert boll.UPPER._arg2 is not boll.LOWER._arg2  # each band its own STD node


def test_parameter_routing_and_build_time_errors():
    assert ind.PSY(5).MAPSY.shift == 9 + 5 - 1  # M comes first
    assert ind.DPO(M2=0).DPO.shift == 19  # REF by 0 is its operand
    assert ind.OBOS(1).shift == 1  # SUM of window 1 is its operand
    assert ind.MTM(0).MTM.shift == 0
    assert ind.CR(M1=5).MACR1.shift == 26 + 5 - 1 + 1 + int(5 / 2.5)
    assert shape(ind.WR(1)) == shape((Pricing.high - Pricing.close) / (Pricing.high - Pricing.low) * 100)
    ind.KDJ(M1=0)  # an infinite weight builds
    cases = [
        (lambda: ind.LWR(M1=0), ZeroDivisionError),
        (lambda: ind.MARSI(0), ZeroDivisionError),
        (lambda: ind.MTM(-1), AssertionError),
        (lambda: ind.DPO(M2=-1), AssertionError),
        (lambda: ind.PCNT(5), TypeError),
        (lambda: ind.KDJ(1, 2, 3, 4), TypeError),
        (lambda: ind.KDJ(X=1), TypeError),
        (lambda: ind.KDJ(9, N=9), TypeError),
    ]
    for call, error in cases:
        with pytest.raises(error):
            call()


def test_builders_look_names_up_at_call_time(monkeypatch):
    marker = Factor("open")
    monkeypatch.setattr(ind, "CLOSE", marker)
    assert "open" in repr(ind.OSC()) and "close" not in repr(ind.OSC())
    monkeypatch.delattr(ind, "MA")
    with pytest.raises(NameError, match="name 'MA' is not defined"):
        ind.OSC()


def test_import_reads_nothing_and_prints_nothing():
    code = "import korvane, sys\nkorvane.get_price = korvane.get_factor = None\nimport tavrik.indicators\n"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "" and out.stderr == ""


# --- values on the sample market ----------------------------------------------------------


def dma(x, alpha):
    """r[0] = x[0], r[i] = r[i-1] * (1 - a) + a * x[i]; a NaN carries forward."""
    x = np.asarray(x, float)
    a = np.broadcast_to(np.asarray(alpha, float), x.shape)
    r = np.empty_like(x)
    if len(x):
        r[0] = x[0]
        for i in range(1, len(x)):
            r[i] = r[i - 1] * (1 - a[i]) + a[i] * x[i]
    return r


def _s(x):
    return pd.Series(np.asarray(x, float))


class Ref:
    """The operators on one instrument's series of trading days (pandas Series)."""

    @staticmethod
    def MA(x, n):
        return _s(x).rolling(n).mean().to_numpy()

    @staticmethod
    def SUM(x, n):
        return _s(x).rolling(n).sum().to_numpy()

    @staticmethod
    def STD(x, n):
        return _s(x).rolling(n).std(ddof=0).to_numpy()

    @staticmethod
    def HHV(x, n):
        return _s(x).rolling(n).max().to_numpy()

    @staticmethod
    def LLV(x, n):
        return _s(x).rolling(n).min().to_numpy()

    @staticmethod
    def REF(x, n):
        return _s(x).shift(n).to_numpy()

    @staticmethod
    def COUNT(x, n):
        x = np.asarray(x, float)
        return _s(np.where(np.isnan(x), np.nan, x != 0)).rolling(n).sum().to_numpy()

    @staticmethod
    def AVEDEV(x, n):
        return _s(x).rolling(n).apply(lambda w: np.mean(np.abs(w - w.mean())), raw=True).to_numpy()

    @staticmethod
    def SLOPE(x, n):
        t = np.arange(n, dtype=float)
        return _s(x).rolling(n).apply(lambda w: np.polyfit(t, w, 1)[0], raw=True).to_numpy()

    @staticmethod
    def DMA(x, a):
        # the engine hands the recurrence the series without its leading warm-up rows
        x = np.asarray(x, float)
        a = np.broadcast_to(np.asarray(a, float), x.shape)
        out = np.full_like(x, np.nan)
        ready = ~np.isnan(x) & ~np.isnan(a)
        first = int(np.argmax(ready)) if ready.any() else len(x)
        out[first:] = dma(x[first:], a[first:])
        return out

    @staticmethod
    def EMA_CN(x, n):
        return Ref.DMA(x, 2.0 / (n + 1))

    @staticmethod
    def SMA_CN(x, n, m):
        return Ref.DMA(x, m / n)

    @staticmethod
    def cmp(op, a, b):
        """A comparison as the engine sees it: no value on the warm-up rows of either side."""
        a, b = np.asarray(a, float), np.asarray(b, float)
        return np.where(np.isnan(a) | np.isnan(b), np.nan, op(a, b).astype(float))

    @staticmethod
    def IF(c, a, b):
        c = np.asarray(c, float)
        return np.where(np.isnan(c), np.nan, np.where(c != 0, a, b))

    @staticmethod
    def MAX(a, b):
        return np.maximum(a, b)

    @staticmethod
    def MIN(a, b):
        return np.minimum(a, b)


def reference(name, C, O, H, L, V, T, K):  # noqa: E741  (the formulas' own names)
    R = Ref
    GT = lambda a, b: R.cmp(np.greater, a, b)  # noqa: E731
    LT = lambda a, b: R.cmp(np.less, a, b)  # noqa: E731
    LE = lambda a, b: R.cmp(np.less_equal, a, b)  # noqa: E731
    GE = lambda a, b: R.cmp(np.greater_equal, a, b)  # noqa: E731
    EQ = lambda a, b: R.cmp(np.equal, a, b)  # noqa: E731
    AND = lambda a, b: np.where(np.isnan(a) | np.isnan(b), np.nan, (a != 0) & (b != 0))  # noqa: E731
    MA, SUM, STD, HHV, LLV, REF, EMA_CN, SMA_CN, IF, MAX = (
        R.MA,
        R.SUM,
        R.STD,
        R.HHV,
        R.LLV,
        R.REF,
        R.EMA_CN,
        R.SMA_CN,
        R.IF,
        R.MAX,
    )
    ABS = np.abs

    def true_range():
        return MAX(MAX(H - L, ABS(H - REF(C, 1))), ABS(L - REF(C, 1)))

    if name == "KDJ":
        rsv = (C - LLV(L, 9)) / (HHV(H, 9) - LLV(L, 9)) * 100
        k = EMA_CN(rsv, 5)
        d = EMA_CN(k, 5)
        return k, d, k * 3 - d * 2
    if name == "DMI":
        tr = SUM(true_range(), 14)
        hd, ld = H - REF(H, 1), REF(L, 1) - L
        dmp = SUM(IF(AND(GT(hd, 0), GT(hd, ld)), hd, 0), 14)
        dmm = SUM(IF(AND(GT(ld, 0), GT(ld, hd)), ld, 0), 14)
        di1, di2 = dmp * 100 / tr, dmm * 100 / tr
        adx = MA(ABS(di2 - di1) / (di1 + di2) * 100, 6)
        return di1, di2, adx, (adx + REF(adx, 6)) / 2
    if name == "MACD":
        diff = EMA_CN(C, 12) - EMA_CN(C, 26)
        dea = EMA_CN(diff, 9)
        return diff, dea, (diff - dea) * 2
    if name == "RSI":
        lc = REF(C, 1)
        return (MA(MAX(C - lc, 0), 6) / MA(ABS(C - lc), 6) * 100,)
    if name == "BOLL":
        mid = MA(C, 20)
        return mid + STD(C, 20) * 2, mid, mid - STD(C, 20) * 2
    if name == "WR":
        return ((HHV(H, 10) - C) / (HHV(H, 10) - LLV(L, 10)) * 100,)
    if name == "BIAS":
        return tuple((C - MA(C, n)) / MA(C, n) * 100 for n in (5, 3, 10))
    if name == "ASI":
        lc = REF(C, 1)
        aa, bb, cc, dd = ABS(H - lc), ABS(L - lc), ABS(H - REF(L, 1)), ABS(lc - REF(O, 1))
        r = IF(
            AND(GT(aa, bb), GT(aa, cc)),
            aa + bb / 2 + dd / 4,
            IF(AND(GT(bb, cc), GT(bb, aa)), bb + aa / 2 + dd / 4, cc + dd / 4),
        )
        x = C - lc + (C - O) / 2 + lc - REF(O, 1)
        si = x * 16 / r * MAX(aa, bb)
        asi = SUM(si, 26)
        return asi, MA(asi, 10)
    if name == "VR":
        lc = REF(C, 1)
        vr = SUM(IF(GT(C, lc), V, 0), 26) / SUM(IF(LE(C, lc), V, 0), 26) * 100
        return vr, MA(vr, 6)
    if name == "ARBR":
        return (
            SUM(H - O, 26) / SUM(O - L, 26) * 100,
            SUM(MAX(0, H - REF(C, 1)), 26) / SUM(MAX(0, REF(C, 1) - L), 26) * 100,
        )
    if name == "DPO":
        dpo = C - REF(MA(C, 20), 10)
        return dpo, MA(dpo, 6)
    if name == "TRIX":
        tr = EMA_CN(EMA_CN(EMA_CN(C, 12), 12), 12)
        trix = (tr - REF(tr, 1)) / REF(tr, 1) * 100
        return trix, MA(trix, 20)
    if name == "BBIBOLL":
        bbi = (MA(C, 3) + MA(C, 6) + MA(C, 12) + MA(C, 24)) / 4
        return bbi, bbi + 6 * STD(bbi, 11), bbi - 6 * STD(bbi, 11)
    if name == "MCST":
        return (R.DMA(T / V, R.MIN(V / K, 1)),)
    if name == "OBOS":
        return (SUM(IF(GT(C, REF(C, 1)), 1, -1), 10),)
    if name == "LWR":
        rsv = (HHV(H, 9) - C) / (HHV(H, 9) - LLV(L, 9)) * 100
        lwr1 = SMA_CN(rsv, 3, 1)
        return lwr1, SMA_CN(lwr1, 3, 1)
    if name == "ACCER":
        return (R.SLOPE(C, 8) / C,)
    if name == "CYF":
        return (100 - 100 / (1 + EMA_CN(V / K, 21)),)
    if name == "FSL":
        swl = (EMA_CN(C, 5) * 7 + EMA_CN(C, 10) * 3) / 10
        w = R.MIN(MAX(1, 100 * (SUM(V, 5) / (3 * K))), 1)
        return swl, R.DMA(EMA_CN(C, 12), w)
    if name == "ADTM":
        dtm = IF(LE(O, REF(O, 1)), 0, MAX(H - O, O - REF(O, 1)))
        dbm = IF(GE(O, REF(O, 1)), 0, MAX(O - L, O - REF(O, 1)))
        stm, sbm = SUM(dtm, 23), SUM(dbm, 23)
        adtm = IF(GT(stm, sbm), (stm - sbm) / stm, IF(EQ(stm, sbm), 0, (stm - sbm) / sbm))
        return adtm, MA(adtm, 8)
    if name == "ATR":
        tr = SUM(true_range(), 9)
        return tr, MA(tr, 23)
    if name == "DKX":
        mid = (3 * C + L + O + H) / 6
        dkx = 20 * mid
        for w in range(19, 1, -1):
            dkx = dkx + w * REF(mid, 20 - w)
        dkx = (dkx + REF(mid, 20)) / 210
        return dkx, MA(dkx, 10)
    if name == "TAPI":
        return T / C, MA(T / C, 6)
    if name == "OSC":
        return (100 * (C - MA(C, 10)),)
    if name == "CCI":
        typ = (H + L + C) / 3
        return ((typ - MA(typ, 14)) / (0.015 * R.AVEDEV(typ, 14)),)
    if name == "ROC":
        return (100 * (C - REF(C, 12)) / REF(C, 12),)
    if name == "MFI":
        typ = (H + L + C) / 3
        v1 = SUM(IF(GT(typ, REF(typ, 1)), typ * V, 0), 14) / SUM(IF(LT(typ, REF(typ, 1)), typ * V, 0), 14)
        return (100 - 100 / (1 + v1),)
    if name == "MTM":
        mtm = C - REF(C, 14)
        return mtm, MA(mtm, 6)
    if name == "MARSI":
        lc = REF(C, 1)
        rsi = SMA_CN(MAX(C - lc, 0), 6, 1) / SMA_CN(ABS(C - lc), 6, 1) * 100
        return (MA(rsi, 6),)
    if name == "SKD":
        lowv, highv = LLV(L, 9), HHV(H, 9)
        rsv = EMA_CN((C - lowv) / (highv - lowv) * 100, 3)
        k = EMA_CN(rsv, 3)
        return k, MA(k, 3)
    if name == "UDL":
        udl = (MA(C, 3) + MA(C, 5) + MA(C, 10) + MA(C, 20)) / 4
        return udl, MA(udl, 6)
    if name == "CR":
        mid = REF(H + L, 1) / 2
        cr = SUM(MAX(0, H - mid), 26) / SUM(MAX(0, mid - L), 26) * 100
        return (cr,) + tuple(REF(MA(cr, m), 1 + int(m / 2.5)) for m in (10, 20, 40, 62))
    if name == "MASS":
        mass = SUM(MA(H - L, 9) / MA(MA(H - L, 9), 9), 25)
        return mass, MA(mass, 6)
    if name == "PSY":
        psy = R.COUNT(GT(C, REF(C, 1)), 9) / 9 * 100
        return psy, MA(psy, 12)
    if name == "PCNT":
        return ((C - REF(C, 1)) / C * 100,)
    if name == "CYR":
        dive = 0.01 * EMA_CN(T, 13) / EMA_CN(V, 13)
        cyr = (dive / REF(dive, 1) - 1) * 100
        return cyr, MA(cyr, 5)
    raise KeyError(name)


@pytest.fixture(scope="module")
def market():
    dates = korvane.get_trading_dates("2015-01-01", "2021-12-31")
    start, end = dates[0], dates[-1]
    ids = korvane.all_instruments("CS", date=end).order_book_id.tolist()[:24]
    fields = dict(C="close", O="open", H="high", L="low", V="volume", T="total_turnover", K="capital")
    tables = {k: execute_factor(Factor(f), ids, start, end) for k, f in fields.items()}
    valid = tables["V"].fillna(0) > 0
    return ids, start, end, tables, valid


@pytest.mark.parametrize("name", list(BUILDERS))
def test_values_on_the_sample_market(market, name):
    ids, start, end, tables, valid = market
    result = lines(getattr(ind, name)())
    got = [execute_factor(f, ids, start, end) for f in result]
    for oid in ids:
        days = valid[oid]
        series = {k: t.loc[days, oid].astype(float) for k, t in tables.items()}
        expected = reference(name, *(series[k].to_numpy(float) for k in "COHLVTK"))
        assert len(expected) == len(result)
        for line, (table, exp) in enumerate(zip(got, expected)):
            mine = table.loc[days, oid].to_numpy(float)
            ref = np.asarray(exp, float)
            np.testing.assert_array_equal(
                np.isnan(mine), np.isnan(ref), err_msg=f"{name} line {line} {oid}: NaN placement"
            )
            np.testing.assert_array_equal(np.isinf(mine), np.isinf(ref))
            ok = np.isfinite(ref)
            scale = np.nanmax(np.abs(ref[ok])) if ok.any() else 1.0
            np.testing.assert_allclose(
                mine[ok], ref[ok], rtol=1e-8, atol=1e-9 * scale, err_msg=f"{name} line {line} {oid}"
            )
            # off the instrument's trading days nothing is written
            assert table.loc[~days, oid].isna().all()
