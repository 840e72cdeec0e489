import threading
import warnings

import numpy as np
import pandas as pd
import pytest
from helpers import RecordingClient
from tiny_market import DATES, IDS, INDEX_CODE, LAST, A, B, C, D, E, check, on_valid_days, wide

import korvane
from tavrik import EMA_CN, FIX, RANK, REF, Factor
from tavrik.engine_v2 import evaluator as ev
from tavrik.engine_v2 import execute_factor
from tavrik.engine_v2.runframe import ThreadingRunframe
from tavrik.exception import TavrikDataUnavailable
from tavrik.interface import ConstantFactor, UnaryCombinedFactor, UserDefinedLeafFactor

close, open_, volume, pe = Factor("close"), Factor("open"), Factor("volume"), Factor("pe_ratio")


def members(market):
    m = market.index_members
    cols = {}
    for oid in IDS:
        rows = m[m.order_book_id == oid]
        inside = np.zeros(len(DATES), dtype=bool)
        for s, e in zip(pd.to_datetime(rows.start_date), pd.to_datetime(rows.end_date)):
            inside |= (DATES >= s) & ((DATES < e) if not pd.isna(e) else True)
        cols[oid] = inside
    return pd.DataFrame(cols, index=DATES)


# ------------------------------------------------------------------ end to end against pandas


def _references(market):
    p = market.prices
    cl, op, vol = wide(p, "close"), wide(p, "open"), wide(p, "volume")
    pe_ref = market.valuations.pivot(index="date", columns="order_book_id", values="pe_ratio").reindex(DATES)
    closes = on_valid_days(p, cl, lambda s: s)
    rank = closes.rank(axis=1, pct=True)
    return {
        "close": (close, closes),
        "ratio": ((close - open_) / volume, on_valid_days(p, (cl - op) / vol, lambda s: s)),
        "rise": (close > REF(close, 1), on_valid_days(p, cl, lambda s: (s > s.shift(1)).astype(float).iloc[1:])),
        "ref2": (REF(close, 2), on_valid_days(p, cl, lambda s: s.shift(2).iloc[2:])),
        "diff": (close - REF(close, 1), on_valid_days(p, cl, lambda s: s.diff().iloc[1:])),
        "pe": (pe + 0, on_valid_days(p, pe_ref, lambda s: s)),
        "rank": (RANK(close), rank),
        "rank+ref": (RANK(close) - REF(close, 1) * 0, on_valid_days(p, rank, lambda s: s.iloc[1:])),
        "fix": (FIX(close, C), on_valid_days(p, pd.DataFrame({o: cl[C] for o in IDS}), lambda s: s)),
        "ema": (EMA_CN(close, 3), on_valid_days(p, cl, lambda s: s.ewm(alpha=0.5, adjust=False).mean())),
    }


@pytest.mark.parametrize("name", ["close", "ratio", "rise", "ref2", "diff", "pe", "rank", "rank+ref", "fix", "ema"])
@pytest.mark.parametrize("start", ["2018-01-02", "2018-01-10"])
def test_formulas_match_pandas_on_the_raw_prices(market, name, start):
    factor, expected = _references(market)[name]
    check(execute_factor(factor, IDS, start, "2018-01-17"), expected, start)


def test_calls_in_a_row_over_other_instruments_get_their_own_columns(market):
    closes = on_valid_days(market.prices, wide(market.prices, "close"), lambda s: s)
    for ids in ([A, B, C], [A, B, C], [C, B, A], list(IDS)):
        got = execute_factor(close * 1, ids, "2018-01-02", "2018-01-17")
        assert list(got.columns) == ids
        np.testing.assert_allclose(got.to_numpy(), closes[ids].to_numpy(), rtol=1e-12, equal_nan=True)
        got.columns.name = "renamed"  # the caller's own Index: later calls keep theirs
    again = execute_factor(close * 1, list(IDS), "2018-01-02", "2018-01-17")
    assert again.columns.name is None and again.columns.equals(pd.Index(IDS))
    same = [A, B, C]
    for _ in range(2):  # one list, reordered in place between the calls
        got = execute_factor(close * 1, same, "2018-01-02", "2018-01-17")
        assert list(got.columns) == same
        np.testing.assert_allclose(got.to_numpy(), closes[same].to_numpy(), rtol=1e-12, equal_nan=True)
        same.reverse()


