"""TA-Lib operators evaluated with execute_factor, against direct talib calls on each
instrument's series of trading days (suspended days and missing rows left out)."""

import numpy as np
import pandas as pd
import pytest
import talib

import korvane
import slow.tecnik
from korvane import sample
from tavrik import EMA, IF, MA, RANK, SLOPE, STD, SUM, TS_MAX, TS_MIN, VAR, WMA, Factor
from tavrik.engine_v2 import execute_factor
from tavrik.tecnik import _wrap_tecnik_func_1

START, END = "2018-01-01", "2018-05-31"  # shorter than the warm-up: loads start at the store's start
close, volume = Factor("close"), Factor("volume")
# a NaN on about one trading day in eight: interior NaN in every series
GAPPY = IF(volume % 8 > 1, close, np.nan)


@pytest.fixture(scope="module")
def market(tmp_path_factory):
    t = sample.generate_tables(n_stocks=16, start=START, end=END, seed=7)
    rng = np.random.default_rng(7)
    p = t["prices"].copy()
    # two stocks trade on every day (whole runs of valid days), the others have gaps
    gaps = ~p["order_book_id"].isin(sorted(p["order_book_id"].unique())[:2]).to_numpy()
    p.loc[gaps & (rng.random(len(p)) < 0.05), "volume"] = 0.0  # suspended days
    p = p.drop(p.index[gaps & (rng.random(len(p)) < 0.03)])  # days without a row
    t["prices"] = p.reset_index(drop=True)
    path = korvane.build_store(tmp_path_factory.mktemp("tecnik") / "market.duckdb", **t)
    with korvane.use_store(path):
        ids = sorted(p["order_book_id"].unique())[:12]
        dates = pd.DatetimeIndex(korvane.get_trading_dates(START, END))
        # the engine's inputs read from the client, not through the engine itself
        long = korvane.get_price(ids, START, END, fields=["close", "volume"], adjust_type="post_volume", expect_df=True)
        closes, volumes = (
            long[f].unstack("order_book_id").reindex(index=dates, columns=ids) for f in ("close", "volume")
        )
        yield ids, closes, volumes.fillna(0) > 0


def reference(closes, valid, fn, n, gappy, stretches):
    out = pd.DataFrame(np.nan, index=closes.index, columns=closes.columns)
    for oid in closes.columns:
        days = valid[oid]
        s = closes[oid][days].to_numpy()
        if gappy is not None:  # GAPPY's NaN days, from the volume table
            s = np.where(gappy[oid][days].to_numpy() % 8 > 1, s, np.nan)
        if len(s) == 0 or np.isnan(s).all():
            continue
        r = slow.tecnik.by_stretches(fn, s, n) if stretches else fn(s, n)
        out.loc[days[days].index, oid] = r
    return out


CASES = [  # operator, library function, NaN-free stretches computed apart
    (MA, talib.SMA, True),
    (EMA, talib.EMA, False),
    (WMA, talib.WMA, True),
    (STD, talib.STDDEV, True),
    (VAR, talib.VAR, True),
    (SLOPE, talib.LINEARREG_SLOPE, True),
    (SUM, talib.SUM, True),
    (TS_MIN, talib.MIN, True),
    (TS_MAX, talib.MAX, True),
]


@pytest.mark.parametrize("op, fn, stretches", CASES, ids=[c[1].__name__ for c in CASES])
@pytest.mark.parametrize("gappy", [False, True], ids=["clean", "gappy"])
def test_values_match_talib_per_instrument(market, op, fn, stretches, gappy):
    ids, closes, valid = market
    volumes = execute_factor(volume, ids, START, END) if gappy else None
    for n in (2, 5, 5.0):  # an integral float window is evaluated as its integer
        got = execute_factor(op(GAPPY if gappy else close, n), ids, START, END)
        expected = reference(closes, valid, fn, n, volumes, stretches)
        assert list(got.columns) == ids and got.index.equals(closes.index)
        np.testing.assert_array_equal(got.to_numpy(), expected.to_numpy(), err_msg="%s window %d" % (fn.__name__, n))
        finite = np.isfinite(got.to_numpy()).sum()
        assert finite > (0.2 if gappy else 0.8) * valid.to_numpy().sum() or fn is talib.EMA


# ---------------------------------------------------------------------------------------
# The compiled plan: native steps for the window statistics, the same numbers as the walk
# ---------------------------------------------------------------------------------------

NATIVE = {"SMA", "EMA", "WMA", "STDDEV", "VAR", "LINEARREG_SLOPE", "SUM", "MIN", "MAX"}


