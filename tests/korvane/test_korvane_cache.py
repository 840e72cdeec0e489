"""The panel cache: answers identical with and without it, nothing a caller
does reaches the cache, invalidation, the byte budget and its settings."""

import os
import shutil
import subprocess
import sys

import duckdb
import numpy as np
import pandas as pd
import pytest
from korvane_fixtures import A, B, D, build_tiny_store, tiny_tables

import korvane
from korvane import cache, columns, sample

PYTHON_PATH = os.path.dirname(os.path.dirname(korvane.__file__))


@pytest.fixture(scope="module")
def market(tmp_path_factory):
    return sample.generate_store(
        tmp_path_factory.mktemp("c") / "c.duckdb", n_stocks=50, start="2019-01-01", end="2020-06-30", seed=9
    )


@pytest.fixture(scope="module")
def bare_market(market, tmp_path_factory):
    """The same market as a store written before daily tables were kept
    column by column: rows only."""
    path = tmp_path_factory.mktemp("bare") / "bare.duckdb"
    shutil.copyfile(market, path)
    con = duckdb.connect(str(path))
    for table in ("prices", "valuations", "style_exposures"):
        con.execute("DROP TABLE IF EXISTS {}_columns".format(table))
    con.close()
    return path


def _requests(ids, dates):
    rng = np.random.default_rng(5)
    for k in range(6):
        pool = list(rng.choice(ids, size=20, replace=False)) + ["999999.XSHE"]
        lo = int(rng.integers(len(dates) - 60))
        s, e = dates[lo], dates[lo + int(rng.integers(1, 60))]
        adjust = ["post", "none", "pre", "post_volume", "pre_volume"][k % 5]
        yield lambda: korvane.get_price(
            pool, s, e, fields=["close", "volume", "high"], adjust_type=adjust, expect_df=True
        )
        yield lambda: korvane.get_price(pool, s, e, fields="close", adjust_type=adjust)
        yield lambda: korvane.get_price(pool[0], s, e, fields=["open", "close"])
        yield lambda: korvane.get_factor(pool, ["market_cap", "revenue", "pe_ratio"], s, e, expect_df=True)
        yield lambda: korvane.get_factor(pool, "market_cap", s, s)
        yield lambda: korvane.get_factor(pool, "pb_ratio", s, e)
        yield lambda: korvane.get_style_factor_exposure(pool, s, e, ["size", "beta"])


def _same(got, want):
    if isinstance(want, pd.DataFrame):
        pd.testing.assert_frame_equal(got, want)
    else:
        pd.testing.assert_series_equal(got, want)


def test_answers_are_identical_with_and_without_the_cache(market, bare_market):
    with korvane.use_store(market):
        ids = korvane.all_instruments("CS").order_book_id.tolist()
        dates = korvane.get_trading_dates("2019-01-01", "2020-06-30")
        calls = list(_requests(ids, dates)) + [
            # whole-market requests: cut from the columns the store keeps
            lambda: korvane.get_price(ids, dates[0], dates[-1], fields=["close", "volume"], expect_df=True),
            lambda: korvane.get_price(ids, dates[5], dates[-9], fields=["open", "close"], adjust_type="pre_volume"),
            lambda: korvane.get_factor(ids, ["market_cap", "num_trades"], dates[1], dates[-1], expect_df=True),
            lambda: korvane.get_style_factor_exposure(ids, dates[0], dates[-1], ["size"]),
        ]
        old = korvane.set_panel_cache(0)
        try:
            plain = [c() for c in calls]
            with korvane.use_store(bare_market):
                rows_only = [c() for c in calls]
        finally:
            korvane.set_panel_cache(old)
        cold = [c() for c in calls]
        hits = korvane.panel_cache_info()["hits"]
        warm = [c() for c in calls]
        assert korvane.panel_cache_info()["hits"] >= hits + len(calls)
        for r, p, c, w in zip(rows_only, plain, cold, warm):
            _same(p, r)
            _same(c, r)
            _same(w, r)


