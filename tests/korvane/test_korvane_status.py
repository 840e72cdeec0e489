"""Status and membership answers (ST, suspensions, industries, index members,
the "all" pool, instruments), checked against a plain pandas reading of the
tables the store was built from, and the shapes the analysis layer relies on."""

import numpy as np
import pandas as pd
import pytest
from korvane_fixtures import IDX, A, B, C, D

import korvane
from korvane import sample
from korvane.schema import INDUSTRY_SOURCES

T = pd.Timestamp


# -- the index name "all" -------------------------------------------------------------


@pytest.mark.parametrize(
    "day, members",
    [
        ("2018-01-02", [A, D]),  # 600000 lists on 01-04, 000002 never
        ("2018-01-04", [A, B, D]),
        (T("2018-01-09"), [A, B]),  # 300001 delisted on 01-09
        ("2018-01-12", [A, B]),
    ],
)
def test_all_is_every_listed_stock(tiny_store, day, members):
    assert korvane.index_components("all", day) == sorted(members)


def test_all_in_range_form_and_remote_records(tiny_store):
    got = korvane.index_components("all", start_date="2018-01-02", end_date="2018-01-12")
    assert list(got) == list(korvane.get_trading_dates("2018-01-02", "2018-01-12"))
    assert got[T("2018-01-03")] == [A, D] and got[T("2018-01-10")] == [A, B]
    client = korvane.client.get_client()
    records = client.execute("__internal__index_components", index_name="all", start_date=20180102, end_date=20180112)
    assert records == [
        {"trade_date": "2018-01-04", "component_ids": sorted([A, B, D])},
        {"trade_date": "2018-01-09", "component_ids": [A, B]},
    ]
    # the combined pool the analysis builds: members on the start day when the
    # records begin later, plus every record
    combined = set(korvane.index_components("all", T("2018-01-02")))
    for rec in records:
        combined |= set(rec["component_ids"])
    assert combined == {A, B, D}
    assert korvane.index_components("ALL", "2018-01-04") is None  # names are exact


# -- against the tables the store was built from ------------------------------------------


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    tables = sample.generate_tables(n_stocks=60, start="2019-01-01", end="2020-12-31", seed=7)
    path = korvane.build_store(tmp_path_factory.mktemp("m") / "m.duckdb", **tables)
    return path, tables


def _days(values):
    return pd.to_datetime(pd.Series(values)).dt.normalize().reset_index(drop=True)


def _ints(days):
    return [d.year * 10000 + d.month * 100 + d.day for d in days]


def _ref_listed(tables, oid, day):
    if "_listing" not in tables:
        ins = tables["instruments"]
        tables["_listing"] = dict(
            zip(ins["order_book_id"], zip(pd.to_datetime(ins["listed_date"]), pd.to_datetime(ins["de_listed_date"])))
        )
    listed, delisted = tables["_listing"][oid]
    return pd.notna(listed) and listed <= day and (pd.isna(delisted) or day < delisted)


def _ref_in_periods(rows, day):
    start, end = _days(rows["start_date"]), _days(rows["end_date"])
    return ((start.isna() | (start <= day)) & (end.isna() | (day < end))).to_numpy()


def _ref_st(tables, ids, dates):
    st = tables["st_periods"]
    out = {}
    for i in ids:
        rows = st[st.order_book_id == i]
        out[i] = _ints([d for d in dates if len(rows) and _ref_in_periods(rows, d).any()])
    return out


def _ref_suspended(tables, ids, dates):
    if "_traded" not in tables:
        p = tables["prices"]
        traded = p[p["volume"].notna() & (p["volume"] != 0)]
        tables["_traded"] = (
            set(zip(traded["order_book_id"].astype(str), _days(traded["date"]))),
            _days(p["date"]).max(),
        )
    traded, last = tables["_traded"]
    known = set(tables["instruments"]["order_book_id"])
    return {
        i: _ints([d for d in dates if d <= last and i in known and _ref_listed(tables, i, d) and (i, d) not in traded])
        for i in ids
    }


