import threading

import numpy as np
import pandas as pd
import pytest
from helpers import RecordingClient, RecordingPool
from tiny_market import DATES, IDS, INDEX_CODE, A, B, C, D, E, traded, wide

from tavrik import FIX, RANK, REF, Factor, Pricing
from tavrik.engine_v2 import runframe as rf
from tavrik.engine_v2.runframe import ThreadingRunframe
from tavrik.exception import TavrikDataUnavailable
from tavrik.interface import UserDefinedLeafFactor

START, END = "2018-01-02", "2018-01-17"


def leaves(*names):
    return [Factor(n) for n in names]


def names(fs):
    return [f.name for f in fs]


# ------------------------------------------------------------------ price allocation


@pytest.mark.parametrize(
    "given, adjusted, unadjusted, volume",
    [
        ([], [], ["volume"], "volume_unadjusted"),
        (["close"], ["close", "volume"], [], "volume"),
        (["total_turnover", "close"], ["close", "total_turnover", "volume"], [], "volume"),
        (["close_unadjusted", "num_trades"], [], ["close", "num_trades", "volume"], "volume_unadjusted"),
        (["total_turnover"], [], ["volume", "total_turnover"], "volume_unadjusted"),
        (["close", "close_unadjusted"], ["close"], ["close", "volume"], "volume_unadjusted"),
        (["volume", "close_unadjusted", "total_turnover"], ["volume"], ["close", "total_turnover"], "volume"),
    ],
)
def test_price_calls_follow_the_allocation_table(market, monkeypatch, given, adjusted, unadjusted, volume):
    client = RecordingClient()
    monkeypatch.setattr(rf, "korvane", client)
    frame = ThreadingRunframe(leaves(*given), IDS, START, END)

    calls = {kw["adjust_type"]: kw for _, kw in client.named("get_price")}
    assert set(calls) == {t for t, f in (("post_volume", adjusted), ("none", unadjusted)) if f}
    for adjust_type, fields in (("post_volume", adjusted), ("none", unadjusted)):
        if fields:
            assert calls[adjust_type]["fields"] == fields
            assert calls[adjust_type]["frequency"] == "1d" and calls[adjust_type]["expect_df"] is True
    assert frame._volume_factor == Factor(volume)
    assert isinstance(frame._context[Factor(volume)], pd.DataFrame)  # even when nobody asked
    assert frame.index.equals(DATES) and frame.mask is None


def test_allocation_returns_leaves_and_keeps_the_callers_order():
    vol, adj, unadj = rf._allocate_price_call([Pricing.close, Factor("num_trades"), Factor("open")])
    assert vol is rf.VOLUME_FACTOR
    assert names(adj) == ["close", "open", "num_trades", "volume"] and unadj == []
    assert Pricing.close in rf.PRICING_FACTORS and len(rf.PRICING_FACTORS) == 12


# ------------------------------------------------------------------ values on the run's dates


def test_leaf_values_are_the_instruments_values_on_its_trading_days(market):
    frame = ThreadingRunframe(leaves("close", "total_turnover"), IDS, START, END)
    ref_close, ref_turnover, ok = (
        wide(market.prices, "close"),
        wide(market.prices, "total_turnover"),
        traded(market.prices),
    )
    for oid in (A, B, C):
        mask = frame.get_mask_for(oid)
        np.testing.assert_array_equal(mask, ok[oid].to_numpy())
        np.testing.assert_array_equal(frame.get_factor_value(Factor("close"), oid), ref_close[oid][ok[oid]].to_numpy())
        np.testing.assert_array_equal(
            frame.get_factor_value(Factor("total_turnover"), oid), ref_turnover[oid][ok[oid]].to_numpy()
        )
    # an instrument without any price row: all-false mask, nothing to serve
    assert frame.get_mask_for(D).dtype == bool and not frame.get_mask_for(D).any()
    assert len(frame.get_mask_for(D)) == frame.ndays == 12
    assert frame.get_factor_value(Factor("close"), D).shape == (0,)


def test_a_date_the_client_leaves_out_does_not_shift_later_values(market):
    # Asked for A alone, the price result has no row at all on 01-09.  Its table is
    # served on the run's dates: 01-09 is no trading day and 01-10 keeps 01-10's price.
    frame = ThreadingRunframe(leaves("close"), [A], START, END)
    table = frame._context[Factor("close")]
    assert table.index.equals(frame.index)
    assert table.loc["2018-01-09", A] == 0
    mask = frame.get_mask_for(A)
    assert not mask[5] and mask[6]
    ok = traded(market.prices)[A]
    np.testing.assert_array_equal(
        frame.get_factor_value(Factor("close"), A), wide(market.prices, "close")[A][ok].to_numpy()
    )


