"""Analysis support: forward returns and rebalancing dates."""

import datetime

import numpy as np
import pandas as pd
import pytest

import slow.analysis
import tavrik.analysis.assay as assay
from tavrik.exception import InvalidArgument, TavrikUserException

# ---------------------------------------------------------------- forward returns


class CloseSource:
    """Records get_close_price calls and answers with a fixed price table."""

    def __init__(self, table):
        self.table = table
        self.calls = []

    def get_close_price(self, order_book_ids, start_date, end_date):
        self.calls.append((order_book_ids, start_date, end_date))
        return self.table

    def get_price_change_rate(self, order_book_ids, start_date, end_date):
        self.calls.append((order_book_ids, start_date, end_date))
        return self.table


D = pd.to_datetime(["2020-01-02", "2020-01-03", "2020-01-06"])


@pytest.mark.parametrize(
    "closes, shift, expected",
    [
        ([10.0, 11.0, 12.1], -1, [0.1, 0.1, 0.0]),
        ([10.0, 11.0, 12.1], 0, [np.nan, 0.1, 0.1]),
        ([10.0, None, 11.0], -1, [0.0, 0.1, 0.0]),  # middle date missing from prices
        ([10.0, None, 11.0], 0, [np.nan, 0.0, 0.1]),
        ([None, 10.0, 11.0], -1, [np.nan, 0.1, 0.0]),  # before the first close
        ([None, 10.0, 11.0], 0, [np.nan, np.nan, 0.1]),
        ([None, None, None], -1, [np.nan, np.nan, 0.0]),  # never traded
        ([None, None, None], 0, [np.nan, np.nan, np.nan]),
        ([10.0, 11.0, 12.1], 1, [0.0, np.nan, 0.1]),
    ],
)
def test_load_returns_v2_cases(closes, shift, expected):
    present = [d for d, c in zip(D, closes) if c is not None]
    table = pd.DataFrame(
        {"A": [c for c in closes if c is not None], "B": np.arange(1.0, len(present) + 1)},
        index=pd.DatetimeIndex(present),
    )
    if not present:  # a stock without any close, beside one that trades
        table = pd.DataFrame({"A": [np.nan] * 3, "B": [1.0, 2.0, 3.0]}, index=D)
    before = table.copy()
    out = assay.load_returns_v2(["A", "B"], "2020-01-01", "2020-01-06", D, shift, data_source=CloseSource(table))
    np.testing.assert_allclose(out["A"].to_numpy(), expected, rtol=1e-12)
    pd.testing.assert_frame_equal(out, slow.analysis.load_returns_v2(table, D, shift))
    pd.testing.assert_frame_equal(table, before)


def test_load_returns_v2_against_pandas_on_a_market():
    rng = np.random.default_rng(7)
    days = pd.bdate_range("2021-01-01", periods=120)
    close = pd.DataFrame(
        np.exp(np.cumsum(rng.normal(0, 0.02, (120, 40)), axis=0)) * 10,
        index=days,
        columns=[f"{i:06d}.XSHE" for i in range(40)],
    )
    close = close.mask(rng.random(close.shape) < 0.1)  # suspended days
    close.iloc[:30, 3] = np.nan  # listed late
    close.iloc[:, 5] = np.nan  # never traded
    index = days[::5].append(pd.DatetimeIndex([days[-1]]))
    index = index.delete(4)  # a rebalancing date without prices
    source = CloseSource(close.drop(days[20]))
    index = index.insert(4, days[20])
    for shift in (-1, 0, 2):
        out = assay.load_returns_v2(list(close.columns), days[0], days[-1], index, shift, source)
        pd.testing.assert_frame_equal(out, slow.analysis.load_returns_v2(source.table, index, shift), rtol=1e-12)
        assert list(out.index) == list(index)