def _ref_members(tables, code, day):
    if code == "all":
        ins = tables["instruments"]
        return sorted(i for i in ins[ins["type"] == "CS"]["order_book_id"] if _ref_listed(tables, i, day)) or None
    m = tables["index_members"]
    m = m[m["index_code"] == code]
    return sorted(set(m["order_book_id"][_ref_in_periods(m, day)])) or None


def _ref_industry(tables, source, ids, day, column="first_industry_name"):
    ind = tables["industries"]
    ind = ind[ind["source"] == source]
    ind = ind[_ref_in_periods(ind, day)].sort_values(["order_book_id", "start_date"], na_position="first")
    last = ind.drop_duplicates("order_book_id", keep="last").set_index("order_book_id")
    return [last[column].get(i, np.nan) for i in ids]


def _text(values):
    return [x if isinstance(x, str) else None for x in values]


def test_status_and_membership_match_a_plain_reading(built):
    path, built = built
    with korvane.use_store(path):
        _check_status_and_membership(built)


def _check_status_and_membership(built):
    rng = np.random.default_rng(3)
    all_ids = sorted(built["instruments"]["order_book_id"])
    stocks = [i for i in all_ids if not i.startswith("000300")]
    dates = korvane.get_trading_dates("2019-01-01", "2020-12-31")
    client = korvane.client.get_client()
    st_ids = sorted(set(built["st_periods"]["order_book_id"]))
    for k in range(12):
        day = dates[rng.integers(len(dates))]
        pool = list(rng.choice(stocks, size=25, replace=False)) + st_ids[:2] + ["999999.XSHE"]
        pool = list(dict.fromkeys(pool))
        dint = korvane.ensure_date_int(day)
        assert client.execute("get_st_days", pool, dint, dint) == _ref_st(built, pool, [day])
        assert client.execute("get_suspended_days", pool, dint, dint) == _ref_suspended(built, pool, [day])
        lo = rng.integers(len(dates) - 30)
        span = dates[lo : lo + 30]
        assert client.execute("get_suspended_days", pool, span[0], span[-1]) == _ref_suspended(built, pool, span)
        assert client.execute("get_st_days", pool, span[0], span[-1]) == _ref_st(built, pool, span)
        for code in ("000300.XSHG", "000905.XSHG", "all"):
            assert korvane.index_components(code, day) == _ref_members(built, code, day)
        source = INDUSTRY_SOURCES[k % len(INDUSTRY_SOURCES)]
        asked = pool + pool[:3]
        got = korvane.get_instrument_industry(asked, source=source, date=day)
        assert got.index.tolist() == asked
        assert _text(got["first_industry_name"]) == _text(_ref_industry(built, source, asked, day))
    for code in ("000300.XSHG", "all"):
        span = dates[100:160]
        got = korvane.index_components(code, start_date=span[0], end_date=span[-1])
        assert got == {d: _ref_members(built, code, d) for d in span}
        records = client.execute("__internal__index_components", index_name=code, start_date=span[0], end_date=span[-1])
        prev = _ref_members(built, code, dates[99])
        changes = []
        for d in span:
            now = _ref_members(built, code, d)
            if now != prev:
                changes.append({"trade_date": d.strftime("%Y-%m-%d"), "component_ids": now})
            prev = now
        # every change is a record; a record may also mark a boundary that
        # left the membership as it was
        assert [r for r in records if r in changes] == changes
        for r in records:
            assert r["component_ids"] == _ref_members(built, code, T(r["trade_date"]))


def test_instruments_match_the_table(built):
    with korvane.use_store(built[0]):
        _check_instruments()


def _check_instruments():
    table = korvane.all_instruments()
    for row in table.itertuples(index=False):
        ins = korvane.instruments(row.order_book_id)
        assert (ins.order_book_id, ins.symbol, ins.type, ins.exchange, ins.listed_date, ins.de_listed_date) == tuple(
            row
        )
    ids = table["order_book_id"].tolist()
    assert [i.order_book_id for i in korvane.instruments(["nope"] + ids[::-1])] == ids[::-1]
    assert korvane.instruments("nope") is None


# -- shapes the analysis layer relies on ------------------------------------------------


