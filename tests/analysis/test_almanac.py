"""Almanac against a call-recording stand-in client, and once against the sample market."""

import logging
import types

import numpy as np
import pandas as pd
import pytest

from tavrik.analysis import almanac
from tavrik.analysis.almanac import Almanac


class Recorder:
    """A stand-in for the korvane module: every call is logged as (name, args, kwargs)
    and answered from `answers` (a value, or a callable of the call's arguments)."""

    def __init__(self, **answers):
        self.calls = []
        self.answers = answers
        recorder = self

        class Client:
            def execute(self, *args, **kwargs):
                return recorder._call("execute", args, kwargs)

        self.client = types.SimpleNamespace(get_client=lambda *a, **k: (self._log("get_client", a, k), Client())[1])

    def _log(self, name, args, kwargs):
        self.calls.append((name, args, kwargs))

    def _call(self, name, args, kwargs):
        self._log(name, args, kwargs)
        answer = self.answers[name]
        return answer(*args, **kwargs) if callable(answer) else answer

    def __getattr__(self, name):
        if name not in self.answers:
            raise AttributeError("module 'korvane' has no attribute {!r}".format(name))
        return lambda *args, **kwargs: self._call(name, args, kwargs)

    def ensure_date_int(self, date):
        self._log("ensure_date_int", (date,), {})
        ts = pd.Timestamp(date)
        return ts.year * 10000 + ts.month * 100 + ts.day


@pytest.fixture
def stand_in(monkeypatch):
    def install(**answers):
        rec = Recorder(**answers)
        monkeypatch.setattr(almanac, "korvane", rec)
        monkeypatch.setattr(almanac, "ensure_date_int", rec.ensure_date_int)
        return rec

    return install


def names(rec):
    return [c[0] for c in rec.calls]


# ---- class shape -------------------------------------------------------------------------


def test_class_shape_and_kinds():
    methods = [
        "__init__",
        "get_trading_dates",
        "is_st_stock",
        "get_close_price",
        "is_new_stock",
        "is_suspended",
        "get_industry_tag",
        "get_price_change_rate",
        "get_combined_index_components",
        "get_style_factor",
        "get_market_cap",
        "__getattr__",
    ]
    own = [k for k in vars(Almanac) if k not in ("__module__", "__doc__", "__dict__", "__weakref__", "__qualname__")]
    assert own == methods
    assert Almanac.__bases__ == (object,)
    statics = {k for k in methods if isinstance(vars(Almanac)[k], staticmethod)}
    assert statics == set(methods) - {"__init__", "get_industry_tag", "__getattr__"}
    assert Almanac.__doc__ is None
    assert vars(Almanac()) == {}
    with pytest.raises(TypeError):
        Almanac(1)


def test_module_imports_are_replaceable_globals():
    import korvane
    import korvane.validators

    assert almanac.korvane is korvane
    assert almanac.pd is pd and almanac.np is np and almanac.logging is logging
    assert almanac.ensure_date_int is korvane.validators.ensure_date_int


# ---- calendar, prices, market caps and industries --------------------------------------


def test_calendar_prices_caps_and_industries_make_exactly_their_calls(stand_in):
    dates = [pd.Timestamp("2020-01-03"), pd.Timestamp("2020-01-02")]
    prices = object()
    caps = pd.Series([1.0], index=["a"])
    industry = pd.DataFrame(
        {"first_industry_code": ["x"], "first_industry_name": ["银行"]}, index=pd.Index(["a"], name="order_book_id")
    )
    rec = stand_in(
        get_trading_dates=["2020-01-02", "2020-01-03"],
        get_price=prices,
        get_factor=caps,
        get_instrument_industry=industry,
    )

    got = Almanac.get_trading_dates("20200101", end=20200105)
    assert isinstance(got, pd.DatetimeIndex) and list(got) == sorted(dates)
    assert Almanac.get_close_price("a", "s", "e") is prices
    assert Almanac().get_market_cap(["a"], "d") is caps
    tag = Almanac().get_industry_tag(["a"], "2020-01-02")
    assert tag.equals(industry["first_industry_name"])
    assert rec.calls == [
        ("get_trading_dates", ("20200101", 20200105), {}),
        ("get_price", ("a", "s", "e"), {"fields": "close", "adjust_type": "post"}),
        ("get_factor", (["a"], "market_cap", "d", "d"), {}),
        ("get_instrument_industry", (["a"],), {"source": "citics_2019", "date": pd.Timestamp("2020-01-02")}),
    ]
    assert type(rec.calls[-1][2]["date"]) is pd.Timestamp