def test_grid_panels_placed_or_cut_from_columns_equal_the_sorted_join(market):
    with korvane.use_store(market):
        store = korvane.api.get_store()
        every = korvane.all_instruments().order_book_id.tolist()
        ids = every[::-3] + ["nope"]
        dates = korvane.get_trading_dates("2019-01-01", "2020-06-30")
        for table, cols in (("valuations", ["market_cap", "pe_ratio"]), ("style_exposures", ["size"])):
            # asked for whole: the columns are loaded into the cache
            assert store._from_columns(table, cols, every, dates[0], dates[-1], True)
            for s, e in (
                (dates[0], dates[-1]),
                (dates[40], dates[40]),
                (pd.Timestamp("2019-01-05"), pd.Timestamp("2019-01-06")),
            ):
                ordered = store._ordered_panel(table, cols, ids, s, e, True)
                for got in (
                    store._placed_panel(table, cols, ids, s, e),
                    store._from_columns(table, cols, ids, s, e, True),
                ):
                    np.testing.assert_array_equal(got.pos, ordered.pos)
                    np.testing.assert_array_equal(got.days, ordered.days)
                    for c in cols:
                        np.testing.assert_array_equal(got.columns[c], ordered.columns[c])


@pytest.mark.parametrize(
    "table, cols, budget",
    [
        ("style_exposures", ["size", "beta"], None),  # whole columns loaded into the cache
        ("prices", ["close", "volume", "adj_factor"], None),  # kept in the store, and cached
        ("prices", ["close", "volume", "adj_factor"], 0),  # kept in the store, cache off
    ],
)
def test_rows_cut_from_whole_columns_equal_the_sorted_join(market, table, cols, budget):
    with korvane.use_store(market):
        store = korvane.api.get_store()
        every = korvane.all_instruments().order_book_id.tolist()
        ids = every[1::2][::-1] + ["nope"]
        dates = korvane.get_trading_dates("2019-01-01", "2020-06-30")
        old = korvane.set_panel_cache(budget) if budget is not None else None
        try:
            assert store._from_columns(table, cols, every, dates[0], dates[-1], False)
            for s, e in ((dates[0], dates[-1]), (dates[70], dates[70]), (dates[3], dates[90])):
                ordered = store._ordered_panel(table, cols, ids, s, e, False)
                got = store._from_columns(table, cols, ids, s, e, False)
                np.testing.assert_array_equal(got.pos, ordered.pos)
                np.testing.assert_array_equal(got.days, ordered.days)
                for c in cols:
                    np.testing.assert_array_equal(got.columns[c], ordered.columns[c])
        finally:
            if old is not None:
                korvane.set_panel_cache(old)


def test_rows_off_the_calendar_are_still_served(tmp_path):
    tables = tiny_tables()
    del tables["calendar"]  # the calendar: the days with prices
    style = tables["style_exposures"]
    tables["style_exposures"] = pd.concat(
        [style, pd.DataFrame({"order_book_id": [A], "date": ["2018-01-06"], "size": [9.0]})], ignore_index=True
    )
    path = korvane.build_store(tmp_path / "s.duckdb", **tables)
    with korvane.use_store(path):
        for _ in range(3):
            got = korvane.get_style_factor_exposure([A, B], "2018-01-01", "2018-01-31", "size")
            assert got.loc[(A, pd.Timestamp("2018-01-06")), "size"] == 9.0
            assert len(got) == 4