def test_answers_have_the_shapes_the_analysis_relies_on(tiny_store):
    day = T("2018-01-09")
    pool = [A, B, D, C]
    client = korvane.client.get_client()
    st = client.execute("get_st_days", pool, 20180104, 20180104)
    assert np.array([bool(st[i]) for i in pool]).tolist() == [False, False, True, False]
    susp = client.execute("get_suspended_days", pool, 20180105, 20180105)
    assert {k for k, v in susp.items() if v} == {A}
    cap = korvane.get_factor([A, B, C], "market_cap", T("2018-01-04"), T("2018-01-04"))
    assert isinstance(cap, pd.Series) and cap.index.tolist() == [A, B, C]
    assert cap[B] == 2e9 and np.isnan(cap[C])
    closes = korvane.get_price([A, B], T("2018-01-02"), day, fields="close", adjust_type="post")
    assert isinstance(closes, pd.DataFrame) and closes.columns.tolist() == [A, B]
    assert closes.index.equals(korvane.get_trading_dates("2018-01-02", day))
    industry = korvane.get_instrument_industry([B, A], source="citics_2019", date=day)
    assert industry["first_industry_name"].tolist() == ["房地产", "非银行金融"]
    style = korvane.get_style_factor_exposure([A, B], T("2018-01-03"), T("2018-01-03"), None)
    assert style.index.names == ["order_book_id", "date"]
    assert korvane.get_style_factor_exposure([A], T("2018-01-12"), T("2018-01-12"), None) is None
    assert korvane.get_previous_trading_date(day.date()) == T("2018-01-05")
    cs = korvane.all_instruments("CS")
    assert cs.loc[cs.order_book_id == C, "listed_date"].item() == "2999-12-31"
    assert cs.loc[cs.order_book_id == A, "de_listed_date"].item() == "0000-00-00"
    assert korvane.index_components(IDX, day) == [A, B]
    assert korvane.index_components(IDX, "2016-01-04") is None
    assert korvane.get_price(A, "2018-01-10", "2018-01-10", fields="volume") is None


# -- the analysis' roads against the answers they stand for ---------------------------------


@pytest.fixture(scope="module", params=["whole columns", "rows only, no panel cache"])
def changing(request, tmp_path_factory):
    """A year of 60 stocks with suspensions (zero volume and missing rows), ST spells
    (overlapping, open, begun before the calendar), a delisting, reclassifications on a
    trading and on a non-trading day, overlapping industry periods, and prices that end
    before the calendar does; with whole price columns, or rows only and the panel cache
    off (trading days then come from the price rows)."""
    t = sample.generate_tables(n_stocks=60, start="2019-01-01", end="2019-12-31", seed=11)
    ins, prices = t["instruments"], t["prices"]
    stocks = [i for i in ins.loc[ins["type"] == "CS", "order_book_id"] if not i.startswith("000300")]
    old = [i for i in stocks if pd.Timestamp(ins.set_index("order_book_id").loc[i, "listed_date"]) < T("2018-01-01")]
    gone, gappy = old[0], old[1]
    ins.loc[ins["order_book_id"] == gone, "de_listed_date"] = "2019-09-02"
    day = pd.to_datetime(prices["date"])
    drop = ((prices["order_book_id"] == gone) & (day >= T("2019-09-02"))) | (
        (prices["order_book_id"] == gappy) & day.isin(pd.to_datetime(["2019-04-10", "2019-04-11", "2019-11-05"]))
    )
    drop |= day >= T("2019-12-27")  # the last price date is before the calendar's end
    t["prices"] = prices[~drop].reset_index(drop=True)
    st = [(old[2], "2018-06-01", "2019-02-01"), (old[3], "2019-10-08", None), (old[4], "2019-03-04", "2019-05-06")]
    st += [(old[4], "2019-04-01", "2019-07-01")]
    t["st_periods"] = pd.concat(
        [t["st_periods"], pd.DataFrame(st, columns=["order_book_id", "start_date", "end_date"])], ignore_index=True
    )
    ind = t["industries"]
    mine = ind[ind["source"] == "citics_2019"].set_index("order_book_id")
    names = sorted(set(mine["first_industry_name"]))
    extra = []
    for oid, cut in ((old[5], "2019-03-11"), (old[6], "2019-06-15"), (gone, "2019-08-01")):
        row = mine.loc[oid]
        ind.loc[(ind["source"] == "citics_2019") & (ind["order_book_id"] == oid), "end_date"] = cut
        other = names[(names.index(row["first_industry_name"]) + 1) % len(names)]
        extra.append(("citics_2019", oid, "X" + other, other, cut, None))
    extra.append(("citics_2019", old[7], "XO", "重叠行业", "2019-05-06", None))  # overlaps, starts later
    t["industries"] = pd.concat([ind, pd.DataFrame(extra, columns=ind.columns)], ignore_index=True)
    path = korvane.build_store(tmp_path_factory.mktemp("chg") / "chg.duckdb", **t)
    budget = None
    if request.param != "whole columns":
        import duckdb

        con = duckdb.connect(str(path))
        con.execute("DROP TABLE IF EXISTS prices_columns")
        con.close()
        budget = korvane.set_panel_cache(0)
    try:
        with korvane.use_store(path):
            yield t, sorted(stocks)
    finally:
        if budget is not None:
            korvane.set_panel_cache(budget)