@pytest.fixture(params=[0, 1], ids=["default", "metastock"])
def mode(request):
    import warnings as w

    import tavrik.tecnik as tecnik

    before = talib.get_compatibility()
    with w.catch_warnings():
        w.simplefilter("ignore")  # a ta-lib with one mode says so
        tecnik.tecnik_set_compatibility(request.param)
    yield talib.get_compatibility()
    talib.set_compatibility(before)


@pytest.mark.parametrize("op, fn, stretches", CASES, ids=[c[1].__name__ for c in CASES])
def test_compiled_plan_matches_the_walk(market, monkeypatch, mode, op, fn, stretches):
    from tavrik.engine_v2 import evaluator

    ids = market[0]
    native = fn.__name__ in NATIVE and not (fn is talib.EMA and mode != 0)
    for factor in (
        op(close, 5),
        op(GAPPY, 3),
        op(close / 2 + op(GAPPY, 2), 4),
        op(close, 1) if fn.__name__ in ("SMA", "EMA", "WMA", "VAR") else op(close, 2),
    ):
        monkeypatch.setattr(evaluator, "_compiled", False)
        walked = execute_factor(factor, ids, START, END)
        monkeypatch.setattr(evaluator, "_compiled", "require" if native else True)
        if not native:
            with pytest.raises(RuntimeError):
                monkeypatch.setattr(evaluator, "_compiled", "require")
                execute_factor(factor, ids, START, END)
            monkeypatch.setattr(evaluator, "_compiled", True)
        compiled = execute_factor(factor, ids, START, END)
        np.testing.assert_array_equal(compiled.to_numpy(), walked.to_numpy(), err_msg=repr(factor))


def test_extremes_over_both_zeros_take_the_walk(market, monkeypatch):
    """Which of 0.0 and -0.0 ta-lib's MIN/MAX return for a window holding both is the
    library's own pairing: such series leave the plan for the walk."""
    from tavrik.engine_v2 import evaluator

    ids = market[0]
    signed_zero = (close - close) * IF(volume % 2 > 1, 1.0, -1.0)
    for factor in (TS_MAX(signed_zero, 3), TS_MIN(signed_zero, 4), TS_MAX(close, 3) + MA(close, 2)):
        monkeypatch.setattr(evaluator, "_compiled", False)
        walked = execute_factor(factor, ids, START, END)
        monkeypatch.setattr(evaluator, "_compiled", True)
        compiled = execute_factor(factor, ids, START, END)
        np.testing.assert_array_equal(np.signbit(compiled.to_numpy()), np.signbit(walked.to_numpy()))
        np.testing.assert_array_equal(compiled.to_numpy(), walked.to_numpy())
    monkeypatch.setattr(evaluator, "_compiled", "require")
    with pytest.raises(RuntimeError):
        execute_factor(TS_MAX(signed_zero, 3), ids, START, END)
    execute_factor(TS_MAX(close, 3), ids, START, END)  # prices: no zeros, the plan runs


def test_facade_nodes_evaluate_like_the_home_modules(market):
    """A two-input TA-Lib node from the facade: operands aligned by their shifts, the
    kernel called with the window last, its first window - 1 values dropped."""
    from tavrik.extension import CombinedTALibFactor, TALibFactor
    from tavrik.tecnik import _wrap_tecnik_func_1, _wrap_tecnik_func_2

    ids, closes, valid = market
    seen = []

    def spread(a, b, n):
        seen.append((len(a), len(b), n))
        return talib.SUM(a - b, n)

    node = CombinedTALibFactor(_wrap_tecnik_func_2(spread), 5, close, MA(close, 3))
    assert node.shift == 6
    got = execute_factor(node, ids, START, END)
    days = int(valid[ids[0]].sum())
    assert (days - 2, days - 2, 5) in seen
    expected = reference(
        closes,
        valid,
        lambda s, n: np.concatenate([[np.nan] * 2, talib.SUM(s[2:] - talib.SMA(s, 3)[2:], 5)]),
        5,
        None,
        False,
    )
    np.testing.assert_allclose(got.to_numpy(), expected.to_numpy(), rtol=1e-12, equal_nan=True)
    one = execute_factor(TALibFactor(_wrap_tecnik_func_1(talib.SMA), close, 4), ids, START, END)
    np.testing.assert_array_equal(one.to_numpy(), execute_factor(MA(close, 4), ids, START, END).to_numpy())


# ---------------------------------------------------------------------------------------
# Several instruments at once: the running sums of a group of instruments in one kernel call
# ---------------------------------------------------------------------------------------

WIDE_START, WIDE_END = "2016-01-01", "2017-12-29"
# the store holds prices only: a negative open marks a day whose value is NaN (-1) or +inf
# (-2), and one factor reads them
MARKED = IF(Factor("open") < -1.5, np.inf, IF(Factor("open") < 0, np.nan, close))