@pytest.mark.filterwarnings("error::DeprecationWarning")  # none of DuckDB's reaches a caller
@pytest.mark.parametrize("batch_rows", [1, 7, 1000])
def test_results_read_in_batches_of_any_size_equal_the_sorted_join(market, tmp_path, monkeypatch, batch_rows):
    with korvane.use_store(market):
        store = korvane.api.get_store()
        every = korvane.all_instruments().order_book_id.tolist()
        s, e = korvane.get_trading_dates("2019-01-01", "2020-06-30")[[0, -1]]
        valuations = ["market_cap", "pe_ratio"]
        want = [store._ordered_panel("valuations", valuations, every, s, e, True)]
        want.append(store._ordered_panel("prices", ["close"], every, s, e, False))
        monkeypatch.setattr(columns, "STREAM_ROWS", batch_rows)
        old = korvane.set_panel_cache(0)
        try:
            placed = store._placed_panel("valuations", valuations, every, s, e)  # rows placed as they come
            kept = store._from_columns("prices", ["close"], every, s, e, False)  # the columns the store keeps
        finally:
            korvane.set_panel_cache(old)
        for got, ordered in zip((placed, kept), want):
            np.testing.assert_array_equal(got.pos, ordered.pos)
            np.testing.assert_array_equal(got.days, ordered.days)
            for c in ordered.columns:
                np.testing.assert_array_equal(got.columns[c], ordered.columns[c])
    # a row off the calendar in a batch of its own, or among rows on it
    tables = tiny_tables()
    del tables["calendar"]
    extra = pd.DataFrame({"order_book_id": [A], "date": ["2018-01-06"], "size": [9.0]})
    tables["style_exposures"] = pd.concat([tables["style_exposures"], extra], ignore_index=True)
    with korvane.use_store(korvane.build_store(tmp_path / "s.duckdb", **tables)):
        for _ in range(3):
            got = korvane.get_style_factor_exposure([A, B], "2018-01-01", "2018-01-31", "size")
            assert got.loc[(A, pd.Timestamp("2018-01-06")), "size"] == 9.0
            assert len(got) == 4


def test_callers_cannot_write_into_the_cache(tmp_path):
    path = build_tiny_store(tmp_path / "s.duckdb")
    with korvane.use_store(path):

        def calls():
            return [
                korvane.get_price(
                    [A, B], "2018-01-02", "2018-01-12", adjust_type="none", fields=["close", "volume"], expect_df=True
                ),
                korvane.get_price(A, "2018-01-02", "2018-01-12", fields="close", adjust_type="none"),
                korvane.get_factor([A, B], ["market_cap", "pe_ratio"], "2018-01-02", "2018-01-04", expect_df=True),
                korvane.get_factor([A, B], "market_cap", "2018-01-02", "2018-01-02"),
                korvane.get_style_factor_exposure([A, B], "2018-01-02", "2018-01-04"),
            ]

        want = [x.copy(deep=True) for x in calls()]
        for got in calls():
            values = got.to_numpy()
            if values.flags.writeable:
                values[...] = -1.0
            got.iloc[0] = -2.0
            if isinstance(got, pd.DataFrame):
                got[got.columns[0]] = -3.0
            got.index.names = ["x"] * got.index.nlevels
        for got, w in zip(calls(), want):
            _same(got, w)


def test_cache_follows_the_store(tmp_path):
    one = build_tiny_store(tmp_path / "one.duckdb")
    tables = tiny_tables()
    tables["prices"] = tables["prices"].assign(close=5.0)
    two = korvane.build_store(tmp_path / "two.duckdb", **tables)

    def close():
        return korvane.get_price([A, B], "2018-01-02", "2018-01-12", fields="close", adjust_type="none")[A].iloc[0]

    with korvane.use_store(one):
        assert close() == 10.0 and close() == 10.0
        korvane.init(two)
        assert close() == 5.0
        # the first store's entries went
        assert {key[0] for key in cache.panels._entries} == {korvane.api.get_store().serial}
        # a store rebuilt in place is seen without init, and not from the cache
        tables["prices"] = tables["prices"].assign(close=6.0)
        korvane.build_store(two, overwrite=True, **tables)
        assert close() == 6.0


def test_whole_columns_come_from_the_store_file_and_leave_no_database_buffers(tmp_path):
    """Whole columns are read through a connection of their own, whose DuckDB buffers go
    after each read; after the file at the store's path was replaced, a store opened
    before still reads them from its own file."""
    from korvane.store import Store

    path = build_tiny_store(tmp_path / "s.duckdb")
    tables = tiny_tables()
    tables["prices"] = tables["prices"].assign(close=5.0)

    def whole(store, name):
        got = store.whole_columns(
            "prices", [name], [A, B, D], *map(pd.Timestamp, ("2018-01-02", "2018-01-12")), grid=True
        )
        return got["values"][name][got["rows"][0], got["lo"]]

    def buffers(con):
        return con.execute("SELECT sum(memory_usage_bytes) FROM duckdb_memory()").fetchone()[0]

    first, second = Store(path), Store(path)
    try:
        opened = buffers(first._con)  # the small tables read when the store opened
        assert whole(first, "close") == 10.0 and whole(first, "open") > 0
        assert buffers(first._bulk) == 0 and buffers(first._con) == opened
        korvane.build_store(path, overwrite=True, **tables)
        assert whole(second, "close") == 10.0  # its first whole column, read after the swap
        assert second._bulk is None
    finally:
        first.close()
        second.close()
    assert first._bulk is None


