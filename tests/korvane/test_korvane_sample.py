"""The generated sample market: deterministic, and shaped like a real one."""

import numpy as np
import pandas as pd
import pytest

import korvane
from korvane import sample
from korvane.schema import FUNDAMENTAL_FIELDS, INDUSTRY_SOURCES, STYLE_FACTORS

SMALL = dict(n_stocks=40, start="2019-01-01", end="2020-06-30")


def test_same_seed_same_market_other_seed_other_market(tmp_path):
    one = sample.generate_tables(seed=11, **SMALL)
    two = sample.generate_tables(seed=11, **SMALL)
    assert one.keys() == two.keys()
    for name in one:
        pd.testing.assert_frame_equal(one[name], two[name], obj=name)
    other = sample.generate_tables(seed=12, **SMALL)
    assert not np.allclose(one["prices"]["close"].to_numpy()[:500], other["prices"]["close"].to_numpy()[:500])
    # the stores written from one seed answer alike, too
    a = sample.generate_store(tmp_path / "a.duckdb", seed=11, **SMALL)
    b = sample.generate_store(tmp_path / "b.duckdb", seed=11, **SMALL)
    answers = []
    for path in (a, b):
        with korvane.use_store(path):
            ids = korvane.all_instruments().order_book_id.tolist()
            answers.append(
                (
                    korvane.get_price(ids, "2019-01-01", "2020-06-30", expect_df=True),
                    korvane.get_factor(ids, list(FUNDAMENTAL_FIELDS[1:40]), "2020-06-01", "2020-06-30", expect_df=True),
                )
            )
    for x, y in zip(*answers):
        pd.testing.assert_frame_equal(x, y)


@pytest.fixture(scope="module")
def market():
    """The default sample store, as every user gets it."""
    with korvane.use_store(sample.ensure_default_sample()):
        cs = korvane.all_instruments("CS")
        ids = cs.order_book_id.tolist()
        dates = korvane.get_trading_dates("1990-01-01", "2100-01-01")
        raw = korvane.get_price(ids, dates[0], dates[-1], adjust_type="none", expect_df=True)
        post = korvane.get_price(ids, dates[0], dates[-1], adjust_type="post", fields="close")
        yield dict(cs=cs, ids=ids, dates=dates, raw=raw, post=post)


def test_calendar_and_universe(market):
    dates, cs = market["dates"], market["cs"]
    assert len(dates) >= 6 * 240 and dates.is_monotonic_increasing
    assert (dates.day_of_week < 5).all()
    assert 250 <= len(cs) <= 400
    assert {"000001.XSHE", "600000.XSHG"} <= set(cs.order_book_id)
    assert set(cs.exchange) == {"XSHE", "XSHG"}
    first, last = dates[0].strftime("%Y-%m-%d"), dates[-1].strftime("%Y-%m-%d")
    assert (cs.listed_date == "2999-12-31").sum() >= 1
    listed_inside = (cs.listed_date > first) & (cs.listed_date <= last)
    delisted_inside = cs.de_listed_date != "0000-00-00"
    assert listed_inside.sum() >= 10 and delisted_inside.sum() >= 3
    assert (cs.de_listed_date[delisted_inside] <= last).all()
    # the end-date probe of the engine finds volume on the latest day
    latest = korvane.get_latest_trading_date()
    assert latest == dates[-1]
    probe = korvane.all_instruments("CS", date=latest).order_book_id[0]
    assert korvane.get_price(probe, latest, latest, fields="volume") is not None


def test_bars_are_consistent(market):
    raw = market["raw"]
    assert (raw["low"] <= raw[["open", "close"]].min(axis=1)).all()
    assert (raw["high"] >= raw[["open", "close"]].max(axis=1)).all()
    assert (raw["low"] > 0).all()
    traded = raw["volume"] > 0
    assert (raw.loc[traded, "total_turnover"] > 0).all() and (raw.loc[traded, "num_trades"] > 0).all()
    vwap = raw.loc[traded, "total_turnover"] / raw.loc[traded, "volume"]
    assert ((vwap >= raw.loc[traded, "low"] - 1e-6) & (vwap <= raw.loc[traded, "high"] + 1e-6)).all()
    # suspended days: listed, zero volume, unchanged price
    suspended = raw[~traded]
    assert len(suspended) >= 100
    assert (suspended["high"] == suspended["low"]).all()


