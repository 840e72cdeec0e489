"""Status and membership answers (ST, suspensions, industries, index members,
the "all" pool, instruments), checked against a plain pandas reading of the
tables the store was built from, and the shapes the analysis layer relies on."""

import numpy as np
import pandas as pd
import pytest

import korvane
from korvane import sample
from korvane.schema import INDUSTRY_SOURCES
from korvane_fixtures import A, B, C, D, IDX, tiny_store  # noqa: F401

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


def _ref_industry(tables, source, ids, day):
    ind = tables["industries"]
    ind = ind[ind["source"] == source]
    ind = ind[_ref_in_periods(ind, day)].sort_values(["order_book_id", "start_date"], na_position="first")
    last = ind.drop_duplicates("order_book_id", keep="last").set_index("order_book_id")
    return [last["first_industry_name"].get(i, np.nan) for i in ids]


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