def test_load_returns_v2_ids_and_series():
    s = pd.Series([10.0, 11.0, 12.1], index=D, name="000300.XSHG")
    src = CloseSource(s)
    out = assay.load_returns_v2("000300.XSHG", "2020-01-01", D[-1], D, shift=0, data_source=src)
    assert src.calls[-1] == (["000300.XSHG"], "2020-01-01", D[-1])
    pd.testing.assert_series_equal(out, pd.Series([np.nan, 0.1, 0.1], index=D, name="000300.XSHG"), rtol=1e-12)
    # a client that answers a one-element list with a one-column table
    table = s.to_frame()
    out = assay.load_returns_v2("000300.XSHG", "2020-01-01", D[-1], D, data_source=CloseSource(table))
    pd.testing.assert_series_equal(out, pd.Series([0.1, 0.1, 0.0], index=D, name="000300.XSHG"), rtol=1e-12)
    ids = ["A"]
    assert isinstance(
        assay.load_returns_v2(ids, "2020-01-01", "2020-01-06", D, data_source=CloseSource(table)), pd.DataFrame
    )
    src = CloseSource(s)
    assay.load_returns_v2(ids, "2020-01-01", "2020-01-06", D, data_source=src)
    assert src.calls[0][0] is ids


@pytest.mark.parametrize(
    "end, text",
    [
        ("2020-01-07", "2020-01-07"),
        (datetime.date(2020, 1, 7), "2020-01-07"),
        (pd.Timestamp("2020-01-07"), "2020-01-07 00:00:00"),
    ],
)
def test_prices_that_stop_short(end, text):
    table = pd.DataFrame({"A": [10.0, 11.0, 12.0]}, index=D)
    with pytest.raises(TavrikUserException) as e:
        assay.load_returns_v2(["A"], "2020-01-01", end, D, data_source=CloseSource(table))
    assert e.value.args == (f"daily return @ {text} is missing!",)
    with pytest.raises(TavrikUserException, match=f"daily return @ {text} is missing!"):
        assay.load_returns(CloseSource(table), ["A"], "2020-01-01", end, 1)
    # ending on end_date passes
    assay.load_returns_v2(["A"], "2020-01-01", "2020-01-06", D, data_source=CloseSource(table))


def test_load_returns_v2_without_data():
    with pytest.raises(TavrikUserException, match="daily return @ 2020-01-06 is missing!"):
        assay.load_returns_v2(["A"], "2020-01-01", "2020-01-06", D, data_source=CloseSource(None))
    empty = pd.DataFrame({"A": []}, index=pd.DatetimeIndex([]), dtype=float)
    with pytest.raises(TavrikUserException, match="is missing"):
        assay.load_returns_v2(["A"], "2020-01-01", "2020-01-06", D, data_source=CloseSource(empty))
    with pytest.raises(TypeError, match="data_source"):
        assay.load_returns_v2(["A"], "2020-01-01", "2020-01-06", D)
    # a repeated price date fails in the reindexing, before the end test
    dup = pd.DataFrame({"A": [1.0, 2.0]}, index=pd.DatetimeIndex(["2020-01-02"] * 2))
    with pytest.raises(ValueError):
        assay.load_returns_v2(["A"], "2020-01-01", "2030-01-01", D, data_source=CloseSource(dup))


def reference_load_returns(changes, interval):
    value = (changes.fillna(0) + 1).cumprod().iloc[::interval]
    return (value / value.shift(1) - 1).shift(-1)


def test_load_returns_compounds_every_interval():
    days = pd.bdate_range("2020-03-02", periods=7)
    changes = pd.DataFrame(
        {"A": [0.01, 0.02, -0.01, 0.03, np.nan, 0.01, 0.02], "B": [np.nan, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1]}, index=days
    )
    src = CloseSource(changes)
    out = assay.load_returns(src, "A", "s", days[-1], 3)
    assert src.calls == [("A", "s", days[-1])]
    assert list(out.index) == [days[0], days[3], days[6]]
    assert out.loc[days[0], "A"] == pytest.approx(1.02 * 0.99 * 1.03 - 1)
    assert out.loc[days[3], "A"] == pytest.approx(1.0 * 1.01 * 1.02 - 1)  # NaN day counts as 0
    assert out.iloc[-1].isna().all()
    pd.testing.assert_frame_equal(out, reference_load_returns(changes, 3), rtol=1e-12)
    one = assay.load_returns(src, "A", "s", days[-1], 10)
    assert len(one) == 1 and one.isna().all().all()
    with pytest.raises(ValueError):
        assay.load_returns(src, "A", "s", days[-1], 0)
    rng = np.random.default_rng(2)
    wide = pd.DataFrame(rng.normal(0, 0.02, (50, 9)), index=pd.bdate_range("2020-01-01", periods=50))
    wide = wide.mask(rng.random(wide.shape) < 0.1)
    for interval in (1, 4, 7, 49, 50):
        got = assay.load_returns(CloseSource(wide), [], 0, wide.index[-1], interval)
        pd.testing.assert_frame_equal(got, reference_load_returns(wide, interval), rtol=1e-12)


