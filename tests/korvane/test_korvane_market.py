"""Market data (prices, fundamentals, style exposures) on the tiny store,
checked against numbers worked out by hand from the fixture's rows."""

import numpy as np
import pandas as pd
import pytest
from korvane_fixtures import IDX, A, B, C, D

import korvane
from korvane.schema import STYLE_FACTORS

T = pd.Timestamp
NAN = np.nan


pytestmark = pytest.mark.usefixtures("tiny_store")


A_DAYS = pd.DatetimeIndex(
    ["2018-01-02", "2018-01-03", "2018-01-04", "2018-01-05", "2018-01-09", "2018-01-11", "2018-01-12"], name="date"
)


@pytest.mark.parametrize(
    "adjust_type, close, volume",
    [
        ("none", [10, 10.5, 11, 11, 5.6, 5.8, 6], [1000, 1000, 1000, 0, 1000, 1000, 1000]),
        ("post", [10, 10.5, 11, 11, 11.2, 11.6, 12], [1000, 1000, 1000, 0, 1000, 1000, 1000]),
        ("post_volume", [10, 10.5, 11, 11, 11.2, 11.6, 12], [1000, 1000, 1000, 0, 500, 500, 500]),
        ("pre", [5, 5.25, 5.5, 5.5, 5.6, 5.8, 6], [1000, 1000, 1000, 0, 1000, 1000, 1000]),
        ("pre_volume", [5, 5.25, 5.5, 5.5, 5.6, 5.8, 6], [2000, 2000, 2000, 0, 1000, 1000, 1000]),
    ],
)
def test_price_adjustment_around_a_split(adjust_type, close, volume):
    got = korvane.get_price(
        A, "2018-01-01", "2018-01-31", fields=["close", "high", "volume", "total_turnover"], adjust_type=adjust_type
    )
    assert got.index.equals(A_DAYS)
    np.testing.assert_allclose(got["close"], close, rtol=1e-12)
    np.testing.assert_allclose(got["high"], np.array(close) * 1.02, rtol=1e-12)
    np.testing.assert_allclose(got["volume"], volume, rtol=1e-12)
    # turnover is money: never adjusted
    raw = np.array([10, 10.5, 11, 11, 5.6, 5.8, 6]) * [1000, 1000, 1000, 0, 1000, 1000, 1000]
    np.testing.assert_allclose(got["total_turnover"], raw, rtol=1e-12)


def test_price_frame_for_the_execution_context():
    df = korvane.get_price(
        [A, B, "nope"],
        "2018-01-02",
        "2018-01-05",
        frequency="1d",
        adjust_type="post_volume",
        fields=["close", "volume"],
        expect_df=True,
    )
    assert df.index.names == ["order_book_id", "date"]
    assert list(df.columns) == ["close", "volume"]
    close = df["close"].unstack(level="order_book_id", fill_value=0)
    expected = pd.DataFrame(
        {A: [10, 10.5, 11, 11], B: [0, 0, 20, 21]},
        index=pd.DatetimeIndex(["2018-01-02", "2018-01-03", "2018-01-04", "2018-01-05"], name="date"),
        dtype=float,
    )
    expected.columns.name = "order_book_id"
    pd.testing.assert_frame_equal(close, expected, check_index_type=False)
    assert pd.to_datetime(close.index).equals(korvane.get_trading_dates("2018-01-02", "2018-01-05"))


def test_price_shapes_by_argument_form():
    series = korvane.get_price(B, "2018-01-04", "2018-01-05", fields="close")
    assert isinstance(series, pd.Series) and series.name == "close"
    assert series.tolist() == [20.0, 21.0]
    wide = korvane.get_price([A, B], "2018-01-03", "2018-01-04", fields="close", adjust_type="post")
    assert list(wide.columns) == [A, B]
    assert wide.loc[T("2018-01-03"), A] == 10.5 and np.isnan(wide.loc[T("2018-01-03"), B])
    by_field = korvane.get_price(A, "2018-01-02", "2018-01-02", fields=["open", "close"])
    assert list(by_field.columns) == ["open", "close"] and len(by_field) == 1
    everything = korvane.get_price([A, B], "2018-01-02", "2018-01-02")
    assert list(everything.columns) == ["open", "close", "high", "low", "volume", "total_turnover", "num_trades"]
    assert korvane.get_price(IDX, "2018-01-12", "2018-01-12", fields="close").iloc[0] == 3007.0