def test_none_answers(stand_in):
    stand_in(get_price=None, get_factor=None, get_instrument_industry=None, get_previous_trading_date="2020-01-01")
    assert Almanac.get_close_price(["a"], "s", "e") is None
    assert Almanac.get_market_cap(["a"], "d") is None
    with pytest.raises(TypeError):
        Almanac().get_industry_tag(["a"], "2020-01-02")
    with pytest.raises(AttributeError):
        Almanac.get_price_change_rate(["a"], "2020-01-02", "2020-01-03")


def test_price_change_rate(stand_in):
    idx = pd.to_datetime(["2020-01-03", "2020-01-06", "2020-01-07", "2020-01-08"])
    closes = pd.DataFrame({"a": [10.0, 11.0, np.nan, 12.1], "b": [np.nan, np.nan, 5.0, 6.0]}, index=idx)
    rec = stand_in(get_previous_trading_date=pd.Timestamp("2020-01-03"), get_price=closes)
    got = Almanac.get_price_change_rate("a", "2020-01-04", "2020-01-08")
    assert rec.calls == [
        ("get_previous_trading_date", ("2020-01-04",), {}),
        ("get_price", (["a"], pd.Timestamp("2020-01-03"), "2020-01-08"), {"fields": "close", "adjust_type": "post"}),
    ]
    # reference: forward-filled closes over the previous row's, first row dropped
    filled = closes.ffill()
    want = (filled / filled.shift(1) - 1).iloc[1:]
    pd.testing.assert_frame_equal(got, want)
    assert got["a"].tolist() == pytest.approx([0.1, 0.0, 0.1])  # the suspended day is 0
    assert np.isnan(got["b"].iloc[0]) and np.isnan(got["b"].iloc[1])
    assert closes["a"].isna().sum() == 1  # input untouched

    rec = stand_in(get_previous_trading_date="p", get_price=closes.iloc[:0])
    ids = pd.Index(["a", "b"])
    assert Almanac.get_price_change_rate(ids, "s", "e").empty
    assert rec.calls[1][1][0] is ids  # non-text ids pass as given


def test_fall_through_to_the_client(stand_in):
    func = object()
    rec = stand_in(get_trading_dates=["2020-01-02"])
    a = Almanac()
    # an attribute the stand-in has comes back as is, every time looked up afresh
    rec.get_previous_trading_date = func
    assert a.get_previous_trading_date is func
    rec.get_previous_trading_date = "other"
    assert a.get_previous_trading_date == "other"
    # names of the class win
    assert isinstance(a.get_trading_dates("s", "e"), pd.DatetimeIndex)
    with pytest.raises(AttributeError, match="no_such_thing"):
        a.no_such_thing


def test_fall_through_on_the_real_client():
    import korvane

    a = Almanac()
    assert a.index_components is korvane.index_components
    assert a.all_instruments is korvane.all_instruments
    with pytest.raises(AttributeError):
        a.no_such_operation
    with pytest.raises(AttributeError):
        Almanac.index_components


@pytest.mark.parametrize(
    "call",
    [
        lambda: Almanac.get_trading_dates("s"),
        lambda: Almanac.get_close_price("a", "s", "e", "x"),
        lambda: Almanac.get_market_cap(stocks=["a"], day="d"),
        lambda: Almanac.get_industry_tag(["a"], "2020-01-02"),
        lambda: Almanac.get_combined_index_components("i", "s"),
        lambda: Almanac.get_style_factor(["a"], "d"),
    ],
)
def test_argument_errors(stand_in, call):
    rec = stand_in()
    with pytest.raises(TypeError):
        call()
    assert rec.calls == []