def test_byte_budget_and_settings(tmp_path):
    path = build_tiny_store(tmp_path / "s.duckdb")
    with korvane.use_store(path):
        old = korvane.set_panel_cache("1K")
        try:
            for day in ("2018-01-02", "2018-01-03", "2018-01-04", "2018-01-05"):
                korvane.get_price([A, B], "2018-01-02", day, fields="close")
            info = korvane.panel_cache_info()
            assert info["limit"] == 1024 and 0 < info["bytes"] <= 1024
            assert info["entries"] < 4  # the oldest were evicted
            korvane.set_panel_cache(0)
            assert korvane.panel_cache_info()["entries"] == 0
            korvane.get_price([A, B], "2018-01-02", "2018-01-05", fields="close")
            assert korvane.panel_cache_info()["entries"] == 0
            with pytest.raises(ValueError, match="^nbytes:"):
                korvane.set_panel_cache(-1)
        finally:
            korvane.set_panel_cache(old)


@pytest.mark.parametrize(
    "text, nbytes",
    [
        ("0", 0),
        ("off", 0),
        ("OFF", 0),
        ("1024", 1024),
        ("512K", 512 << 10),
        ("1.5G", 3 << 29),
        ("256MiB", 256 << 20),
        ("256mb", 256 << 20),
        ("-1", None),
        ("lots", None),
        ("1Q", None),
    ],
)
def test_size_setting(text, nbytes):
    if nbytes is None:
        with pytest.raises(ValueError, match=cache.ENV_LIMIT):
            cache.parse_size(text)
    else:
        assert cache.parse_size(text) == nbytes


def test_environment_sets_the_budget():
    code = "import korvane; print(korvane.panel_cache_info()['limit'])"
    env = dict(os.environ, PYTHONPATH=PYTHON_PATH, KORVANE_PANEL_CACHE="64M")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.stdout.strip() == str(64 << 20), out.stderr
    env["KORVANE_PANEL_CACHE"] = "off"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.stdout.strip() == "0", out.stderr
    assert 0 < cache.default_limit() <= 2 << 30


def _tables_from_parts(parts, fields, dates):
    """The date-by-id tables ``price_tables``' parts describe, with numpy."""
    rows, lo, hi = parts["rows"], parts["lo"], parts["hi"]
    has = parts["has_row"][rows, lo:hi]
    factor = None
    if parts["factor"] is not None:
        factor = np.nan_to_num(parts["factor"][rows, lo:hi], nan=1.0)
        if parts["latest"] is not None:
            factor = factor / parts["latest"][:, None]
    tables = {}
    for f in fields:
        values = parts["values"][f][rows, lo:hi]
        if parts["scale"][f] > 0:
            values = values * factor
        elif parts["scale"][f] < 0:
            values = values / factor
        tables[f] = pd.DataFrame(np.where(has, values, 0.0).T, index=pd.DatetimeIndex(dates), columns=parts["ids"])
    return tables


def _unstacked(long, field, dates):
    return long[field].unstack("order_book_id", fill_value=0).reindex(pd.DatetimeIndex(dates), fill_value=0)


@pytest.mark.parametrize("adjust", ["none", "post", "pre", "post_volume", "pre_volume"])
def test_whole_column_parts_rebuild_get_price(market, adjust):
    """The parts the factor engine cuts its tables from give get_price's values."""
    with korvane.use_store(market):
        ids = korvane.all_instruments("CS").order_book_id.tolist()[::-2] + ["999999.XSHE"]
        dates = korvane.get_trading_dates("2019-03-01", "2019-11-30")
        fields = ["open", "close", "volume", "num_trades"]
        parts = korvane.price_tables(ids, dates[0], dates[-1], fields, adjust)
        assert "long" not in parts
        want = korvane.get_price(ids, dates[0], dates[-1], fields=fields, adjust_type=adjust, expect_df=True)
        for f, got in _tables_from_parts(parts, fields, dates).items():
            expected = _unstacked(want, f, dates)
            pd.testing.assert_frame_equal(got, expected, check_names=False, check_exact=True, check_freq=False)