def test_non_price_field_loads_on_the_pool_and_is_aligned_when_served(market, monkeypatch):
    def gappy_get_factor(*args, **kwargs):  # the client leaves out 01-04 for everyone
        df = real(*args, **kwargs)
        return df[df.index.get_level_values("date") != pd.Timestamp("2018-01-04")]

    import korvane

    real = korvane.get_factor
    monkeypatch.setattr(rf, "korvane", RecordingClient(get_factor=gappy_get_factor))
    frame = ThreadingRunframe(leaves("close", "pe_ratio"), IDS, START, END)
    assert isinstance(frame._context[Factor("pe_ratio")], rf.AsyncResult)

    values = frame.get_factor_value(Factor("pe_ratio"), C)
    assert isinstance(frame._context[Factor("pe_ratio")], pd.DataFrame)  # the result replaced the task
    expected = market.valuations.pivot(index="date", columns="order_book_id", values="pe_ratio").reindex(DATES)
    expected.loc["2018-01-04"] = np.nan
    ok = traded(market.prices)[C]
    np.testing.assert_array_equal(values, expected[C][ok].to_numpy())
    # A has no pe_ratio row on 01-09, and did not trade then either
    np.testing.assert_array_equal(
        frame.get_factor_value(Factor("pe_ratio"), A), expected[A][traded(market.prices)[A]].to_numpy()
    )


def test_client_functions_replaced_on_the_package_are_what_the_context_serves(market, monkeypatch):
    """A researcher's get_price / get_factor set on korvane itself (not a stand-in
    client) is asked, so its answers, not the store's, become the context's tables."""
    import korvane

    real_price, real_factor = korvane.get_price, korvane.get_factor
    monkeypatch.setattr(korvane, "get_price", lambda *a, **k: real_price(*a, **k) * 2)
    monkeypatch.setattr(korvane, "get_factor", lambda *a, **k: real_factor(*a, **k) + 1)
    frame = ThreadingRunframe(leaves("close", "pe_ratio"), IDS, START, END)
    frame.get_factor_value(Factor("pe_ratio"), A)  # the pool's load, served
    long = real_price(IDS, START, END, fields=["close", "volume"], adjust_type="post_volume", expect_df=True)
    for field in ("close", "volume"):
        expected = (long[field] * 2).unstack("order_book_id", fill_value=0).reindex(frame.index, fill_value=0)
        pd.testing.assert_frame_equal(frame._context[Factor(field)], expected, check_names=False)
    pe = real_factor(IDS, "pe_ratio", START, END, expect_df=True)["pe_ratio"].unstack("order_book_id") + 1
    np.testing.assert_array_equal(frame._context[Factor("pe_ratio")].to_numpy(), pe.reindex(frame.index).to_numpy())


def _long_prices(shape):
    """A long price result of an odd shape, as another client might send it: rows out of
    order, levels unsorted, an instrument without rows, a date outside the run, run dates
    without any row, NaN values."""
    rng = np.random.default_rng(7)
    pairs = [
        (oid, d)
        for oid in (C, A, B)
        for d in DATES[1:-3].append(pd.DatetimeIndex(["2017-12-29"]))
        if not (oid == A and d == DATES[5])
    ]
    pairs = [pairs[k] for k in rng.permutation(len(pairs))]
    ids, dates = [p[0] for p in pairs], [p[1] for p in pairs]
    id_level = pd.Index([C, E, A, B])  # E: a level entry without rows
    date_level = pd.DatetimeIndex(sorted(set(dates), reverse=True))
    index = pd.MultiIndex(
        levels=[id_level, date_level],
        codes=[id_level.get_indexer(ids), date_level.get_indexer(dates)],
        names=["order_book_id", "date"],
    )
    if shape == "date-first":
        index = index.swaplevel()
    values = {f: rng.normal(10, 1, len(pairs)) for f in ("close", "volume")}
    values["close"][3] = np.nan
    if shape == "int-volume":  # another dtype: pandas keeps it
        values["volume"] = rng.integers(0, 5, len(pairs))
    if shape == "repeated-row":
        index = index.append(index[:1])
        values = {f: np.append(v, v[0]) for f, v in values.items()}
    return pd.DataFrame(values, index=index)


