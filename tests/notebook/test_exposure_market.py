"""factor_analysis on the sample market: the real data source and engine, with a recording
driver; the pool is checked against a plain pandas reading of the client's tables."""

import pandas as pd
import pytest

import korvane
from tavrik import Factor
from tavrik.analysis.almanac import Almanac
from tavrik.exception import InvalidArgument, TavrikUserException
from tavrik.notebook import exposure

START, END = "2019-03-04", "2019-03-29"


def listed_over(table, s_start, s_end):
    keep = (table.listed_date < s_start) & ((table.de_listed_date == "0000-00-00") | (table.de_listed_date > s_end))
    return table.order_book_id[keep].tolist()


def members_over(code, start, end):
    got = korvane.index_components(code, start_date=start, end_date=end) or {}
    return sorted(set().union(*got.values())) if got else []


@pytest.fixture
def run(monkeypatch, driver):
    monkeypatch.setattr(exposure, "_almanac", Almanac())

    def call(universe, period=5):
        exposure.factor_analysis(Factor("close"), period, START, END, universe=universe)
        ((args, kwargs),) = driver.calls
        return args[0], kwargs

    return call


@pytest.mark.parametrize(
    "universe, period", [(None, 5), ("000300.XSHG", 5), ("all", 5), ("000300.XSHG", -1), ("000300.XSHG", -5)]
)
def test_pool_and_window_on_the_sample_market(run, universe, period):
    days = korvane.get_trading_dates(START, END)
    s_start, s_end = days[0].strftime("%Y-%m-%d"), days[-1].strftime("%Y-%m-%d")
    if universe == "all" and korvane.index_components("all", days[0]) is None:
        pytest.skip("the client does not answer the index name 'all'")
    stocks = korvane.all_instruments("CS")
    if universe is None:
        expected = listed_over(stocks, s_start, s_end)
    else:
        sampled = days[::period]
        members = members_over(universe, min(sampled[0], sampled[-1]), max(sampled[0], sampled[-1]))
        expected = [i for i in listed_over(stocks, s_start, s_end) if i in set(members)]
    table, kwargs = run(universe, period)
    assert sorted(table.columns) == sorted(expected) and len(expected) > 10
    assert list(table.index) == [korvane.get_previous_trading_date(days[0])] + list(days)
    assert (kwargs["start_date"], kwargs["end_date"]) == (days[0], days[-1])
    assert kwargs["universe"] == universe
    assert table.notna().to_numpy().mean() > 0.5


def test_unknown_universe_is_refused(run):
    with pytest.raises(ValueError, match="no stock listed from 2019-03-04 to 2019-03-29 in universe 'NOSUCH.XSHG'"):
        run("NOSUCH.XSHG")


@pytest.mark.parametrize("start, end", [("2019-13-01", "2019-03-29"), ("2019-03-29", "2019-03-04")])
def test_bad_dates_get_the_client_error(run, start, end):
    with pytest.raises(ValueError):
        exposure.factor_analysis(Factor("close"), 5, start, end)


def test_a_factor_and_its_table_give_the_same_analysis(monkeypatch):
    """The whole road with the real driver: a factor, and the table built by hand for the same
    pool from the day before the window (labels as text), give the same analysis."""
    import tavrik.engine_v2
    from tavrik import REF, Pricing

    monkeypatch.setattr(exposure, "_almanac", None)
    factor = Pricing.close / REF(Pricing.close, 5) - 1
    by_factor = exposure.factor_analysis(factor, 5, START, END, universe="000300.XSHG")
    days = korvane.get_trading_dates(START, END)
    s_start, s_end = days[0].strftime("%Y-%m-%d"), days[-1].strftime("%Y-%m-%d")
    members = set(members_over("000300.XSHG", days[0], days[::5][-1]))
    pool = [i for i in listed_over(korvane.all_instruments("CS"), s_start, s_end) if i in members]
    table = tavrik.engine_v2.execute_factor(factor, pool, korvane.get_previous_trading_date(days[0]), END)
    table.index = table.index.strftime("%Y-%m-%d")
    by_table = exposure.factor_analysis(table, 5, universe="000300.XSHG")
    assert isinstance(exposure._almanac, Almanac)
    pd.testing.assert_series_equal(by_factor.ic, by_table.ic)
    pd.testing.assert_frame_equal(by_factor.quantile_factor_returns, by_table.quantile_factor_returns)
    assert by_factor.ic.index[0] == days[0] and len(by_factor.ic) == len(days[::5])


@pytest.mark.parametrize("frequency", ["M", "W"])
def test_negative_period_with_an_index_pool(monkeypatch, frequency):
    """period -1: the last trading day of each month or week, with an index's pool as with the
    whole market's."""
    monkeypatch.setattr(exposure, "_almanac", None)
    kw = dict(start_date="2019-01-02", end_date="2019-06-28", frequency=frequency)
    days = pd.DatetimeIndex(korvane.get_trading_dates(kw["start_date"], kw["end_date"]))
    last_days = pd.Series(days, index=days).groupby(days.to_period(frequency)).last()
    for universe in ("000300.XSHG", None):
        result = exposure.factor_analysis(Factor("close"), -1, universe=universe, **kw)
        assert list(result.ic.index) == list(last_days), universe


def _closes(names=None):
    """Closes of twenty index members over the window, from the day before it; with
    `names`, the columns renamed so that the client knows none of them."""
    days = korvane.get_trading_dates(START, END)
    ids = korvane.index_components("000300.XSHG", days[0])[:20]
    table = korvane.get_price(ids, korvane.get_previous_trading_date(days[0]), END, fields="close")
    if names:
        table.columns = [names.format(k) for k in range(len(ids))]
    return table


# what the analysis is given, and the error naming what is unknown (the message the run
# would have given, if any, kept in front)
UNKNOWN = [
    (
        dict(names="X{}.XSHE"),
        TavrikUserException,
        r"^daily return @ 2019-04-01 00:00:00 is missing! None of the instruments asked for is known to "
        r"the data client: X0\.XSHE, X1\.XSHE, .*, X9\.XSHE, \.\.\. \(20 in all\)$",
    ),
    (
        dict(neutralization=("style", ["sise"])),
        InvalidArgument,
        r"^invalid style factors in neutralization: \['sise'\]\.",
    ),
    (
        dict(neutralization=("style", ["size", "beta_"])),
        InvalidArgument,
        r": \['beta_'\]\. valid style factors: \['beta',",
    ),
    (dict(neutralization=("industry_style", "Size")), InvalidArgument, r": \['Size'\]\."),
]


@pytest.mark.parametrize("given, error, message", UNKNOWN)
def test_what_is_unknown_is_named(monkeypatch, given, error, message):
    monkeypatch.setattr(exposure, "_almanac", None)
    table = _closes(given.pop("names", None))
    with pytest.raises(error, match=message):
        exposure.factor_analysis(table, 1, **given)


@pytest.mark.parametrize("styles", [["size", "beta"], "size", None])
def test_known_style_names_neutralise(monkeypatch, styles):
    monkeypatch.setattr(exposure, "_almanac", None)
    result = exposure.factor_analysis(_closes(), 1, neutralization=("style", styles))
    assert len(result.ic) == len(korvane.get_trading_dates(START, END)) and result.ic.notna().all()