def test_wide_table_road_serves_replaced_client_functions(market, monkeypatch):
    """price_tables, factor_table and listed_bars_on give the same answers
    through replaced get_price / get_factor / all_instruments (the package's
    own replaced, or functions given by keyword) as straight from the store,
    and the replaced functions are the ones asked."""
    with korvane.use_store(market):
        ids = korvane.all_instruments("CS").order_book_id.tolist()[1::3] + ["999999.XSHE"]
        dates = korvane.get_trading_dates("2019-05-01", "2019-09-30")
        s, e = dates[0], dates[-1]
        fields = ["close", "volume", "total_turnover"]
        days = [dates[0], dates[40], pd.Timestamp("2019-06-01")]  # a Saturday among them
        own_parts = korvane.price_tables(ids, s, e, fields, "pre_volume")
        own_tables = _tables_from_parts(own_parts, fields, dates)
        own_caps = korvane.factor_table(ids, "market_cap", s, e)
        own_listed = [korvane.listed_bars_on(d) for d in days]
        assert "long" not in own_parts and own_caps is not None

        asked = []

        def replaced(real):
            def call(*args, **kwargs):
                asked.append(real.__name__)
                return real(*args, **kwargs)

            return call

        stand_in = {n: replaced(getattr(korvane, n)) for n in ("get_price", "get_factor", "all_instruments")}
        by_keyword = (
            korvane.price_tables(ids, s, e, fields, "pre_volume", get_price=stand_in["get_price"]),
            korvane.factor_table(ids, "market_cap", s, e, get_factor=stand_in["get_factor"]),
            [korvane.listed_bars_on(d, stand_in["all_instruments"], stand_in["get_price"]) for d in days],
        )
        for name, func in stand_in.items():
            monkeypatch.setattr(korvane, name, func)
        by_default = (
            korvane.price_tables(ids, s, e, fields, "pre_volume"),
            korvane.factor_table(ids, "market_cap", s, e),
            [korvane.listed_bars_on(d) for d in days],
        )
        for parts, caps, listed in (by_keyword, by_default):
            for f in fields:
                pd.testing.assert_frame_equal(
                    _unstacked(parts["long"], f, dates), own_tables[f], check_names=False, check_freq=False
                )
            pd.testing.assert_frame_equal(caps, own_caps, check_names=False, check_freq=False)
            assert listed == own_listed
        assert set(asked) == {"get_price", "get_factor", "all_instruments"}
        assert korvane.price_tables(ids, s, e, fields, get_price=lambda *a, **k: None) == {"long": None}
        assert korvane.factor_table(ids, "market_cap", s, e, get_factor=lambda *a, **k: None) is None


def test_listed_bars_on_answers_as_the_listing_and_the_day_bars(tmp_path):
    """The engine's end-date question, answered directly, as all_instruments and a
    one-day get_price answer it; a day without any listed stock's row included."""
    tables = tiny_tables()
    prices = tables["prices"]
    tables["prices"] = prices[~((prices.order_book_id == B) & (prices.date == "2018-01-10"))]
    path = korvane.build_store(tmp_path / "gap.duckdb", **tables)
    with korvane.use_store(path):
        answers = {}
        for day in korvane.get_trading_dates("2018-01-02", "2018-01-12"):
            ids = korvane.all_instruments("CS", date=day).order_book_id.tolist()
            bars = korvane.get_price(ids, day, day, fields="volume") if ids else None
            expected = bars is not None and len(bars) > 0
            for _ in range(2):  # the second answer is the remembered one
                assert korvane.listed_bars_on(day) is expected
            answers[day.strftime("%Y-%m-%d")] = expected
        assert answers["2018-01-10"] is False and answers["2018-01-09"] is True
        nobody = korvane.all_instruments("CS").iloc[:0]
        assert korvane.listed_bars_on("2018-01-09", all_instruments=lambda *a, **k: nobody) is False