@pytest.mark.parametrize("shape", ["unsorted", "date-first", "int-volume"])
def test_price_tables_equal_pandas_unstack_of_any_long_result(market, monkeypatch, shape):
    result = _long_prices(shape)
    monkeypatch.setattr(rf, "korvane", RecordingClient(get_price=lambda *a, **k: result))
    frame = ThreadingRunframe(leaves("close"), IDS, START, END)
    for field in ("close", "volume"):
        expected = result[field].unstack("order_book_id", fill_value=0).reindex(frame.index, fill_value=0)
        pd.testing.assert_frame_equal(frame._context[Factor(field)], expected)
    np.testing.assert_array_equal(
        frame.get_factor_value(Factor("close"), C), expected_close_on_traded_days(result, frame, C)
    )


def expected_close_on_traded_days(result, frame, oid):
    close = result["close"].unstack("order_book_id").reindex(frame.index)[oid]
    volume = result["volume"].unstack("order_book_id").reindex(frame.index)[oid]
    return close[volume > 0].to_numpy()


def test_repeated_rows_in_a_price_result_are_refused_as_pandas_refuses_them(market, monkeypatch):
    result = _long_prices("repeated-row")
    monkeypatch.setattr(rf, "korvane", RecordingClient(get_price=lambda *a, **k: result))
    with pytest.raises(ValueError, match="duplicate"):
        ThreadingRunframe(leaves("close"), IDS, START, END)


@pytest.mark.parametrize(
    "reply",
    [
        lambda df: None,
        lambda df: df.iloc[0:0],
        lambda df: df[df.index.get_level_values("date") < pd.Timestamp("2018-01-17")],
    ],
    ids=["none", "empty", "ends-early"],
)
def test_missing_field_data_raises_at_every_request(market, monkeypatch, reply):
    import korvane

    monkeypatch.setattr(rf, "korvane", RecordingClient(get_factor=lambda *a, **k: reply(korvane.get_factor(*a, **k))))
    frame = ThreadingRunframe(leaves("close", "pe_ratio"), IDS, START, END)  # no error yet
    for _ in range(2):
        with pytest.raises(TavrikDataUnavailable) as info:
            frame.get_factor_value(Factor("pe_ratio"), A)
        assert info.value.args == ("factor pe_ratio@2018-01-17 not available",)


@pytest.mark.parametrize("factor_leaves, field", [(["close"], "close"), (["pe_ratio"], "volume_unadjusted")])
def test_price_call_without_result_reports_unavailable_data(market, factor_leaves, field):
    with pytest.raises(TavrikDataUnavailable, match="^factor {}@2018-01-17 not available$".format(field)):
        ThreadingRunframe(leaves(*factor_leaves), [D], START, END)


# ------------------------------------------------------------------ the pool


def test_pool_tasks_order_and_universe(market, monkeypatch):
    seen = {}

    def mine(order_book_ids, start_date, end_date):
        seen["thread"] = threading.current_thread()
        return pd.DataFrame(1.0, index=pd.to_datetime(["2018-01-02", "2018-01-03"]), columns=order_book_ids)

    class Recording(ThreadingRunframe):
        pool = RecordingPool(ThreadingRunframe.pool)

    client = RecordingClient()
    monkeypatch.setattr(rf, "korvane", client)
    user = UserDefinedLeafFactor("mine", mine)
    frame = Recording([user, Factor("pe_ratio"), Factor("close")], IDS, "2018-01-02", "2018-01-03", universe="all")
    submitted = Recording.pool.submitted
    assert submitted[0] == (rf._ensure_data_frame_get_factor, (IDS, "pe_ratio", "2018-01-02", "2018-01-03", "all"))
    assert submitted[1][1] == (IDS, "2018-01-02", "2018-01-03")  # no universe for user leaves
    assert len(submitted) == 2
    np.testing.assert_array_equal(frame.get_factor_value(user, C), [1.0, 1.0])
    assert seen["thread"] is not threading.current_thread()
    assert all("universe" not in kw for _, kw in client.named("get_price"))
    frame.get_factor_value(Factor("pe_ratio"), C)  # the pool's call has been made
    # this context's call (a load left running by an earlier test may be recorded too)
    ours = [kw for args, kw in client.named("get_factor") if args[1:4] == ("pe_ratio", "2018-01-02", "2018-01-03")]
    assert ours == [{"universe": "all", "expect_df": True}]