def test_universe_masks_only_cross_sectional_inputs(market):
    closes = on_valid_days(market.prices, wide(market.prices, "close"), lambda s: s)
    inside = members(market)
    check(
        execute_factor(RANK(close), IDS, "2018-01-02", "2018-01-17", universe=INDEX_CODE),
        closes.where(inside).rank(axis=1, pct=True),
    )
    # without a cross-sectional node the universe changes nothing
    check(execute_factor(close * 1, IDS, "2018-01-02", "2018-01-17", universe=INDEX_CODE), closes)


def test_a_constant_fills_the_columns_of_instruments_with_data(market):
    got = execute_factor(ConstantFactor(3), IDS, "2018-01-02", "2018-01-17")
    expected = pd.DataFrame({A: 3.0, B: 3.0, C: 3.0, D: np.nan}, index=DATES)
    check(got, expected)  # non-trading days included; D never traded


# ------------------------------------------------------------------ fixed instruments


def test_fixed_node_on_a_cross_sectional_factor(market):
    rank = on_valid_days(market.prices, wide(market.prices, "close"), lambda s: s).rank(axis=1, pct=True)
    pinned = pd.DataFrame({o: rank[A] for o in IDS})
    expected = on_valid_days(market.prices, pinned, lambda s: s)
    check(execute_factor(FIX(RANK(close), A), IDS, "2018-01-02", "2018-01-17"), expected)
    # The inner time-series factor reads a cross-sectional node that nothing else stores:
    # it is computed first, whatever order the dependencies come in.
    check(
        execute_factor(FIX(RANK(close) + 1, A), IDS, "2018-01-02", "2018-01-17"),
        on_valid_days(market.prices, pinned + 1, lambda s: s),
    )
    check(
        execute_factor(close * 0 + FIX(RANK(close) + 1, A) + RANK(close) * 0, IDS, "2018-01-02", "2018-01-17"),
        on_valid_days(market.prices, pinned + 1, lambda s: s),
    )


def test_cross_sectional_nodes_leave_the_context_once_read(market):
    # the same node read at two depths, first by a nested node and then by the factor
    ranked = RANK(close)
    factor = RANK(close * 0 + ranked) + ranked * 0 + FIX(ranked + 1, A) * 0
    ranks = on_valid_days(market.prices, wide(market.prices, "close"), lambda s: s).rank(axis=1, pct=True)
    expected = (
        ranks.rank(axis=1, pct=True)
        + ranks * 0
        + on_valid_days(market.prices, pd.DataFrame({o: ranks[A] for o in IDS}), lambda s: s * 0)
    )
    frame = ThreadingRunframe([close], IDS, DATES[0], "2018-01-17")
    leaves = dict(frame._context)
    check(ev._exec_factor(factor, IDS, frame), expected)
    assert frame._context.keys() == leaves.keys()  # only what it held before
    # a node the context held before the call stays, with the value the call computed
    frame.update(ranked, ranks * 0)
    check(ev._exec_factor(factor, IDS, frame), expected)
    assert frame._context.keys() == leaves.keys() | {ranked}
    check(frame._context[ranked], ranks)


def test_fixed_node_pinned_outside_the_requested_ids(market):
    got = execute_factor(FIX(close, E), IDS, "2018-01-02", "2018-01-17")
    assert got.isna().all().all()
    with pytest.raises(KeyError):
        execute_factor(FIX(RANK(close), E), IDS, "2018-01-02", "2018-01-17")


# ------------------------------------------------------------------ user leaves