def test_instrument_tables_asked_again_are_the_callers_own(tmp_path):
    path = build_tiny_store(tmp_path / "s.duckdb")
    with korvane.use_store(path):
        for args in ((), ("CS",), ("CS", "2018-01-05")):
            want = korvane.all_instruments(*args).copy(deep=True)
            got = korvane.all_instruments(*args)
            got.loc[0, "symbol"] = "changed"
            got["listed_date"] = "1990-01-01"
            got.columns = list("abcdef")
            pd.testing.assert_frame_equal(korvane.all_instruments(*args), want)


def _without(tables, oid):
    return {k: t[t["order_book_id"] != oid] if "order_book_id" in t.columns else t for k, t in tables.items()}


def test_checked_id_lists_follow_the_store(tmp_path):
    """A list of ids asked for again is not checked again, but the store
    answers it from its own instruments: after init to another store and
    after the file is rebuilt in place."""
    one = build_tiny_store(tmp_path / "one.duckdb")
    two = korvane.build_store(tmp_path / "two.duckdb", **_without(tiny_tables(), B))
    ids = [A, B, "999999.XSHE"]

    def served():
        s, e = "2018-01-02", "2018-01-12"
        parts = korvane.price_tables(list(ids), s, e, ["close"], "post_volume")
        table = korvane.factor_table(list(ids), "market_cap", s, e)
        return {
            "get_price": korvane.get_price(list(ids), s, e, fields="close").columns.tolist(),
            "one day": korvane.get_price(list(ids), "2018-01-04", "2018-01-04", fields="volume").columns.tolist(),
            "get_factor": korvane.get_factor(list(ids), "market_cap", s, e, expect_df=True).index.levels[0].tolist(),
            "factor_table": table.columns.tolist(),
            "price_tables": parts["ids"],
            "styles": korvane.get_style_factor_exposure(list(ids), s, e).index.levels[0].tolist(),
        }

    with korvane.use_store(one):
        assert all(B in got for got in served().values())
        korvane.init(two)
        assert not [k for k, got in served().items() if B in got]
        korvane.build_store(two, overwrite=True, **tiny_tables())
        assert all(B in got for got in served().values())


def test_repeated_requests_hand_out_the_callers_own_objects(tmp_path):
    path = build_tiny_store(tmp_path / "s.duckdb")
    with korvane.use_store(path):
        ids = [A, B]
        s, e = "2018-01-02", "2018-01-12"

        def calls():
            return (
                korvane.get_price(ids, s, e, fields="close", adjust_type="none"),
                korvane.factor_table(ids, "market_cap", s, e),
                korvane.price_tables(ids, s, e, ["close"], "none"),
            )

        def snapshot(frame):  # a deep copy shares the axes: copy them too
            return pd.DataFrame(frame.to_numpy().copy(), index=frame.index.copy(), columns=frame.columns.copy())

        wide, table, parts = calls()
        want = (snapshot(wide), snapshot(table), list(parts["ids"]), parts["rows"].copy())
        for frame in (wide, table):
            frame.columns.name = "x"  # before a write, which gives the frame new axes
            frame.index.name = "y"
            frame.iloc[0, 0] = -1.0
        parts["ids"].reverse()
        with pytest.raises(ValueError):
            parts["rows"][0] = 3
        wide, table, parts = calls()
        pd.testing.assert_frame_equal(wide, want[0])
        pd.testing.assert_frame_equal(table, want[1])
        assert parts["ids"] == want[2] and np.array_equal(parts["rows"], want[3])
        # the request list changed in place is answered by its new content
        ids.remove(B)
        assert [x.columns.tolist() for x in calls()[:2]] == [[A], [A]]


def test_an_id_list_changed_in_place_is_answered_for_its_new_ids(tmp_path):
    with korvane.use_store(build_tiny_store(tmp_path / "one.duckdb")):
        ids = [A, B]
        s, e = "2018-01-02", "2018-01-12"

        def served(asked):
            return korvane.get_price(asked, s, e, fields="close").columns.tolist()

        assert served(ids) == [A, B]
        ids[1] = D  # the same list object, other ids
        assert served(ids) == [A, D]
        ids.append(B)
        assert served(ids) == [A, D, B] and served(tuple(ids)) == [A, D, B]
        assert served([A, D]) == [A, D]
        with pytest.raises(ValueError):
            served([A, 5])  # checked, not taken for a list seen before