def test_post_adjusted_prices_are_continuous_where_raw_prices_jump(market):
    raw_close = market["raw"]["close"].unstack("order_book_id")
    raw_ret = raw_close.pct_change(fill_method=None)
    post = market["post"][raw_close.columns]
    post_ret = post.pct_change(fill_method=None)
    jumps = (raw_ret < -0.15).to_numpy()  # ex-dates of bonus shares
    assert jumps.sum() >= 10
    assert np.abs(post_ret.to_numpy()[jumps]).max() <= 0.12
    # within the daily limit (plus a tick of rounding on low prices)
    tick = (0.011 / raw_close.shift(1)).to_numpy()
    seen = np.isfinite(post_ret.to_numpy())
    assert (np.abs(post_ret.to_numpy()[seen]) <= 0.10 + tick[seen]).all()
    differ = (post - raw_close).abs() > 1e-9
    assert differ.to_numpy().mean() > 0.5


def test_market_cap_is_price_times_shares(market):
    ids = market["ids"][:60]
    day = market["dates"][-1]
    got = korvane.get_factor(
        ids,
        ["market_cap", "total_shares", "a_shares", "float_a_shares", "a_share_market_val"],
        day,
        day,
        expect_df=True,
    )
    close = korvane.get_price(ids, day, day, fields="close", adjust_type="none").iloc[0]
    got = got.droplevel("date").dropna(subset=["market_cap"])
    assert len(got) >= 50
    np.testing.assert_allclose(got["market_cap"], close.reindex(got.index) * got["total_shares"], rtol=1e-12)
    assert (got["float_a_shares"] <= got["a_shares"] * (1 + 1e-12)).all()
    assert (got["a_shares"] <= got["total_shares"] * (1 + 1e-12)).all()


def test_every_fundamental_field_has_values(market):
    day = market["dates"][-1]
    got = korvane.get_factor(market["ids"], list(FUNDAMENTAL_FIELDS), day, day, expect_df=True)
    empty = [f for f in FUNDAMENTAL_FIELDS if got[f].notna().sum() == 0]
    assert empty == []
    # financial fields change with reports, a few times a year
    revenue = korvane.get_factor(["000001.XSHE"], "revenue", market["dates"][0], day)
    changes = (revenue.diff().abs() > 0).sum().iloc[0]
    assert 3 * 6 <= changes <= 5 * 8


def test_status_industries_indexes_and_styles(market):
    ids, dates = market["ids"], market["dates"]
    client = korvane.client.get_client()
    first, last = korvane.ensure_date_int(dates[0]), korvane.ensure_date_int(dates[-1])
    st = client.execute("get_st_days", ids, first, last)
    assert sum(1 for v in st.values() if v) >= 5
    susp = client.execute("get_suspended_days", ids, first, last)
    assert sum(len(v) for v in susp.values()) >= 100
    for source in INDUSTRY_SOURCES:
        ind = korvane.get_instrument_industry(ids, source=source, date=dates[-1])
        assert ind["first_industry_name"].notna().all(), source
        assert ind["first_industry_name"].nunique() >= 8, source
    for code in ("000300.XSHG", "000905.XSHG"):
        members = korvane.index_components(code, dates[-1])
        assert 20 <= len(members) <= len(ids)
        assert set(members) <= set(ids)
        bench = korvane.get_price(code, dates[0], dates[-1], fields="close")
        assert len(bench) == len(dates) and bench.notna().all()
        records = client.execute("__internal__index_components", index_name=code, start_date=first, end_date=last)
        assert len(records) >= 10
    assert not set(korvane.index_components("000300.XSHG", dates[-1])) & set(
        korvane.index_components("000905.XSHG", dates[-1])
    )
    styles = korvane.get_style_factor_exposure(ids, dates[-1], dates[-1])
    assert list(styles.columns) == list(STYLE_FACTORS)
    assert styles.notna().mean().min() > 0.8
    np.testing.assert_allclose(styles["size"].mean(), 0.0, atol=0.05)