# ---- stock status ---------------------------------------------------------------------


def test_is_st_stock(stand_in):
    answer = {"a": [20200102], "b": [], "c": 0, "d": None, "e": "x", "f": False}
    rec = stand_in(execute=answer)
    ids = ["a", "b", "c", "d", "e", "f", "a"]
    got = Almanac.is_st_stock(ids, "2020-01-02")
    assert got.dtype == np.bool_ and got.tolist() == [True, False, False, False, True, False, True]
    assert names(rec) == ["ensure_date_int", "get_client", "execute"]
    assert rec.calls[2] == ("execute", ("get_st_days", ids, 20200102, 20200102), {})
    assert rec.calls[2][1][1] is ids

    # one id as text is a list of one
    got = Almanac.is_st_stock("a", pd.Timestamp("2020-01-02 15:00"))
    assert got.tolist() == [True] and rec.calls[-1][1][1] == ["a"]
    # empty list: still one request, an empty boolean array
    got = Almanac.is_st_stock(order_book_ids=[], date=20200102)
    assert got.dtype == np.bool_ and got.shape == (0,)
    assert names(rec).count("execute") == 3
    with pytest.raises(KeyError):
        Almanac.is_st_stock(["zz"], 20200102)
    rec.answers["execute"] = None
    with pytest.raises(TypeError):
        Almanac.is_st_stock(["a"], 20200102)


def test_is_suspended(stand_in):
    answer = {"a": [20200101], "b": [], "c": None, "x": [1]}
    rec = stand_in(execute=answer)
    ids = ["b", "a", "zz", "c", "a"]
    got = Almanac.is_suspended(ids, pd.Timestamp("2020-01-01 15:00"))
    assert got.dtype == np.bool_ and got.tolist() == [False, True, False, False, True]
    assert names(rec) == ["get_client", "execute"]
    assert rec.calls[1] == ("execute", ("get_suspended_days", ids, 20200101, 20200101), {})
    assert type(rec.calls[1][1][2]) is int

    got = Almanac.is_suspended("a", "2020-01-01")
    assert got.tolist() == [True] and rec.calls[-1][1][1] == ["a"]
    # a one-shot iterator is read once into a list, which both the client and the answer see
    got = Almanac.is_suspended(iter(["a", "b"]), "2020-01-01")
    assert got.tolist() == [True, False] and rec.calls[-1][1][1] == ["a", "b"]
    got = Almanac.is_suspended([], "2020-01-01")
    assert got.dtype == np.bool_ and got.shape == (0,)

    n = len(rec.calls)
    with pytest.raises((ValueError, TypeError)):
        Almanac.is_suspended(["a"], "not a date")
    assert len(rec.calls) == n  # refused before asking
    rec.answers["execute"] = None
    with pytest.raises(AttributeError):
        Almanac.is_suspended(["a"], "2020-01-01")


@pytest.mark.parametrize(
    "date, new",
    [
        (pd.Timestamp("2020-06-29"), False),  # 180 days after listing
        (pd.Timestamp("2020-06-28"), True),  # 179 days
        (pd.Timestamp("2019-12-01"), True),  # before listing
        (pd.Timestamp("2021-01-01"), False),
    ],
)
def test_is_new_stock(stand_in, date, new):
    rec = stand_in(instruments=types.SimpleNamespace(listed_date="2020-01-01"))
    got = Almanac.is_new_stock("a", date)
    assert got is new
    assert rec.calls == [("instruments", ("a",), {})]


def test_is_new_stock_needs_a_timestamp(stand_in):
    stand_in(instruments=types.SimpleNamespace(listed_date="2020-01-01"))
    with pytest.raises(TypeError):
        Almanac.is_new_stock("a", "2020-06-29")


# ---- style exposures and combined index components ------------------------------------