def test_missing_prices_answer_none_or_are_left_out():
    # the end-date probe: a day without a row is None, a suspended row is not
    assert korvane.get_price(A, "2018-01-10", "2018-01-10", fields="volume") is None
    assert korvane.get_price(A, "2018-01-05", "2018-01-05", fields="volume").tolist() == [0.0]
    assert korvane.get_price(C, "2018-01-02", "2018-01-12") is None
    assert korvane.get_price(["nope"], "2018-01-02", "2018-01-12") is None
    assert korvane.get_price(A, "2018-01-02", "2018-01-02", fields="nonsense") is None
    got = korvane.get_price([A, "nope"], "2018-01-02", "2018-01-02", fields=["close", "nonsense"], expect_df=True)
    assert list(got.columns) == ["close"]
    assert got.index.get_level_values("order_book_id").tolist() == [A]
    # a delisted stock's rows stop before its delisting day
    d = korvane.get_price(D, "2018-01-02", "2018-01-12", fields="close")
    assert d.index[-1] == T("2018-01-05")


def test_factor_frame_has_a_row_per_id_and_trading_date():
    df = korvane.get_factor([A, B, "nope"], "market_cap", "2018-01-02", "2018-01-05", universe="all", expect_df=True)
    assert df.index.names == ["order_book_id", "date"] and list(df.columns) == ["market_cap"]
    table = df["market_cap"].unstack("order_book_id")
    expected = pd.DataFrame(
        {A: [1e9, 1.05e9, NAN, NAN], B: [NAN, NAN, 2e9, NAN]},
        index=korvane.get_trading_dates("2018-01-02", "2018-01-05").rename("date"),
    )
    expected.columns.name = "order_book_id"
    pd.testing.assert_frame_equal(table, expected, check_index_type=False)


def test_financial_fields_follow_announcement_dates():
    revenue = korvane.get_factor(A, "revenue", "2018-01-02", "2018-01-12")
    # reported 100 on 01-04 (period to 2017-09-30), 120 on 01-09 (to 2017-12-31)
    np.testing.assert_array_equal(revenue[A].to_numpy(), [NAN, NAN, 100, 100, 120, 120, 120, 120])
    mixed = korvane.get_factor(
        [A, B], ["num_trades", "revenue", "pe_ratio"], "2018-01-04", "2018-01-04", expect_df=True
    )
    assert list(mixed.columns) == ["num_trades", "revenue", "pe_ratio"]
    np.testing.assert_array_equal(mixed.loc[A].to_numpy(), [[10.0, 100.0, NAN]])
    np.testing.assert_array_equal(mixed.loc[B].to_numpy(), [[5.0, NAN, 20.0]])


def test_factor_over_one_day_is_a_series_by_id():
    cap = korvane.get_factor([A, B, "nope"], "market_cap", "2018-01-03", "2018-01-03")
    assert isinstance(cap, pd.Series) and cap.index.tolist() == [A, B]
    assert cap[A] == 1.05e9 and np.isnan(cap[B])
    assert not cap.isnull().all()


@pytest.mark.parametrize(
    "ids, field, start, end",
    [
        ([A], "nonsense", "2018-01-02", "2018-01-05"),
        (["nope"], "market_cap", "2018-01-02", "2018-01-05"),
        ([A], "market_cap", "2018-01-06", "2018-01-08"),  # no trading day
        ([A], "private.whatever", "2018-01-02", "2018-01-05"),
    ],
)
def test_factor_without_data_is_none(ids, field, start, end):
    assert korvane.get_factor(ids, field, start, end, expect_df=True) is None


def test_factor_names_cover_every_fundamental_field():
    names = set(korvane.get_all_factor_names())
    assert set(korvane.schema.FUNDAMENTAL_FIELDS) <= names
    assert len(korvane.schema.FUNDAMENTAL_FIELDS) == 301
    assert {
        "invesment_profit_to_profit_before_tax",
        "devidend_receivable",
        "walfare_payable",
        "a_share_market_val_2",
        "ev_2",
        "pe_ratio_1",
        "unrealised_investment_loss",
        "cash_flow_from_operating_activities",
        "paid_in_capital",
    } <= names


def test_factor_names_match_the_factor_library_when_present():
    leaf = pytest.importorskip("tavrik.leaf")
    fields = [k for k in vars(leaf.Fundamentals) if not k.startswith("_")]
    assert fields == list(korvane.schema.FUNDAMENTAL_FIELDS)


def test_style_exposures_shape():
    df = korvane.get_style_factor_exposure([A, B, "nope"], "2018-01-03", "2018-01-04", None)
    assert df.index.names == ["order_book_id", "date"]
    assert list(df.columns) == list(STYLE_FACTORS)
    assert df.loc[(A, T("2018-01-03")), "size"] == 1.1
    assert np.isnan(df.loc[(A, T("2018-01-03")), "momentum"])
    # what the analysis layer does with it: drop the date level, keep the ids
    one_day = korvane.get_style_factor_exposure([A, B], "2018-01-04", "2018-01-04", ["beta", "size"])
    one_day = one_day.reset_index(level="date", drop=True)
    assert one_day.index.tolist() == [B] and list(one_day.columns) == ["beta", "size"]
    assert korvane.get_style_factor_exposure([A], "2018-01-09", "2018-01-09", None) is None
    assert korvane.get_style_factor_exposure([A], "2018-01-02", "2018-01-09", ["nonsense"]) is None