def _flag_sets(t, ids, dates):
    """{(id, YYYYMMDD)} of the ST and of the suspended days, read plainly."""
    st, susp = _ref_st(t, ids, dates), _ref_suspended(t, ids, dates)
    return ({(i, d) for i in ids for d in st[i]}, {(i, d) for i in ids for d in susp[i]})


POOLS = {
    "every stock": lambda stocks: list(stocks),
    "unknown and repeated ids": lambda stocks: stocks[::3] + ["999999.XSHE"] + stocks[:4],
    "a tuple": lambda stocks: tuple(stocks[1::2]),
    "one id": lambda stocks: [stocks[0]],
    "no id": lambda stocks: [],
}


@pytest.mark.parametrize("pool", list(POOLS))
def test_roads_answer_what_the_remote_methods_and_tables_say(changing, pool):
    t, stocks = changing
    ids = POOLS[pool](stocks)
    client = korvane.client.get_client()
    run = korvane.get_trading_dates("2019-01-01", "2019-12-31")
    # trading days, weekend days, and days before and after the calendar
    days = list(run) + [T("2019-06-15"), T("2019-06-16"), T("2018-12-28"), T("2020-01-06")]
    st, susp = _flag_sets(t, sorted(set(ids)), run)
    # the columns' types: the store's own for its text
    text_types = korvane.api.get_store().industries[["first_industry_code", "first_industry_name"]].dtypes
    bits = korvane._status_bits(client.execute, ids, days)
    assert bits.dtype == np.uint8 and bits.shape == (len(days), len(ids))
    codes, names = korvane._industry_names(korvane.get_instrument_industry, ids, days)
    assert codes.shape == (len(days), len(ids)) and isinstance(names, tuple)
    for k, d in enumerate(days):
        dint = korvane.ensure_date_int(d)
        want_st = [(i, dint) in st for i in ids]
        want_susp = [(i, dint) in susp for i in ids]
        for method, want, bit in (("get_st_days", want_st, 1), ("get_suspended_days", want_susp, 2)):
            answer = client.execute(method, ids, dint, dint)
            assert answer == {i: [dint] if w else [] for i, w in zip(ids, want)}, (method, d)
            flags = korvane._status_flags(client.execute, method, ids, dint, dint)
            assert flags.dtype == np.bool_ and flags.tolist() == want, (method, d)
            assert ((bits[k] & bit) != 0).tolist() == want, (method, d)
        if d > run[-1]:
            continue  # get_instrument_industry's date default is its own
        tags = korvane.get_instrument_industry(ids, source="citics_2019", date=d)
        assert tags.index.tolist() == list(ids) and tags.index.name == "order_book_id"
        assert (tags.dtypes == text_types).all() and tags.columns.tolist() == list(text_types.index)
        for column in text_types.index:
            assert _text(tags[column]) == _text(_ref_industry(t, "citics_2019", ids, d, column)), (column, d)
        assert _text([names[c] if c >= 0 else None for c in codes[k]]) == _text(tags["first_industry_name"]), d
        assert korvane.index_components("000300.XSHG", d) == _ref_members(t, "000300.XSHG", d)
    # ranges: any day of the range
    for a, b in ((run[0], run[40]), (run[60], run[200]), (run[-10], run[-1])):
        span = run[(run >= a) & (run <= b)]
        for method, ref in (("get_st_days", _ref_st), ("get_suspended_days", _ref_suspended)):
            want = ref(t, sorted(set(ids)), span)
            assert client.execute(method, ids, a, b) == {i: want[i] for i in ids}
            flags = korvane._status_flags(client.execute, method, ids, a, b)
            assert flags.tolist() == [bool(want[i]) for i in ids]