# ---------------------------------------------------------------- rebalancing dates

# A recording calendar: business days with a holiday week (three trading days) and a
# holiday on a month's last business day.
HOLIDAYS = pd.to_datetime(["2024-02-12", "2024-02-13", "2024-05-31", "2024-04-01"])
CALENDAR = pd.bdate_range("2024-01-01", "2024-08-30").difference(HOLIDAYS)


class Calendar:
    def __init__(self, days=CALENDAR):
        self.days = days
        self.calls = []

    def get_trading_dates(self, start, end):
        self.calls.append((start, end))
        return [d.strftime("%Y-%m-%d") for d in self.days[(self.days >= start) & (self.days <= end)]]


@pytest.fixture
def calendar(monkeypatch):
    cal = Calendar()
    monkeypatch.setattr(assay, "korvane", cal)
    return cal


def test_rebalancing_matches_the_pandas_steps(calendar):
    for end in ["2024-02-14", "2024-02-16", "2024-03-29", "2024-05-30", "2024-06-04", "2024-08-30"]:
        index = CALENDAR[CALENDAR <= end]
        for frequency, mx in (("W", 5), ("M", 22)):
            for interval in [i for i in range(-mx, mx + 1) if i]:
                got = assay.adjust_index_by_frequency(index, interval, frequency)
                expected = slow.analysis.adjust_index_by_frequency(index, interval, frequency, CALENDAR)
                if expected is None:
                    assert got is None, (end, frequency, interval)
                else:
                    pd.testing.assert_index_equal(got, expected, obj=f"{end} {frequency} {interval}")


def test_daily_frequency(calendar):
    index = CALENDAR[:12]
    assert assay.adjust_index_by_frequency(index) is not None
    pd.testing.assert_index_equal(assay.adjust_index_by_frequency(index), index)
    pd.testing.assert_index_equal(assay.adjust_index_by_frequency(index, 5, "D"), index[[0, 5, 10]])
    pd.testing.assert_index_equal(assay.adjust_index_by_frequency(index, 50), index[:1])
    empty = assay.adjust_index_by_frequency(index[:0], 2, "D")
    assert empty is not None and len(empty) == 0
    for bad in (0, -3):
        with pytest.raises(InvalidArgument) as e:
            assay.adjust_index_by_frequency(index, bad, "D")
        assert str(e.value) == f"expect interval >= 1 for D frequency, got {bad}."
    assert calendar.calls == []


@pytest.mark.parametrize(
    "frequency, interval, mx", [("W", 0, 5), ("W", 6, 5), ("W", -6, 5), ("M", 23, 22), ("M", -23, 22), ("M", 0, 22)]
)
def test_interval_out_of_range(calendar, frequency, interval, mx):
    for index in (CALENDAR, CALENDAR[:0]):  # the range test comes before the index is read
        with pytest.raises(InvalidArgument) as e:
            assay.adjust_index_by_frequency(index, interval, frequency)
        assert e.value.args == (f"expect 1 <= abs(interval) <= {mx} for {frequency} frequency.",)


def test_interval_bounds_and_bad_frequency(calendar):
    for frequency, mx in (("W", 5), ("M", 22)):
        for interval in (mx, -mx):
            assay.adjust_index_by_frequency(CALENDAR, interval, frequency)
    with pytest.raises(IndexError):
        assay.adjust_index_by_frequency(CALENDAR[:0], 1, "W")
    for frequency in ("w", "Q", None):
        with pytest.raises(InvalidArgument):
            assay.adjust_index_by_frequency(CALENDAR, 1, frequency)