def test_get_style_factor(stand_in, caplog):
    index = pd.MultiIndex.from_tuples(
        [("a", pd.Timestamp("2020-01-02")), ("b", pd.Timestamp("2020-01-02"))], names=["order_book_id", "date"]
    )
    table = pd.DataFrame({"beta": [1.0, 2.0], "size": [3.0, 4.0]}, index=index)
    rec = stand_in(get_style_factor_exposure=table)
    got = Almanac.get_style_factor(["a", "b"], "2020-01-02", ["beta", "size"])
    assert got is table
    assert list(got.index) == ["a", "b"] and got.index.name == "order_book_id"
    assert list(got.columns) == ["beta", "size"]
    assert rec.calls == [("get_style_factor_exposure", (["a", "b"], "2020-01-02", "2020-01-02", ["beta", "size"]), {})]

    rec = stand_in(get_style_factor_exposure=None)
    day = pd.Timestamp("2020-01-02")
    with caplog.at_level(logging.WARNING):
        assert Almanac.get_style_factor(["a"], day, None) is None
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("root", logging.WARNING, "got none style factors at date: 2020-01-02 00:00:00, ignore.")
    ]
    assert rec.calls[0][1][3] is None

    stand_in(get_style_factor_exposure=pd.DataFrame({"beta": [1.0]}, index=["a"]))
    with pytest.raises(KeyError):
        Almanac.get_style_factor(["a"], day, None)


def records(*pairs):
    return [{"trade_date": d, "component_ids": ids, "other": 1} for d, ids in pairs]


@pytest.mark.parametrize(
    "data, fallback, want",
    [
        ([], True, ["s1", "s2"]),
        (None, True, ["s1", "s2"]),
        (records(("2020-01-02", ["c", "a"]), ("2020-01-03", ["b", "a"])), False, ["a", "b", "c"]),
        (records(("2020-01-01", ["c"])), False, ["c"]),
        (records(("2020-01-03", ["s2", "z"]), ("2020-02-03", ["a"])), True, ["a", "s1", "s2", "z"]),
    ],
)
def test_combined_index_components(stand_in, data, fallback, want):
    rec = stand_in(execute=data, index_components=["s2", "s1", "s2"])
    start, end = pd.Timestamp("2020-01-02"), pd.Timestamp("2020-03-01")
    got = Almanac.get_combined_index_components("000300.XSHG", start, end_date=end)
    assert got == want
    expected = [
        ("get_client", (), {}),
        ("ensure_date_int", (start,), {}),
        ("ensure_date_int", (end,), {}),
        (
            "execute",
            ("__internal__index_components",),
            {"index_name": "000300.XSHG", "start_date": 20200102, "end_date": 20200301},
        ),
    ]
    if fallback:
        expected.append(("index_components", ("000300.XSHG", start), {}))
    assert rec.calls == expected


def test_combined_index_components_without_members_on_the_start_date(stand_in):
    stand_in(execute=[], index_components=None)
    assert Almanac.get_combined_index_components("i", "2020-01-02", "2020-01-03") == []


def test_combined_index_components_refused_date(stand_in):
    rec = stand_in(execute=[])
    with pytest.raises(ValueError):
        Almanac.get_combined_index_components("i", "2020-01-02", "not a date")
    assert "execute" not in names(rec)


# ---- the real client on the sample market --------------------------------------------------