@pytest.fixture(scope="module")
def wide_market(tmp_path_factory):
    """28 instruments over two years: listed and delisted on different days, suspended
    days, NaN and infinite stretches, constant runs, one constant throughout, a large level
    with tiny moves (the variance's rebuilds) and ordinary prices.  Yields the ids and
    MARKED's values and valid days as the client reads them."""
    t = sample.generate_tables(n_stocks=28, start=WIDE_START, end=WIDE_END, seed=11)
    rng = np.random.default_rng(11)
    p = t["prices"].copy()
    oids = sorted(p["order_book_id"].unique())
    days = sorted(p["date"].unique())

    def at(oid, first, last):  # rows of the instrument between two trading days
        return ((p["order_book_id"] == oid) & (p["date"] >= days[first]) & (p["date"] <= days[last])).to_numpy()

    p.loc[at(oids[0], 100, 139), "close"] = 12.5  # a constant run
    p.loc[at(oids[1], 0, len(days) - 1), ["close", "adj_factor"]] = [8.0, 1.0]  # constant throughout
    p.loc[at(oids[2], 200, 204), "open"] = -1.0  # a NaN stretch
    p.loc[at(oids[3], 300, 300), "open"] = -2.0  # an infinity
    p.loc[at(oids[4], 50, 52), "open"] = -2.0
    big = at(oids[5], 0, len(days) - 1)
    p.loc[big, "close"] = 1e9 + np.round(rng.normal(0, 1e-3, big.sum()), 4)
    for k, oid in enumerate(oids[6:14]):  # listed on different days
        p = p[~at(oid, 0, 20 + 37 * k)]
    for k, oid in enumerate(oids[14:17]):  # delisted
        p = p[~at(oid, 400 + 20 * k, len(days) - 1)]
    gaps = ~p["order_book_id"].isin(oids[:17] + oids[24:]).to_numpy()
    p.loc[gaps & (rng.random(len(p)) < 0.03), "volume"] = 0.0  # suspended days
    t["prices"] = p.reset_index(drop=True)
    path = korvane.build_store(tmp_path_factory.mktemp("wide") / "market.duckdb", **t)
    with korvane.use_store(path):
        dates = pd.DatetimeIndex(korvane.get_trading_dates(WIDE_START, WIDE_END))
        long = korvane.get_price(
            oids, WIDE_START, WIDE_END, fields=["open", "close", "volume"], adjust_type="post_volume", expect_df=True
        )
        opens, closes, volumes = (
            long[f].unstack("order_book_id").reindex(index=dates, columns=oids) for f in ("open", "close", "volume")
        )
        values = closes.where(opens >= 0, np.where(opens < -1.5, np.inf, np.nan))
        yield oids, values, volumes.fillna(0) > 0


RUNNING_SUMS = [(MA, talib.SMA), (SUM, talib.SUM), (WMA, talib.WMA), (STD, talib.STDDEV), (VAR, talib.VAR)]


@pytest.mark.parametrize("op, fn", RUNNING_SUMS, ids=[c[1].__name__ for c in RUNNING_SUMS])
def test_instruments_together_as_alone_and_as_talib(wide_market, monkeypatch, op, fn):
    """The plan runs the window statistics of a group of instruments in one call (side by
    side in vector lanes where the processor has them): each instrument's values are those
    it gets evaluated alone, and the library's, bit for bit."""
    from tavrik.engine_v2 import evaluator

    ids, values, valid = wide_market
    monkeypatch.setattr(evaluator, "_compiled", "require")
    for n in (1, 2, 5, 20):
        if n == 1 and fn in (talib.SUM, talib.STDDEV):
            continue  # the library refuses the period
        together = execute_factor(op(MARKED, n), ids, WIDE_START, WIDE_END)
        for oid in ids:
            alone = execute_factor(op(MARKED, n), [oid], WIDE_START, WIDE_END)
            np.testing.assert_array_equal(
                together[oid].to_numpy().view(np.int64),
                alone[oid].to_numpy().view(np.int64),
                err_msg="%s window %d, %s" % (fn.__name__, n, oid),
            )
        # the library through tavrik.tecnik's kernel, which also ends windows at infinities
        expected = reference(values, valid, _wrap_tecnik_func_1(fn), n, None, False)
        np.testing.assert_array_equal(
            together.to_numpy(), expected.to_numpy(), err_msg="%s window %d" % (fn.__name__, n)
        )
    # read by a cross-sectional kernel next: the group's results go to a row-major table
    factor = RANK(op(MARKED, 5)) + op(MARKED, 3)
    compiled = execute_factor(factor, ids, WIDE_START, WIDE_END)
    monkeypatch.setattr(evaluator, "_compiled", False)
    np.testing.assert_array_equal(compiled.to_numpy(), execute_factor(factor, ids, WIDE_START, WIDE_END).to_numpy())