def test_failed_load_raises_in_the_evaluating_thread_each_time(market):
    def broken(order_book_ids, start_date, end_date):
        raise RuntimeError("no data for you")

    user = UserDefinedLeafFactor("broken", broken)
    frame = ThreadingRunframe([user], IDS, START, END)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="no data for you"):
            frame.get_factor_value(user, A)


# ------------------------------------------------------------------ masks and serving


def test_mask_cache_holds_one_instrument(market):
    frame = ThreadingRunframe(leaves("close"), IDS, START, END)
    first = frame.get_mask_for(A)
    assert frame.get_mask_for(A) is first
    frame.get_mask_for(B)
    again = frame.get_mask_for(A)
    assert again is not first and np.array_equal(again, first)


def test_served_nodes_drop_their_shift(market):
    frame = ThreadingRunframe(leaves("close"), IDS, START, END)
    ok = traded(market.prices)
    close = wide(market.prices, "close")

    ranked = RANK(REF(Factor("close"), 2))  # a cross-sectional node of shift 2
    table = pd.DataFrame(np.arange(48.0).reshape(12, 4), index=frame.index, columns=IDS)
    frame.update(ranked, table * 0)
    frame.update(ranked, table)  # the second value replaces the first
    np.testing.assert_array_equal(frame.get_factor_value(ranked, C), table[C][ok[C]].to_numpy()[2:])

    # a fixed node serves the pinned values on the requesting instrument's days
    pinned = FIX(REF(Factor("close"), 1), C)
    frame.update(pinned, close[C])
    got = frame.get_factor_value(pinned, B)
    assert isinstance(got, pd.Series)
    np.testing.assert_array_equal(got.to_numpy(), close[C][ok[B]].to_numpy()[1:])  # NaN where C had none
    frame.update(pinned, close[C].to_numpy())
    np.testing.assert_array_equal(frame.get_factor_value(pinned, A), close[C][ok[A]].to_numpy()[1:])

    # a node frame without the instrument's column gives NaN on its days; more shift
    # than days gives nothing
    frame.update(ranked, table.drop(columns=[B]))
    got = frame.get_factor_value(ranked, B)
    assert got.shape == (ok[B].sum() - 2,) and np.isnan(got).all()
    deep = RANK(REF(Factor("close"), 30))
    frame.update(deep, table)
    assert frame.get_factor_value(deep, A).shape == (0,)


def test_never_loaded_node_is_a_key_error(market):
    frame = ThreadingRunframe(leaves("close"), IDS, START, END)
    with pytest.raises(KeyError):
        frame.get_factor_value(Factor("open"), A)


# ------------------------------------------------------------------ universe masks


def test_universe_all_follows_listing_and_delisting(market):
    ids = [A, B, C, D, E, "999999.XSHE"]
    frame = ThreadingRunframe(leaves("close"), ids, START, END, universe="all")
    mask = frame.mask
    assert mask.index.equals(frame.index)
    assert list(mask.columns) == [A, B, C, D, E]  # an id the client does not list has no column
    expected = pd.DataFrame(
        {
            A: True,
            B: DATES >= pd.Timestamp("2018-01-09"),  # listing day inside
            C: DATES < pd.Timestamp("2018-01-16"),  # delisting day outside
            D: True,
            E: False,  # not yet listed
        },
        index=DATES,
    )
    pd.testing.assert_frame_equal(mask, expected, check_names=False, check_freq=False)


def test_universe_index_code_marks_members_per_date(market, monkeypatch):
    client = RecordingClient()
    monkeypatch.setattr(rf, "korvane", client)
    frame = ThreadingRunframe(leaves("close"), [A, B, C, D], START, END, universe=INDEX_CODE)
    assert client.named("all_instruments") == []
    mask = frame.mask.loc[:, [A, B, C, D]]
    assert mask.index.equals(frame.index)
    np.testing.assert_array_equal(mask[A], True)
    np.testing.assert_array_equal(mask[B], DATES >= pd.Timestamp("2018-01-11"))
    np.testing.assert_array_equal(mask[C], DATES < pd.Timestamp("2018-01-15"))
    np.testing.assert_array_equal(mask[D], False)  # never a member