def test_weekly_and_monthly_cases(calendar):
    index = CALENDAR[CALENDAR <= "2024-03-13"]
    weeks = assay.adjust_index_by_frequency(index, 1, "W")
    assert all(d.day_of_week == 0 for d in weeks if d.strftime("%m-%d") != "02-14")
    assert pd.Timestamp("2024-02-14") in weeks  # the holiday week starts on Wednesday
    fifth = assay.adjust_index_by_frequency(index, 5, "W")
    assert not any(d.isocalendar().week == 7 for d in fifth)  # three-day week yields nothing
    # monthly -1 ending mid-month: the month's last day lies ahead and is dropped
    last = assay.adjust_index_by_frequency(index, -1, "M")
    assert list(last.strftime("%Y-%m-%d")) == ["2024-01-31", "2024-02-29"]
    assert calendar.calls == [(pd.Timestamp("2024-03-01"), pd.Period("2024-03", "M").end_time)]
    # ending on the month's last trading day keeps it; -3 ending on the third-last day too
    to_may = CALENDAR[CALENDAR <= "2024-05-30"]
    assert assay.adjust_index_by_frequency(to_may, -1, "M")[-1] == pd.Timestamp("2024-05-30")
    to_28 = CALENDAR[CALENDAR <= "2024-05-28"]
    assert assay.adjust_index_by_frequency(to_28, -3, "M")[-1] == pd.Timestamp("2024-05-28")


def test_week_counted_from_its_end(calendar):
    # ends on a Tuesday of a five-day week: the completed week's Monday stays
    to_tue = CALENDAR[CALENDAR <= "2024-03-05"]
    assert assay.adjust_index_by_frequency(to_tue, -5, "W")[-1] == pd.Timestamp("2024-03-04")
    # the four-day week (Easter Monday off) yields nothing
    to_tue = CALENDAR[CALENDAR <= "2024-04-02"]
    assert assay.adjust_index_by_frequency(to_tue, -5, "W")[-1] == pd.Timestamp("2024-03-25")


def test_one_date_index(calendar):
    d = pd.DatetimeIndex(["2024-03-04"])
    pd.testing.assert_index_equal(assay.adjust_index_by_frequency(d, 1, "W"), d)
    assert assay.adjust_index_by_frequency(d, 2, "W") is None
    empty = assay.adjust_index_by_frequency(d, -1, "W")
    assert empty is not None and len(empty) == 0
    only = Calendar(pd.DatetimeIndex(["2024-03-04"]))
    assay.korvane = only  # restored by the fixture
    pd.testing.assert_index_equal(assay.adjust_index_by_frequency(d, -1, "W"), d)


def test_calendar_query_with_the_real_client():
    import korvane

    assert assay.korvane is korvane
    days = pd.DatetimeIndex(korvane.get_trading_dates("2019-01-02", "2019-03-13"))
    got = assay.adjust_index_by_frequency(days, -1, "M")
    assert list(got.strftime("%Y-%m")) == ["2019-01", "2019-02"]
    assert got[-1] == days[days < "2019-03-01"][-1]


def test_forward_returns_from_the_analysis_data_source():
    import korvane
    from tavrik.analysis.almanac import Almanac

    ids = list(korvane.all_instruments("CS")["order_book_id"][:20])
    days = pd.DatetimeIndex(korvane.get_trading_dates("2019-01-02", "2019-06-28"))
    index = assay.adjust_index_by_frequency(days, 1, "M").append(pd.DatetimeIndex([days[-1]]))
    out = assay.load_returns_v2(ids, "2019-01-02", days[-1], index, data_source=Almanac())
    close = korvane.get_price(ids, "2019-01-02", days[-1], fields="close", adjust_type="post")
    pd.testing.assert_frame_equal(out, slow.analysis.load_returns_v2(close, index, -1), rtol=1e-12)
    bench = assay.load_returns_v2("000300.XSHG", "2019-01-02", days[-1], days, shift=0, data_source=Almanac())
    assert isinstance(bench, pd.Series) and list(bench.index) == list(days)
    assert np.isnan(bench.iloc[0]) and bench.iloc[1:].notna().all()