def test_user_defined_leaf_is_loaded_on_the_pool(market):
    threads = []

    def turnover_per_trade(order_book_ids, start_date, end_date):
        threads.append(threading.current_thread())
        df = korvane.get_price(
            order_book_ids,
            start_date,
            end_date,
            fields=["total_turnover", "num_trades"],
            adjust_type="none",
            expect_df=True,
        )
        table = (df["total_turnover"] / df["num_trades"]).unstack("order_book_id")
        return table.reindex(index=korvane.get_trading_dates(start_date, end_date), columns=order_book_ids)

    leaf = UserDefinedLeafFactor("turnover_per_trade", turnover_per_trade)
    got = execute_factor(leaf, IDS, "2018-01-02", "2018-01-17")  # a bare user leaf takes the context road
    p = market.prices
    expected = on_valid_days(p, wide(p, "total_turnover", False) / wide(p, "num_trades", False), lambda s: s)
    check(got, expected)
    assert threads and all(t is not threading.current_thread() for t in threads)


# ------------------------------------------------------------------ shift, warm-up, end date


def test_instrument_with_no_more_valid_days_than_the_shift_is_not_evaluated(market):
    lengths = []

    def spy(s):
        lengths.append(len(s))
        return s

    factor = UnaryCombinedFactor(spy, REF(close, 2))
    # B has 2 valid days up to 01-10 and 3 up to 01-11; the store has no history before 01-02
    got = execute_factor(factor, [B], "2018-01-09", "2018-01-10")
    assert got[B].isna().all() and lengths == []
    got = execute_factor(factor, [B], "2018-01-09", "2018-01-11")
    assert lengths == [1]
    assert got[B].tolist()[:2] == [pytest.approx(np.nan, nan_ok=True)] * 2
    assert got.loc["2018-01-11", B] == 6.25  # B's close two valid days earlier (01-09)


@pytest.mark.parametrize(
    "factor, offset, dma_asked",
    [
        (close + 1, None, True),
        (REF(close, 5), -131, False),
        (EMA_CN(close, 3), -126, True),
        (RANK(EMA_CN(close, 3)), -126, True),
        (FIX(EMA_CN(close, 3), A) * 2, -126, True),
    ],
)
def test_warm_up_start(market, monkeypatch, factor, offset, dma_asked):
    client = RecordingClient()
    asked = []
    use_dma = ev.use_dma
    monkeypatch.setattr(ev, "korvane", client)
    monkeypatch.setattr(ev, "use_dma", lambda f: asked.append(f) or use_dma(f))
    got = execute_factor(factor, IDS, "2018-01-06", "2018-01-17")
    calls = client.named("trading_date_offset")
    assert calls == ([] if offset is None else [((pd.Timestamp("2018-01-06"), offset), {})])
    assert bool(asked) == dma_asked
    assert got.index[0] == pd.Timestamp("2018-01-08")  # no warm-up rows


def test_end_date_rule(market, monkeypatch):
    def run(end, **replies):
        client = RecordingClient(**replies)
        monkeypatch.setattr(ev, "korvane", client)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = ev.ensure_end_date(end)
        return got, [str(w.message) for w in caught], client

    end = pd.Timestamp("2018-01-16")
    got, warned, client = run(end)
    assert got is end and warned == [] and [c[0] for c in client.calls] == ["get_latest_trading_date"]

    got, warned, client = run(LAST)
    assert got == LAST and warned == []
    # one request for the day's volumes of every common stock listed on it
    assert client.named("get_price") == [(([A, B, D], LAST, LAST), {"fields": "volume"})]

    got, warned, _ = run(pd.Timestamp("2018-01-20"))
    assert got == LAST
    assert warned == [
        "volumes after 2018-01-17 00:00:00 is not available currently! fallback to date: 2018-01-17 00:00:00!"
    ]

    for asked in (LAST, pd.Timestamp("2018-01-20")):
        got, warned, _ = run(asked, get_price=lambda *a, **k: None)
        assert got == pd.Timestamp("2018-01-16")
        assert warned == [
            "volumes at {} is not available currently! fallback to date: 2018-01-16 00:00:00!".format(asked)
        ]


def test_execute_factor_clamps_the_end_date(market):
    with pytest.warns(UserWarning, match="volumes after"):
        got = execute_factor(close, IDS, "2018-01-15", "2018-03-01")
    assert got.index[-1] == LAST and len(got) == 3