def test_universe_membership_dates_are_converted(market, monkeypatch):
    # A client that keys its mapping by date text: the dates still match the run's.
    reply = {"2018-01-04": [B], "2018-01-02": [A, C], "2018-01-03": [A]}
    monkeypatch.setattr(rf, "korvane", RecordingClient(index_components=lambda *a, **k: reply))
    frame = ThreadingRunframe(leaves("close"), [A, B, C], START, "2018-01-04", universe=INDEX_CODE)
    expected = pd.DataFrame({A: [True, True, False], B: [False, False, True], C: [True, False, False]}, index=DATES[:3])
    pd.testing.assert_frame_equal(frame.mask, expected, check_names=False, check_freq=False)


@pytest.mark.parametrize("reply", [None, {}])
def test_universe_without_any_membership_is_refused(market, monkeypatch, reply):
    client = RecordingClient(index_components=lambda *a, **k: reply)
    monkeypatch.setattr(rf, "korvane", client)
    with pytest.raises(ValueError, match="universe: no components of index ''"):
        ThreadingRunframe(leaves("close"), IDS, START, END, universe="")
    assert client.named("index_components")[0][0] == ("",)  # the empty text is an index code


# ------------------------------------------------------------------ price tables from whole columns

PRICE_LEAVES = ["open", "close", "high", "low", "volume", "total_turnover", "num_trades"]
PRICE_LEAVES += ["open_unadjusted", "close_unadjusted", "volume_unadjusted"]
OTHER_LEAVES = ["market_cap", "pe_ratio", "revenue"]


@pytest.fixture(scope="module")
def sample_market(tmp_path_factory):
    """A generated market (suspensions, listings, delistings, splits) and the same store
    without the column matrices it keeps beside its rows."""
    import shutil

    import duckdb

    import korvane.sample

    folder = tmp_path_factory.mktemp("whole")
    path = korvane.sample.generate_store(folder / "s.duckdb", n_stocks=40, start="2019-01-01", end="2019-12-31", seed=4)
    bare = folder / "bare.duckdb"
    shutil.copyfile(path, bare)
    con = duckdb.connect(str(bare))
    for table in ("prices", "valuations", "style_exposures"):
        con.execute("DROP TABLE IF EXISTS {}_columns".format(table))
    con.close()
    return path, bare


@pytest.mark.parametrize("store", ["kept", "rows-only"])
def test_tables_cut_from_whole_columns_equal_the_long_tables(sample_market, monkeypatch, store):
    import korvane

    path = sample_market[0] if store == "kept" else sample_market[1]
    served = []

    def spy(real, whole=lambda args: True):
        def call(*args):  # asked for the client's own get_price / get_factor only
            got = real(*args)
            if whole(args):
                served.append(got is not None)
            return got

        return call

    daily = lambda args: korvane.schema.FACTOR_FIELD_TABLE[args[1]] != "financials"  # noqa: E731
    monkeypatch.setattr(korvane.api, "_price_parts", spy(korvane.api._price_parts))
    monkeypatch.setattr(korvane.api, "_factor_cut", spy(korvane.api._factor_cut, daily))
    with korvane.use_store(path):
        every = korvane.all_instruments("CS").order_book_id.tolist()
        days = korvane.get_trading_dates("2019-01-01", "2019-12-31")
        cases = [
            (every, days[0], days[-1]),
            (every[::-2] + ["000000.XSHE"], days[20], days[200]),
            (every[1::3], days[100], days[100]),
        ]
        for ids, start, end in cases:
            fast = ThreadingRunframe(leaves(*PRICE_LEAVES, *OTHER_LEAVES), ids, start, end)
            with monkeypatch.context() as m:
                m.setattr(rf, "korvane", RecordingClient())  # its get_price is not the client's own
                slow = ThreadingRunframe(leaves(*PRICE_LEAVES, *OTHER_LEAVES), ids, start, end)
            for leaf in leaves(*OTHER_LEAVES):
                fast.get_factor_value(leaf, ids[0])  # the pool's loads
                slow.get_factor_value(leaf, ids[0])
            for leaf in leaves(*PRICE_LEAVES, *OTHER_LEAVES):
                pd.testing.assert_frame_equal(fast._context[leaf], slow._context[leaf], check_exact=True)
                fast._context[leaf].iloc[0, 0] = -1.0  # a table of its own, not the cache's
    assert served and all(served)
