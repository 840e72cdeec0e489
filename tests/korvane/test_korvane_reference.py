"""Calendar, reference data and remote methods, on the tiny hand-made store."""

import numpy as np
import pandas as pd
import pytest
from korvane_fixtures import IDX, A, B, C, D

import korvane

T = pd.Timestamp


pytestmark = pytest.mark.usefixtures("tiny_store")


def test_trading_dates_are_inclusive_ascending_and_convertible():
    dates = korvane.get_trading_dates("2018-01-05", 20180110)
    assert isinstance(dates, pd.DatetimeIndex) and dates.name is None
    assert list(dates) == [T("2018-01-05"), T("2018-01-09"), T("2018-01-10")]
    assert pd.to_datetime(dates).equals(dates)
    assert len(korvane.get_trading_dates("2018-01-06", "2018-01-08")) == 0


@pytest.mark.parametrize(
    "func, args, expected",
    [
        # previous: from a trading day, from a holiday, n steps back
        (korvane.get_previous_trading_date, ("2018-01-09",), "2018-01-05"),
        (korvane.get_previous_trading_date, ("2018-01-08",), "2018-01-05"),
        (korvane.get_previous_trading_date, (T("2018-01-12"), 3), "2018-01-09"),
        (korvane.get_previous_trading_date, ("2030-01-01",), "2018-01-12"),
        (korvane.get_next_trading_date, ("2018-01-05",), "2018-01-09"),
        (korvane.get_next_trading_date, ("2018-01-08",), "2018-01-09"),
        # offsets from a trading day and from a holiday (2018-01-08)
        (korvane.trading_date_offset, ("2018-01-10", -2), "2018-01-05"),
        (korvane.trading_date_offset, ("2018-01-10", 2), "2018-01-12"),
        (korvane.trading_date_offset, ("2018-01-10", 0), "2018-01-10"),
        (korvane.trading_date_offset, ("2018-01-08", -1), "2018-01-05"),
        (korvane.trading_date_offset, ("2018-01-08", 1), "2018-01-09"),
        (korvane.trading_date_offset, ("2018-01-08", 0), "2018-01-09"),
        # past either end of the calendar the offset stops there
        (korvane.trading_date_offset, ("2018-01-03", -126), "2018-01-02"),
        (korvane.trading_date_offset, ("2018-01-03", 50), "2018-01-12"),
    ],
)
def test_calendar_steps(func, args, expected):
    got = func(*args)
    assert isinstance(got, pd.Timestamp) and got == T(expected)


def test_latest_trading_date_is_last_day_not_after_today(tmp_path):
    today = pd.Timestamp.today().normalize()
    days = pd.bdate_range(today - pd.Timedelta(days=20), today + pd.Timedelta(days=20))
    ins = pd.DataFrame({"order_book_id": [A], "listed_date": ["2000-01-04"]})
    prices = pd.DataFrame({"order_book_id": A, "date": days[:3], "close": 1.0})
    path = korvane.build_store(
        tmp_path / "s.duckdb", instruments=ins, prices=prices, calendar=pd.DataFrame({"date": days})
    )
    with korvane.use_store(path):
        assert korvane.get_latest_trading_date() == days[days <= today][-1]
    assert korvane.get_latest_trading_date() == T("2018-01-12")


def test_no_trading_date_before_the_calendar_is_an_error():
    with pytest.raises(ValueError, match="^date:"):
        korvane.get_previous_trading_date("2018-01-02")


def test_all_instruments_columns_markers_and_date_filter():
    cs = korvane.all_instruments("CS")
    assert list(cs.columns[:6]) == ["order_book_id", "symbol", "type", "exchange", "listed_date", "de_listed_date"]
    assert cs.order_book_id.tolist() == sorted([A, B, C, D])
    rows = cs.set_index("order_book_id")
    assert rows.loc[C, "listed_date"] == "2999-12-31"
    assert rows.loc[A, "de_listed_date"] == "0000-00-00"
    assert rows.loc[D, "de_listed_date"] == "2018-01-09"
    assert korvane.all_instruments("INDX").order_book_id.tolist() == [IDX]
    assert len(korvane.all_instruments()) == 5
    # the listing day counts as listed, the delisting day does not
    assert korvane.all_instruments("CS", date="2018-01-04").order_book_id.tolist() == [A, D, B]
    assert korvane.all_instruments("CS", date="2018-01-09").order_book_id.tolist() == [A, B]
    assert korvane.all_instruments("CS", date="2018-01-03").order_book_id[0] == A