def test_repeated_and_changed_lists_are_answered_from_their_content(changing):
    t, stocks = changing
    client = korvane.client.get_client()
    st_day = next(d for d in korvane.get_trading_dates("2019-10-08", "2019-12-31"))
    dint = korvane.ensure_date_int(st_day)
    pool = list(stocks)
    first = korvane._status_flags(client.execute, "get_st_days", pool, dint, dint)
    assert first.any()
    again = [str(i) for i in [s + "" for s in pool]]  # equal texts, other objects
    assert korvane._status_flags(client.execute, "get_st_days", again, dint, dint).tolist() == first.tolist()
    pool.reverse()  # changed in place: answered from the new order
    assert korvane._status_flags(client.execute, "get_st_days", pool, dint, dint).tolist() == first[::-1].tolist()
    frame = korvane.get_instrument_industry(pool, source="citics_2019", date=st_day)
    frame.index.name = "mine"  # the caller's own index
    assert korvane.get_instrument_industry(pool, source="citics_2019", date=st_day).index.name == "order_book_id"


ROAD_ERRORS = [
    ("an id that is not text", [1, "000001.XSHE"], 20190104),
    ("ids given as a dict", {"000001.XSHE": 1}, 20190104),
    ("a malformed date", ["000001.XSHE"], "2019-13-01"),
    ("an impossible integer date", ["000001.XSHE"], 20191301),
]


@pytest.mark.parametrize("ids, day", [c[1:] for c in ROAD_ERRORS], ids=[c[0] for c in ROAD_ERRORS])
def test_roads_refuse_what_the_methods_refuse(changing, ids, day):
    client = korvane.client.get_client()

    def message(call):
        """The ValueError's text, or None when the call answers."""
        try:
            call()
        except ValueError as err:
            return str(err)
        return None

    for method in ("get_st_days", "get_suspended_days"):
        want = message(lambda: client.execute(method, ids, day, day))
        assert want is not None
        assert message(lambda: korvane._status_flags(client.execute, method, ids, day, day)) == want
        assert message(lambda: korvane._status_bits(client.execute, ids, [day])) == want
    # get_instrument_industry reads a dict's keys: the road does too
    want = message(lambda: korvane.get_instrument_industry(ids, source="citics_2019", date=day))
    assert message(lambda: korvane._industry_names(korvane.get_instrument_industry, ids, [day])) == want


def test_roads_decline_what_is_not_the_clients_own(changing):
    client = korvane.client.get_client()
    ids = ["000001.XSHE"]
    assert korvane._status_flags(lambda *a: {}, "get_st_days", ids, 20190104, 20190104) is None
    assert korvane._status_flags(client.execute, "__internal__index_components", ids, 20190104, 20190104) is None
    assert korvane._status_flags(client.execute, ["unhashable"], ids, 20190104, 20190104) is None
    assert korvane._status_bits(korvane.client.Client().execute.__call__, ids, [20190104]) is None
    assert korvane._industry_names(lambda *a, **k: None, ids, [T("2019-01-04")]) is None


def test_tables_go_with_the_store(changing, tiny_store):
    client = korvane.client.get_client()
    # 300001.XSHE is ST from 2018-01-03 in the tiny store only
    with korvane.use_store(tiny_store):
        assert korvane._status_flags(client.execute, "get_st_days", [D], 20180104, 20180104).tolist() == [True]
        tiny = korvane._industry_names(korvane.get_instrument_industry, [A], [T("2018-01-04")])[1]
    assert korvane._status_flags(client.execute, "get_st_days", [D], 20180104, 20180104).tolist() == [False]
    assert korvane._industry_names(korvane.get_instrument_industry, [A], [T("2019-01-04")])[1] != tiny