@pytest.mark.parametrize(
    "call, gaps",
    [
        (
            lambda: korvane.get_price(
                [B, A],
                "2018-01-02",
                "2018-01-12",
                adjust_type="post_volume",
                fields=["close", "volume"],
                expect_df=True,
            ),
            False,
        ),
        (
            lambda: korvane.get_factor(
                [A, B, C], ["market_cap", "revenue"], "2018-01-02", "2018-01-12", expect_df=True
            ),
            True,
        ),
    ],
    ids=["prices", "factors-with-gaps"],
)
def test_answers_do_not_depend_on_how_duckdb_hands_rows_over(monkeypatch, no_panel_cache, call, gaps):
    from korvane import store

    if store.pyarrow is None:
        pytest.skip("pyarrow is not installed")
    through_arrow = call()
    monkeypatch.setattr(store, "pyarrow", None)
    pd.testing.assert_frame_equal(through_arrow, call())
    assert through_arrow.isna().any().any() == gaps


def _pieces(order, cuts):
    return lambda rows: {k: [v[order][a:b] for a, b in zip([0] + cuts, cuts + [len(order)])] for k, v in rows.items()}


# How the rows of a join may come out of DuckDB: in order, as id runs in any
# order and cut across pieces, with a stretch of one id moved away (its
# neighbours then look like one run), and fully shuffled.
@pytest.mark.parametrize(
    "arrange",
    [
        lambda n: (np.arange(n), [3]),
        lambda n: (np.r_[n - 4 : n, 5 : n - 4, 0:5], [2, 6, 7]),
        lambda n: (np.r_[0:2, 4:n, 2:4], []),
        lambda n: (np.random.default_rng(1).permutation(n), [5]),
    ],
    ids=["ordered", "runs-shuffled", "id-split", "shuffled"],
)
def test_price_rows_come_out_in_request_order_however_duckdb_hands_them_over(monkeypatch, no_panel_cache, arrange):
    from korvane import store

    ids = [B, C, A, D]  # C has no price rows
    want = korvane.get_price(ids, "2018-01-02", "2018-01-12", fields=["close", "volume"], expect_df=True)
    # the requested order is not the store's id order
    assert list(want.index.get_level_values(0).unique()) == [B, A, D]
    real = store.Store.query_chunks

    def scrambled(self, sql, params=None):
        rows = {k: np.concatenate(v) for k, v in real(self, sql, params).items()}
        if "ORDER BY" in sql:
            return {k: [v] for k, v in rows.items()}
        key = rows["pos"].astype(np.int64) * 10**6 + rows["day"]
        rows = {k: v[np.argsort(key)] for k, v in rows.items()}  # the reference order
        order, cuts = arrange(len(key))
        return _pieces(order, cuts)(rows)

    monkeypatch.setattr(store.Store, "query_chunks", scrambled)
    got = korvane.get_price(ids, "2018-01-02", "2018-01-12", fields=["close", "volume"], expect_df=True)
    pd.testing.assert_frame_equal(got, want)
    want_sorted = want.reset_index()
    want_sorted["k"] = want_sorted["order_book_id"].map({B: 0, A: 1, D: 2})
    ref = want_sorted.sort_values(["k", "date"]).drop(columns="k").set_index(["order_book_id", "date"])
    pd.testing.assert_frame_equal(got, ref, check_index_type=False)


WIDE_CASES = [
    ("a row for every id and day", [B, IDX], "2018-01-04", "2018-01-12", "post"),
    ("rows missing on some days", [A, B], "2018-01-02", "2018-01-12", "pre_volume"),
    ("an id without any row", [A, C, D], "2018-01-02", "2018-01-12", "none"),
]


@pytest.mark.parametrize("ids, start, end, adjust", [c[1:] for c in WIDE_CASES], ids=[c[0] for c in WIDE_CASES])
def test_date_by_id_tables_are_the_long_rows_unstacked(ids, start, end, adjust):
    for field in ("close", "volume"):
        wide = korvane.get_price(ids, start, end, fields=field, adjust_type=adjust)
        long = korvane.get_price(ids, start, end, fields=[field], adjust_type=adjust, expect_df=True)[field]
        want = long.unstack("order_book_id").reindex(columns=pd.Index(ids, name="order_book_id"))
        pd.testing.assert_frame_equal(wide, want, check_freq=False)
        wide.iloc[0, 0] = -1.0  # the caller's own table
        assert korvane.get_price(ids, start, end, fields=field, adjust_type=adjust).iloc[0, 0] != -1.0
    caps = korvane.get_factor(ids, "market_cap", start, end)
    long = korvane.get_factor(ids, "market_cap", start, end, expect_df=True)["market_cap"]
    pd.testing.assert_frame_equal(caps, long.unstack("order_book_id").reindex(columns=caps.columns), check_freq=False)