def test_instruments_single_list_and_unknown():
    one = korvane.instruments(B)
    assert (one.order_book_id, one.symbol, one.listed_date, one.de_listed_date) == (
        B,
        "浦发样本",
        "2018-01-04",
        "0000-00-00",
    )
    assert korvane.instruments(IDX).symbol == "沪深300"
    assert korvane.instruments("999999.XSHE") is None
    got = korvane.instruments([D, "nope", C])
    assert [i.order_book_id for i in got] == [D, C]
    assert got[1].listed_date == "2999-12-31"
    assert one.days_from_listed("2018-01-14") == 10
    assert got[1].days_from_listed("2018-01-14") == -1


def test_industry_one_row_per_requested_id_in_order():
    ids = [B, "nope", A, B]
    got = korvane.get_instrument_industry(ids, source="citics_2019", date="2018-01-05")
    assert got.index.name == "order_book_id"
    assert got.index.tolist() == ids
    names = got["first_industry_name"].tolist()
    assert names[0] == "房地产" and names[2] == "银行" and names[3] == "房地产"
    assert pd.isna(names[1])
    # reclassified on 2018-01-09; the industry kernels read rows by position
    later = korvane.get_instrument_industry([A], source="citics_2019", date=T("2018-01-09"))
    assert later["first_industry_name"].tolist() == ["非银行金融"]
    assert korvane.get_instrument_industry(A, source="gildata").first_industry_name.iloc[0] == "金融"


def test_index_components_date_and_range_forms():
    assert korvane.index_components(IDX, "2018-01-05") == [A, D]
    assert korvane.index_components(IDX, T("2018-01-09")) == [A, B]
    assert korvane.index_components(IDX, "2017-01-03") is None
    assert korvane.index_components("000905.XSHG", "2018-01-05") is None
    got = korvane.index_components(IDX, start_date="2018-01-04", end_date="2018-01-10")
    assert list(got) == [T("2018-01-04"), T("2018-01-05"), T("2018-01-09"), T("2018-01-10")]
    assert got[T("2018-01-05")] == [A, D] and got[T("2018-01-10")] == [A, B]
    # the dict's dates line up with the calendar as pandas reads it
    assert pd.to_datetime(list(got)).isin(korvane.get_trading_dates("2018-01-04", "2018-01-10")).all()
    assert korvane.index_components(IDX, start_date="2016-01-01", end_date="2016-02-01") is None


def test_remote_status_methods():
    client = korvane.client.get_client()
    st = client.execute("get_st_days", [A, D, "nope"], 20180102, 20180112)
    assert st == {A: [], D: [20180103, 20180104, 20180105], "nope": []}
    one_day = client.execute("get_st_days", [A, D], 20180104, 20180104)
    assert [bool(one_day[i]) for i in (A, D)] == [False, True]
    susp = client.execute("get_suspended_days", [A, B, C, D], 20180102, 20180112)
    # a zero-volume row and a missing row both count; days before listing,
    # after delisting, or of a stock never listed do not
    assert susp == {A: [20180105, 20180110], B: [], C: [], D: []}


def test_remote_index_records_and_combined_members():
    client = korvane.client.get_client()
    records = client.execute("__internal__index_components", index_name=IDX, start_date=20180102, end_date=20180112)
    assert records == [{"trade_date": "2018-01-09", "component_ids": [A, B]}]
    assert pd.Timestamp(records[0]["trade_date"]) == T("2018-01-09")
    # what the analysis layer builds: records plus the members on the start day
    # when the records begin later, equals the union of the daily members
    start, end = T("2018-01-02"), T("2018-01-12")
    combined = set(korvane.index_components(IDX, start))
    for rec in records:
        combined |= set(rec["component_ids"])
    daily = korvane.index_components(IDX, start_date=start, end_date=end)
    assert combined == set().union(*daily.values()) == {A, B, D}
    with pytest.raises(ValueError, match="^method:"):
        client.execute("drop_everything", [A])


@pytest.mark.parametrize(
    "value, expected",
    [
        ("2018-01-02", 20180102),
        (20180102, 20180102),
        (T("2018-01-02 15:00"), 20180102),
        (pd.Timestamp("2018-01-02").date(), 20180102),
        (np.datetime64("2018-01-02"), 20180102),
        ("20180102", 20180102),
        ("2018/01/02", 20180102),
    ],
)
def test_ensure_date_int(value, expected):
    assert korvane.ensure_date_int(value) == expected
    assert korvane.validators.ensure_date_int(value) == expected