@pytest.mark.parametrize(
    "start, end",
    [
        ("2018-01-06", "2018-01-14"),
        ("2018-01-10", "2018-01-10"),
        ("2018-01-10 15:00", "2018-01-13"),
        ("2017-12-01", LAST),
    ],
    ids=["weekend-ends", "one-day", "start-with-a-time", "start-before-the-calendar"],
)
@pytest.mark.parametrize("factor", [close, RANK(close)], ids=["leaf", "cross-sectional"])
def test_result_rows_are_the_label_slice_of_the_whole_table(market, factor, start, end):
    whole = execute_factor(factor, IDS, DATES[0], LAST)
    got = execute_factor(factor, IDS, start, end)
    day = korvane.validators.ensure_date  # the dates as the client reads them
    pd.testing.assert_frame_equal(got, whole.loc[day(start, "start") : day(end, "end")])


# ------------------------------------------------------------------ roads and contexts


def test_single_non_price_field_goes_straight_to_the_client(market, monkeypatch):
    client = RecordingClient()
    monkeypatch.setattr(ev, "korvane", client)
    got = execute_factor(pe, IDS, "2018-01-02", "2018-02-01", universe=INDEX_CODE)
    assert [c[0] for c in client.calls] == ["get_factor"]
    assert client.calls[0][1:] == (
        (IDS, "pe_ratio", "2018-01-02", "2018-02-01"),
        {"universe": INDEX_CODE, "expect_df": True},
    )
    ref = market.valuations.pivot(index="date", columns="order_book_id", values="pe_ratio")
    np.testing.assert_array_equal(got[[A, B, C]].to_numpy(), ref.reindex(got.index)[[A, B, C]].to_numpy())

    monkeypatch.setattr(ev, "korvane", RecordingClient(get_factor=lambda *a, **k: None))
    with pytest.raises(TavrikDataUnavailable, match="^factor pe_ratio@2018-02-01 not available$"):
        execute_factor(pe, IDS, "2018-01-02", "2018-02-01")


def test_missing_data_reaches_the_caller(market, monkeypatch):
    monkeypatch.setattr(korvane, "get_factor", lambda *a, **k: None)
    with pytest.raises(TavrikDataUnavailable, match="^factor pe_ratio@2018-01-17 not available$"):
        execute_factor(pe * 2, IDS, "2018-01-02", "2018-01-17")


# when the client knows none of the ids, the missing-data message (of whichever field the
# run found missing first) says so
UNKNOWN_IDS = [
    lambda: Factor("close"),  # the context's price tables
    lambda: REF(Factor("close"), 2) * Factor("volume"),
    lambda: pe,  # straight to the client
    lambda: pe * 2,  # a pooled load
]


@pytest.mark.parametrize("make", UNKNOWN_IDS)
def test_unknown_ids_are_named_as_the_cause(market, make):
    factor = make()
    cause = "none of the instruments asked for is known to the data client: NOPE.XSHE, 000001.XSHX"
    with pytest.raises(TavrikDataUnavailable, match=r"^factor \w+@2018-01-17 not available: {}$".format(cause)):
        execute_factor(factor, ["NOPE.XSHE", "000001.XSHX"], "2018-01-02", "2018-01-17")
    with pytest.raises(TavrikDataUnavailable, match="not available: the instrument 000001.SZ is not known to the data"):
        execute_factor(factor, "000001.SZ", "2018-01-02", "2018-01-17")
    # with one known id among them the run goes on as before
    assert execute_factor(factor, ["NOPE.XSHE", A], "2018-01-02", "2018-01-17")[A].notna().any()


def test_runframe_class_is_constructed_like_the_default(market):
    made = []

    class Recording(ThreadingRunframe):
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))
            super().__init__(*args, **kwargs)

    got = execute_factor(REF(close, 1), IDS, "2018-01-03", "2018-01-17", universe="all", runframe_class=Recording)
    (leaves, ids, start, end), kwargs = made[0]
    assert leaves == [close] and ids == IDS and kwargs == {"universe": "all"}
    assert start == pd.Timestamp("2018-01-02") and end == LAST
    assert got.index[0] == pd.Timestamp("2018-01-03")