def test_against_the_sample_market():
    import korvane

    a = Almanac()
    day = pd.Timestamp("2020-06-01")
    dates = a.get_trading_dates("2020-05-25", "2020-06-05")
    assert isinstance(dates, pd.DatetimeIndex) and dates.is_monotonic_increasing
    ids = sorted(korvane.all_instruments()["order_book_id"])[:40]

    st = a.is_st_stock(ids, day)
    susp = a.is_suspended(ids, day)
    assert st.dtype == susp.dtype == np.bool_ and st.shape == susp.shape == (40,)
    want_susp = korvane.client.get_client().execute("get_suspended_days", ids, 20200601, 20200601)
    assert susp.tolist() == [bool(want_susp[i]) for i in ids]

    closes = a.get_close_price(ids[:3], "2020-06-01", "2020-06-05")
    assert list(closes.columns) == ids[:3] and closes.index.is_monotonic_increasing
    change = a.get_price_change_rate(ids[0], "2020-06-01", "2020-06-05")
    assert list(change.columns) == [ids[0]] and change.index[0] == day

    tags = a.get_industry_tag(ids, day)
    assert list(tags.index) == ids
    caps = a.get_market_cap(ids, day)
    assert isinstance(caps, pd.Series) and list(caps.index) == ids
    style = a.get_style_factor(ids, day, None)
    assert style is not None and style.index.nlevels == 1 and set(style.index) <= set(ids)
    assert isinstance(a.is_new_stock(ids[0], day), bool)
    members = a.get_combined_index_components("000300.XSHG", pd.Timestamp("2020-01-02"), day)
    assert members == sorted(set(members)) and len(members) > 0
    on_start = korvane.index_components("000300.XSHG", pd.Timestamp("2020-01-02"))
    assert set(on_start) <= set(members)


# ---- the analysis' short roads ---------------------------------------------------------------


def test_roads_answer_what_the_methods_answer(monkeypatch):
    import korvane

    a = Almanac()
    ids = sorted(korvane.all_instruments("CS")["order_book_id"])
    dates = list(a.get_trading_dates("2020-01-02", "2020-12-31")) + [pd.Timestamp("2020-06-06")]
    bits = almanac._status_bits(a, ids, dates)
    codes, names = almanac._industry_categories(a, ids, dates)
    assert bits.shape == codes.shape == (len(dates), len(ids))
    # the status methods themselves take the client's road for one date ...
    short = [(a.is_st_stock(ids, d).tolist(), a.is_suspended(ids, d).tolist()) for d in dates]
    # ... and ask the remote methods without it
    monkeypatch.delattr(korvane, "_status_flags")
    seen = set()
    for k, d in enumerate(dates):
        st, susp = a.is_st_stock(ids, d).tolist(), a.is_suspended(ids, d).tolist()
        assert short[k] == (st, susp), d
        assert ((bits[k] & 1) != 0).tolist() == st and ((bits[k] & 2) != 0).tolist() == susp, d
        tags = a.get_industry_tag(ids, d)
        named = [names[c] if c >= 0 else None for c in codes[k]]
        assert named == [x if isinstance(x, str) else None for x in tags], d
        seen.update(i for i, s, p in zip(ids, st, susp) if s or p)
    assert seen  # the year holds ST and suspended stocks


def test_roads_decline_other_methods_and_clients(stand_in):
    ids, dates = ["000001.XSHE"], [pd.Timestamp("2020-06-01")]

    class Own(Almanac):
        pass

    class Tags(Almanac):
        def get_industry_tag(self, order_book_ids, date):
            return super().get_industry_tag(order_book_ids, date)

    class Status(Almanac):
        is_suspended = staticmethod(lambda order_book_ids, date: np.zeros(len(order_book_ids), dtype=bool))

    patched = Almanac()
    patched.is_st_stock = lambda order_book_ids, date: np.zeros(len(order_book_ids), dtype=bool)
    assert almanac._status_bits(Own(), ids, dates) is not None
    assert almanac._industry_categories(Own(), ids, dates) is not None
    assert almanac._status_bits(Tags(), ids, dates) is not None
    assert almanac._industry_categories(Tags(), ids, dates) is None
    assert almanac._status_bits(Status(), ids, dates) is None
    assert almanac._status_bits(patched, ids, dates) is None
    assert almanac._status_bits(types.SimpleNamespace(), ids, dates) is None
    rec = stand_in(execute={})  # a client without the roads
    assert almanac._status_bits(Almanac(), ids, dates) is None
    assert almanac._industry_categories(Almanac(), ids, dates) is None
    assert Almanac.is_suspended(ids, dates[0]).tolist() == [False]
    assert names(rec) == ["get_client", "execute"]
