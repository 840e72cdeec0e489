"""factor_analysis: whole runs against a plain pandas/scipy run of the same steps, the
calendar, the pool, quantile parity with pandas.qcut, the portfolio, progress and binding."""

import logging
import pathlib
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from driver_fixtures import Market, Source, reference_run
from scipy import stats

import tavrik.analysis.assay as assay
from tavrik.exception import InvalidArgument, TavrikUserException


@pytest.fixture
def market(monkeypatch):
    m = Market()
    monkeypatch.setattr(assay, "korvane", m.korvane())
    return m


def run(table, source, interval=1, **kw):
    kw.setdefault("benchmark", "bench")
    return assay.factor_analysis(table, source, interval, **kw)


def assert_matches_reference(res, ref, rtol=1e-12):
    pd.testing.assert_series_equal(res.ic, ref["ic"], check_names=False, rtol=rtol, atol=1e-14)
    pd.testing.assert_series_equal(
        res.ic_rolling, ref["ic"].rolling(12).mean(), check_names=False, rtol=rtol, atol=1e-14
    )
    pd.testing.assert_series_equal(
        res.ic_decay, ref["ic_decay"], check_names=False, check_index_type=False, rtol=rtol, atol=1e-14
    )
    pd.testing.assert_series_equal(
        res.ic_industry_distribute, ref["ic_industry_distribute"], check_names=False, rtol=rtol, atol=1e-14
    )
    pd.testing.assert_frame_equal(
        res.quantile_factor_returns, ref["quantile_factor_returns"], check_names=False, rtol=rtol, atol=1e-14
    )
    pd.testing.assert_frame_equal(res.quantile_turnover, ref["quantile_turnover"], check_names=False, rtol=rtol)
    pd.testing.assert_series_equal(res.benchmark_return, ref["benchmark_return"], rtol=rtol)
    pd.testing.assert_series_equal(res.total_return, ref["total_return"], check_names=False, rtol=rtol, atol=1e-14)
    assert res.max_drawdown == pytest.approx(ref["max_drawdown"], rel=rtol, abs=1e-14)
    assert res.volatility == pytest.approx(ref["volatility"], rel=rtol, abs=1e-14)


CONFIGS = [
    dict(),
    dict(rank_ic=False, ascending=False, quantile=7, interval=3),
    dict(frequency="W", universe="IDX", include_st=True, include_new=True, winzorization="none", normalization=False),
    dict(frequency="M", interval=-2, winzorization="std", shift=2),
    dict(winzorization="none", normalization=False, quantile=3, ascending=0, universe="all"),
    dict(neutralization="industry"),
    dict(neutralization="market", rank_ic=False),
    dict(neutralization=("style", ["size"])),
    dict(quantile=12_345, ascending=False),  # many more groups than stocks
]


@pytest.mark.parametrize("config", CONFIGS, ids=[str(c) for c in CONFIGS])
def test_whole_run_matches_plain_steps(market, monkeypatch, config):
    config = dict(config)
    interval = config.pop("interval", 1)
    table = market.factor(seed=3)
    table.iloc[12] = np.nan  # a date without values
    table.iloc[20] = np.nan
    table.iloc[20, 4] = 1.0  # a date with a single value
    table.iloc[30, 2] = np.inf  # replaced by the table's extremes
    table.iloc[31, 6] = -np.inf
    seen = {}
    real_summary = assay.ic_summary

    def recording_summary(ic, p):
        seen["p"] = p
        return real_summary(ic, p)

    monkeypatch.setattr(assay, "ic_summary", recording_summary)
    res = run(table.copy(), Source(market), interval, **config)
    ref = reference_run(
        assay, table.copy(), Source(market), interval, benchmark="bench", today_last=market.dates[-1], **config
    )
    assert_matches_reference(res, ref)
    pd.testing.assert_series_equal(seen["p"], ref["ic_p"], check_names=False, rtol=1e-9)
    expected = real_summary(ref["ic"], ref["ic_p"])
    assert list(res.ic_summary) == list(expected)
    assert res.ic_summary == {k: pytest.approx(v, rel=1e-9) for k, v in expected.items()}


def test_a_replaced_correlation_routine_is_called(market, monkeypatch):
    calls = []

    def recording_spearman(x, y):
        calls.append(len(x))
        return stats.spearmanr(x, y)

    fake_stats = type("S", (), {"spearmanr": staticmethod(recording_spearman), "pearsonr": stats.pearsonr})
    table = market.factor(seed=5)
    native = run(table.copy(), Source(market))
    monkeypatch.setattr(assay, "stats", fake_stats)
    python = run(table.copy(), Source(market))
    assert calls
    for field in ("ic", "ic_decay", "ic_industry_distribute"):
        pd.testing.assert_series_equal(getattr(python, field), getattr(native, field), check_dtype=False, rtol=1e-12)


def test_skipped_dates_keep_positions_and_warn(market, caplog):
    table = market.factor(seed=9, nan_share=0.0)
    table.iloc[10] = np.nan
    caplog.set_level(logging.INFO)
    source = Source(market)
    res = run(table, source, include_st=True)
    skipped = market.dates[11]  # the lag moves row 10 to date 11
    assert skipped not in res.ic.index
    assert f"{skipped:%Y-%m-%d}因子值缺失" in caplog.messages
    # the skipped date asked the data source nothing
    assert not [c for c in source.calls if len(c) > 2 and c[2] == skipped]
    col = res.quantile_factor_returns[skipped + pd.offsets.BDay(1)]
    assert col.isna().all()  # the groups formed on the skipped date do not exist
    assert skipped not in res.quantile_turnover.columns
    assert res.total_return.index.equals(res.ic.index)


def test_none_components_skip_the_date(market, caplog):
    day = market.dates[20]
    market.index_members[day] = None
    caplog.set_level(logging.WARNING)
    res = run(market.factor(), Source(market), universe="IDX")
    assert day not in res.ic.index
    assert f"has None pool stocks at {day} for universe=IDX" in caplog.messages


def test_pool_filters_and_requests(market):
    source = Source(market)
    day = market.dates[25]
    res = run(market.factor(seed=2), source, universe="IDX")
    per_day = [c for c in source.calls if len(c) > 2 and c[2] == day]
    assert [c[0] for c in per_day] == ["index_components", "is_st_stock", "is_suspended", "get_industry_tag"]
    pool = per_day[-1][1]
    assert pool == sorted(pool)
    members = set(market.index_members[day])
    assert set(pool) <= members
    assert market.ids[7] not in per_day[2][1]  # ST on that day: never asked about suspension
    listed_late = market.ids[3]
    assert listed_late not in per_day[1][1]  # listed fewer than 180 days before
    assert day in res.ic.index


def test_new_listing_boundary_and_delisting(market):
    # stock 3 is listed 150 days before date 10: it joins the pool exactly 180 days after
    listed = pd.Timestamp(market.instruments.at[3, "listed_date"])
    delisted = pd.Timestamp(market.instruments.at[5, "de_listed_date"])
    source = Source(market)
    run(market.factor(seed=4, nan_share=0.0), source, include_st=True)
    for call in source.calls:
        if call[0] != "is_suspended":
            continue
        day = call[2]
        assert (market.ids[3] in call[1]) == (day - listed >= pd.Timedelta(days=180))
        assert (market.ids[5] in call[1]) == (day < delisted)


@pytest.mark.parametrize("ascending", [True, False])
def test_quantile_groups_equal_pandas_qcut(ascending):
    rng = np.random.default_rng(0)
    for n in list(range(2, 60)) + [71, 99, 141, 700]:
        for q in (1, 2, 3, 5, 7, 10, 12):
            values = rng.integers(0, max(2, n // 3), size=n).astype(float)  # with ties
            values[rng.random(n) < 0.1] = np.nan
            s = pd.Series(values)
            ranked = s.rank(method="first", ascending=ascending)
            try:
                expected = pd.qcut(ranked, q, labels=False)
            except ValueError:
                with pytest.raises(TavrikUserException, match=f"can not cut factor value to {q} quantiles"):
                    assay._quantile_groups(values, q, ascending)
                continue
            got = assay._quantile_groups(values, q, ascending)
            np.testing.assert_array_equal(got, expected.fillna(-1).to_numpy(dtype=int), err_msg=f"n={n} q={q}")


@pytest.mark.parametrize("ascending", [True, False])
def test_quantile_groups_with_many_more_groups_than_values(ascending):
    # the edges are found by bisection rather than listed; a q that is a multiple of n - 1
    # puts ranks right on edges
    rng = np.random.default_rng(3)
    for n in (2, 3, 7, 61, 500):
        for q in (4 * n + 4097, 60_000, 99_991, 10**6):
            values = rng.normal(size=n)
            values[rng.random(n) < 0.1] = np.nan
            ranked = pd.Series(values).rank(method="first", ascending=ascending)
            try:
                expected = pd.qcut(ranked, q, labels=False).fillna(-1).to_numpy(dtype=np.int64)
            except ValueError:
                with pytest.raises(TavrikUserException, match=f"can not cut factor value to {q} quantiles"):
                    assay._quantile_groups(values, q, ascending)
                continue
            got = assay._quantile_groups(values, q, ascending)
            np.testing.assert_array_equal(got, expected, err_msg=f"n={n} q={q}")


_HUGE_QUANTILE = """
import resource, sys
sys.path.insert(0, {here!r})
import numpy as np
from driver_fixtures import Market, Source
import tavrik.analysis.assay as assay
m = Market()
assay.korvane = m.korvane()
table = m.factor(seed=3)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    res = assay.factor_analysis(table, Source(m), 1, benchmark="bench", quantile={quantile})
    groups = len(res.quantile_factor_returns)  # at most one per value, and more than stocks
    outcome = "groups %s" % (m.close.shape[1] < groups <= table.notna().to_numpy().sum())
except Exception as e:
    outcome = "%s: %s" % (type(e).__name__, e)
grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024
print(outcome, "grown", grown < 200)
"""


@pytest.mark.parametrize(
    "quantile, outcome",
    [
        ("10**7", "groups True"),
        ("2**40", "groups True"),
        ("2**60", "TavrikUserException: can not cut factor value to 1152921504606846976 quantiles"),
        ("2**70", "TavrikUserException: can not cut factor value to 1180591620717411303424 quantiles"),
    ],
)
def test_a_huge_quantile_costs_what_the_values_cost(quantile, outcome):
    code = _HUGE_QUANTILE.format(here=str(pathlib.Path(__file__).parent), quantile=quantile)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == outcome + " grown True"


def _bunched(n, rng):
    # values within a millionth of each other, with far outliers stretching the range
    v = 1.0 + rng.normal(size=n) * 1e-7
    v[:3] = [1e300, -1e300, 5e-324]
    return rng.permutation(v)


SORT_CASES = {
    "bunched with outliers": _bunched,
    "bunched, many ties": lambda n, rng: np.round(1.0 + rng.normal(size=n) * 1e-9, 12),
    "both zeros and tiny": lambda n, rng: rng.choice([0.0, -0.0, 1e-310, -1e-310, 2.0], size=n),
    "wide spread": lambda n, rng: rng.standard_cauchy(size=n) * 1e100,
}


@pytest.mark.parametrize("case", SORT_CASES, ids=list(SORT_CASES))
@pytest.mark.parametrize("ascending", [True, False])
def test_quantile_groups_on_hard_orderings(case, ascending):
    rng = np.random.default_rng(7)
    for n in (50, 5000, 40000):
        values = SORT_CASES[case](n, rng)
        expected = pd.qcut(pd.Series(values).rank(method="first", ascending=ascending), 5, labels=False)
        got = assay._quantile_groups(values, 5, ascending)
        np.testing.assert_array_equal(got, expected.to_numpy(dtype=int), err_msg=f"n={n}")


def test_quantile_group_sizes_and_refusals():
    assert np.bincount(assay._quantile_groups(np.arange(12.0), 5, True)).tolist() == [3, 2, 2, 2, 3]
    assert np.bincount(assay._quantile_groups(np.arange(4.0), 5, True), minlength=5).tolist() == [1, 1, 0, 1, 1]
    # equal values take consecutive ranks in order of appearance, either direction
    assert assay._quantile_groups(np.array([1.0, 1.0]), 2, True).tolist() == [0, 1]
    assert assay._quantile_groups(np.array([1.0, 1.0]), 2, False).tolist() == [0, 1]
    assert assay._quantile_groups(np.array([3.0, 1.0, 2.0]), 3, False).tolist() == [0, 2, 1]
    assert assay._quantile_groups(np.array([5.0]), 1, True).tolist() == [0]
    for values, q in (([5.0], 5), ([np.nan, np.nan], 3), ([1.0, 2.0], 0)):
        with pytest.raises(TavrikUserException, match=f"can not cut factor value to {q} quantiles"):
            assay._quantile_groups(np.array(values), q, True)


def test_calendar_worked_example(market, monkeypatch):
    # rows on T1..T20 after the lag; the day before today T30 or T20; interval 5
    table = pd.DataFrame(
        np.random.default_rng(1).normal(size=(21, len(market.ids))), index=market.dates[:21], columns=market.ids
    )
    res = run(table.copy(), Source(market), 5, include_st=True, include_new=True)
    d = market.dates[1:]
    assert list(res.ic.index) == [d[0], d[5], d[10], d[15]]
    assert list(res.benchmark_return.index) == [d[0], d[5], d[10], d[15]]

    short = market.korvane()
    short.get_previous_trading_date = lambda today: d[19]
    monkeypatch.setattr(assay, "korvane", short)
    res = run(table.copy(), Source(market), 5, include_st=True, include_new=True)
    assert list(res.ic.index) == [d[0], d[5], d[10]]

    with pytest.raises(
        TavrikUserException, match=f"Not enough trading days from None to {d[0]:%Y-%m-%d} for period 30 @ D frequency. "
    ):
        run(table.copy(), Source(market), 30)


def test_forward_returns_and_ic_decay_horizons(market):
    res = run(market.factor(seed=6), Source(market), 3, include_st=True)
    r = len(res.ic)
    assert list(res.ic_decay.index) == list(range(min(r, 20)))
    assert res.ic_decay[0] == pytest.approx(res.ic.mean(), rel=1e-12)


def test_portfolio_worked_examples(monkeypatch):
    m = Market(n=2, days=50)
    monkeypatch.setattr(assay, "korvane", m.korvane())
    # factor 1 and 3; forward returns 0.1 and -0.1 from the first rebalancing date
    m.close.iloc[:, 0] = [10.0, 10.0] + [11.0] * 48
    m.close.iloc[:, 1] = [10.0, 10.0] + [9.0] * 48
    table = pd.DataFrame([[1.0, 3.0]] * 6, index=m.dates[:6], columns=m.ids)
    kw = dict(include_st=True, include_new=True, winzorization="none", normalization=False, quantile=2)
    for ascending, expected in ((True, 0.1), (1, 0.1), (False, -0.1), (None, -0.1)):
        res = assay.factor_analysis(table.copy(), Source(m), 1, ascending=ascending, benchmark="bench", **kw)
        assert res.total_return.iloc[0] == 0
        assert res.total_return.iloc[1] == pytest.approx(expected, rel=1e-12)
        assert res.total_return.iloc[2] == 0  # no move afterwards
    # equal values: nothing weighted, every return 0
    table[:] = 2.0
    res = assay.factor_analysis(table.copy(), Source(m), 1, benchmark="bench", **kw)
    assert (res.total_return == 0).all()
    assert res.max_drawdown == 0.0 and isinstance(res.max_drawdown, float)


def test_progress_object(market):
    class Progress:
        def __init__(self):
            self.current, self.end, self.log = 10, 20, []

        def more(self, v):
            self.current += v
            self.log.append(self.current)

        def update_state(self, v):
            self.log.append(("final", self.current))
            self.current = v

    table = market.factor()
    table.iloc[12] = np.nan
    p = Progress()
    res = run(table, Source(market), update_class=p)
    n = len(res.ic) + 1  # dates of the pass, the skipped one included
    assert 10.01 <= p.log[0] < 10.04
    final = p.log[-1][1]
    step = (20 - p.log[0] - 0.02) / n
    assert final == pytest.approx(20 - 0.02 - step, rel=1e-12)
    assert p.current == 20


def test_frequency_check_and_binding(market, caplog):
    table = market.factor()
    table.iloc[3, 3] = np.inf
    caplog.set_level(logging.INFO)
    with pytest.raises(InvalidArgument, match="frequency only support D/W/M"):
        assay.factor_analysis(table, Source(market), 1, "d", benchmark="bench")
    assert caplog.messages[0].startswith("Begin factor analysis: \nfactor: ")
    assert (
        "\nfrequency=d\npool: None\nstart_date: None, \nend_data: None\nrank_ic: True\n"
        "quantile: 5, \nascending: True\nwinzorization: mad, \nnormalization: True\n"
        "neutralization: none, \ninclude_st: False\ninclude_new: False" in caplog.messages[0]
    )
    assert np.isinf(table.iloc[3, 3])  # untouched

    fa = assay.factor_analysis
    with pytest.raises(TypeError):
        fa(table, Source(market))
    with pytest.raises(TypeError):
        fa(*([table, Source(market), 1] + [None] * 16))
    with pytest.raises(TypeError):
        fa(table, Source(market), 1, interval=1)
    for bad in ("period", "winsorization"):
        with pytest.raises(TypeError):
            fa(table, Source(market), 1, **{bad: 1})
    with pytest.raises(InvalidArgument, match="benchmark"):
        fa(table, Source(market), interval=1)

    args = [
        market.factor(),
        Source(market),
        2,
        "D",
        None,
        1,
        None,
        None,
        False,
        4,
        False,
        "none",
        False,
        "none",
        True,
        True,
        None,
        "bench",
    ]
    names = [
        "full_factor_value",
        "data_source",
        "interval",
        "frequency",
        "universe",
        "shift",
        "start_date",
        "end_date",
        "rank_ic",
        "quantile",
        "ascending",
        "winzorization",
        "normalization",
        "neutralization",
        "include_st",
        "include_new",
        "update_class",
        "benchmark",
    ]
    by_position = fa(*[a.copy() if i == 0 else a for i, a in enumerate(args)])
    by_keyword = fa(**dict(reversed(list(zip(names, args)))))
    pd.testing.assert_series_equal(by_position.ic, by_keyword.ic)
    pd.testing.assert_frame_equal(by_position.quantile_factor_returns, by_keyword.quantile_factor_returns)


def test_infinities_replaced_even_when_the_run_fails(market):
    table = market.factor()
    table.iloc[2, 2] = np.inf
    table.iloc[3, 3] = -np.inf
    finite = table.to_numpy()[np.isfinite(table.to_numpy())]
    with pytest.raises(InvalidArgument):
        run(table, Source(market), 1, winzorization="nope")
    assert table.iloc[2, 2] == finite.max() and table.iloc[3, 3] == finite.min()


def test_single_value_after_preparation_refuses_the_cut(market):
    # neutralisation leaves one value: the cut is refused with the driver's message
    table = market.factor(seed=8, nan_share=0.0)
    market.market_cap.iloc[:, 1:] = np.nan
    market.market_cap.iloc[:, 0] = 1e9
    with pytest.raises(TavrikUserException, match="can not cut factor value to 5 quantiles"):
        run(table, Source(market), neutralization="market")


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_every_date_skipped_gives_empty_measures(market):
    table = market.factor()
    table[:] = np.nan
    res = run(table, Source(market))
    assert res.ic.empty and res.ic_rolling.empty and res.total_return.empty
    assert res.quantile_factor_returns.shape == (0, len(res.benchmark_return))
    assert res.quantile_turnover.empty and res.ic_industry_distribute.empty
    assert np.isnan(res.ic_decay[0]) and len(res.ic_decay) == 1
    assert res.max_drawdown == 0 and res.volatility == 0


def test_package_reexports_the_driver_and_its_result_type():
    from tavrik.analysis import FactorAnalysisResult, factor_analysis

    assert factor_analysis is assay.factor_analysis
    assert FactorAnalysisResult is assay.FactorAnalysisResult


@pytest.mark.filterwarnings("ignore")
def test_whole_run_on_the_sample_market():
    import datetime

    import korvane
    from tavrik.analysis.almanac import Almanac

    source = Almanac()
    ids = sorted(korvane.all_instruments("CS")["order_book_id"])[:120]
    close = source.get_close_price(ids, "2020-03-02", "2020-09-30")
    table = -close.pct_change(5, fill_method=None)  # short-term reversal
    kw = dict(start_date="2020-03-02", universe="000300.XSHG", neutralization="industry", benchmark="000300.XSHG")
    res = assay.factor_analysis(table.copy(), source, 5, **kw)
    today_last = korvane.get_previous_trading_date(datetime.date.today())
    ref = reference_run(
        assay, table.copy(), source, 5, today_last=today_last, instruments=korvane.all_instruments("CS"), **kw
    )
    assert len(res.ic) > 10
    assert_matches_reference(res, ref, rtol=1e-10)


def two_stock_market(monkeypatch, closes_a, closes_b, days=30):
    m = Market(n=2, days=days)
    m.industry[:] = "X"
    m.close.iloc[:, 0] = list(closes_a) + [closes_a[-1]] * (days - len(closes_a))
    m.close.iloc[:, 1] = list(closes_b) + [closes_b[-1]] * (days - len(closes_b))
    monkeypatch.setattr(assay, "korvane", m.korvane())
    return m


PLAIN = dict(
    include_st=True, include_new=True, winzorization="none", normalization=False, quantile=2, benchmark="bench"
)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("rank_ic", [True, False])
def test_industry_ic_pools_the_pairs_of_all_dates(monkeypatch, rank_ic):
    # A: factor 1 then 2, returns 0.01 then 0.03; B: factor 2 then 1, returns 0.02 then 0
    m = two_stock_market(monkeypatch, [10.0, 10.0, 10.1, 10.403], [10.0, 10.0, 10.2, 10.2])
    table = pd.DataFrame([[1.0, 2.0], [2.0, 1.0], [np.nan, np.nan], [np.nan, np.nan]], index=m.dates[:4], columns=m.ids)
    res = assay.factor_analysis(table, Source(m), 1, rank_ic=rank_ic, **PLAIN)
    assert list(res.ic.index) == list(m.dates[1:3])
    np.testing.assert_allclose(res.ic.to_numpy(), [1.0, 1.0], rtol=1e-12)
    assert list(res.ic_industry_distribute.index) == ["X"]
    assert res.ic_industry_distribute["X"] == pytest.approx(2 / np.sqrt(5), rel=1e-12)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("rank_ic", [True, False])
def test_an_industry_with_one_valued_pair_gets_nan(monkeypatch, rank_ic):
    # C alone in Y, valued on the first date only; A and B in X on both dates
    m = Market(n=3, days=30)
    m.industry[:] = ["X", "X", "Y"]
    monkeypatch.setattr(assay, "korvane", m.korvane())
    table = pd.DataFrame(
        [[1.0, 2.0, 3.0], [2.0, 1.0, np.nan], [3.0, 5.0, np.nan]] + [[np.nan] * 3] * 2,
        index=m.dates[:5],
        columns=m.ids,
    )
    res = assay.factor_analysis(table, Source(m), 1, rank_ic=rank_ic, **PLAIN)
    assert list(res.ic_industry_distribute.index) == ["X", "Y"] and np.isnan(res.ic_industry_distribute["Y"])
    returns = m.close.pct_change().shift(-1)  # to the next trading day
    dates = res.ic.index
    f = table.shift(1).loc[dates, m.ids[:2]].to_numpy().ravel()  # each date takes the row before
    r = returns.loc[dates, m.ids[:2]].to_numpy().ravel()
    expected = (stats.spearmanr if rank_ic else stats.pearsonr)(f, r)[0]
    assert res.ic_industry_distribute["X"] == pytest.approx(expected, rel=1e-12)


def test_portfolio_drawdown_and_volatility(monkeypatch):
    # factor 1 and 3 (weights 0.5 and -0.5): portfolio returns 0.1, then -0.2, then 0
    m = two_stock_market(monkeypatch, [10.0, 10.0, 11.0, 8.8], [10.0, 10.0, 9.0, 10.8])
    table = pd.DataFrame([[1.0, 3.0]] * 3 + [[np.nan, np.nan]] * 2, index=m.dates[:5], columns=m.ids)
    res = assay.factor_analysis(table, Source(m), 1, **PLAIN)
    np.testing.assert_allclose(res.total_return.to_numpy(), [0.0, 0.1, -0.2], atol=1e-12)
    assert res.max_drawdown == pytest.approx(0.2, rel=1e-12)
    assert res.volatility == pytest.approx(np.std([0, 0.1, -0.2], ddof=1) * 252**0.5, rel=1e-12)
    # a weighted stock without a forward return makes that date's return missing
    m.close.iloc[:2, 1] = np.nan
    res = assay.factor_analysis(table, Source(m), 1, **PLAIN)
    assert np.isnan(res.total_return.iloc[1]) and res.total_return.iloc[2] == pytest.approx(-0.2)
    assert res.max_drawdown == 0.0  # nothing after the first missing value counts


def test_entry_introspection():
    import inspect

    sig = inspect.signature(assay.factor_analysis)
    assert list(sig.parameters)[:3] == ["full_factor_value", "data_source", "interval"]
    assert [p.default for p in list(sig.parameters.values())[3:]] == [
        "D",
        None,
        1,
        None,
        None,
        True,
        5,
        True,
        "mad",
        True,
        "none",
        False,
        False,
        None,
        None,
    ]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert assay.factor_analysis.__doc__ is None


@pytest.mark.parametrize("rank_ic, ascending", [(True, True), (False, True), (True, False)])
def test_tied_factor_values_match_plain_steps(market, rank_ic, ascending):
    table = market.factor(seed=11).round(0)  # few distinct values, -0.0 among them
    kw = dict(rank_ic=rank_ic, ascending=ascending, winzorization="none", normalization=False, quantile=4)
    res = run(table.copy(), Source(market), 2, **kw)
    ref = reference_run(assay, table.copy(), Source(market), 2, benchmark="bench", today_last=market.dates[-1], **kw)
    assert_matches_reference(res, ref)


def test_a_date_without_style_exposures(market):
    day = market.dates[20]

    class NoStyleThatDay(Source):
        def get_style_factor(self, ids, date, factors):
            return None if date == day else super().get_style_factor(ids, date, factors)

    table = market.factor(seed=12)
    res = run(table.copy(), NoStyleThatDay(market), neutralization=("style", ["size"]))
    assert day not in res.ic.index  # nothing to neutralise against: the date is skipped
    res = run(table.copy(), NoStyleThatDay(market), neutralization=("industry_style", ["size"]))
    assert day in res.ic.index  # the industries alone


def test_wide_tables_split_into_column_blocks():
    # wide enough that the infinity scan and the forward returns work in several blocks
    rng = np.random.default_rng(13)
    days = pd.bdate_range("2021-01-04", periods=4)
    ids = [f"{i:06d}.XSHE" for i in range(150_000)]
    close = pd.DataFrame(np.exp(rng.normal(0, 0.02, (4, len(ids)))) * 10, index=days, columns=ids)
    close = close.mask(rng.random(close.shape) < 0.2)
    table = close.copy()
    table.iloc[1, [5, 100_000, 149_999]] = np.inf
    table.iloc[2, [7, 120_000]] = -np.inf
    finite = table.to_numpy()[np.isfinite(table.to_numpy())]
    expected = table.replace(np.inf, finite.max()).replace(-np.inf, finite.min())
    assay._filter_inf_inplace(table)
    pd.testing.assert_frame_equal(table, expected)

    class Closes:
        def get_close_price(self, ids, start, end):
            return close[ids]

    out = assay.load_returns_v2(ids, days[0], days[-1], days, data_source=Closes())
    filled = close.ffill()
    ref = (filled / filled.shift(1) - 1).shift(-1, fill_value=0)
    pd.testing.assert_frame_equal(out, ref, rtol=1e-12)


# ---- the data source's short roads and the native preparation change nothing ----------------


@pytest.fixture(scope="module")
def changing_store(tmp_path_factory):
    """80 stocks over 2019 with the sample's suspensions and listings, plus ST spells, a
    delisting and industry changes inside the year."""
    import korvane
    from korvane import sample

    t = sample.generate_tables(n_stocks=80, start="2019-01-01", end="2019-12-31", seed=23)
    ins = t["instruments"]
    stocks = ins.loc[(ins["type"] == "CS") & (pd.to_datetime(ins["listed_date"]) < "2018-06-01"), "order_book_id"]
    stocks = sorted(stocks)
    ins.loc[ins["order_book_id"] == stocks[0], "de_listed_date"] = "2019-08-01"
    p = t["prices"]
    t["prices"] = p[~((p["order_book_id"] == stocks[0]) & (pd.to_datetime(p["date"]) >= "2019-08-01"))]
    spells = [(stocks[k], f"2019-{k + 2:02d}-04", f"2019-{k + 5:02d}-20") for k in range(1, 6)]
    t["st_periods"] = pd.concat(
        [t["st_periods"], pd.DataFrame(spells, columns=["order_book_id", "start_date", "end_date"])], ignore_index=True
    )
    ind = t["industries"]
    mine = (ind["source"] == "citics_2019") & ind["order_book_id"].isin(stocks[6:12])
    moved = ind[mine].copy()
    ind.loc[mine, "end_date"] = "2019-06-15"
    moved["start_date"] = "2019-06-15"
    moved["first_industry_name"] = moved["first_industry_name"].iloc[::-1].to_numpy()
    t["industries"] = pd.concat([ind, moved], ignore_index=True)
    path = korvane.build_store(tmp_path_factory.mktemp("drv") / "drv.duckdb", **t)
    with korvane.use_store(path):
        yield path


ROAD_CONFIGS = [
    dict(include_st=False, include_new=False),
    dict(include_st=True, include_new=True, winzorization="none", normalization=False),
    dict(winzorization="percentile", ascending=False, quantile=4),
    dict(winzorization="std", normalization=False, rank_ic=False),
    dict(universe="000300.XSHG", frequency="W", include_st=False),
    dict(neutralization="industry"),
    dict(neutralization="market", include_new=False),
]


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("config", ROAD_CONFIGS, ids=[str(c) for c in ROAD_CONFIGS])
def test_short_roads_and_native_preparation_change_no_result(changing_store, monkeypatch, config):
    import korvane
    from tavrik.analysis.almanac import Almanac

    class DateByDate(Almanac):
        """The same answers, asked date by date (the class's own methods are overridden)."""

        def get_industry_tag(self, order_book_ids, date):
            return super().get_industry_tag(order_book_ids, date)

        is_st_stock = staticmethod(lambda order_book_ids, date: Almanac.is_st_stock(order_book_ids, date))
        is_suspended = staticmethod(lambda order_book_ids, date: Almanac.is_suspended(order_book_ids, date))

    roads = []

    def counted(road):
        def call(*args, **kwargs):
            roads.append(road.__name__)
            return road(*args, **kwargs)

        return call

    for name in ("_status_bits", "_industry_names"):
        monkeypatch.setattr(korvane, name, counted(getattr(korvane, name)))
    monkeypatch.setattr(assay, "korvane", korvane)
    ids = sorted(korvane.all_instruments("CS")["order_book_id"])
    close = Almanac().get_close_price(ids, "2019-01-02", "2019-12-31")
    table = -close.pct_change(5, fill_method=None)
    kw = dict(config, benchmark="000300.XSHG", start_date="2019-01-02")
    fast = assay.factor_analysis(table.copy(), Almanac(), 1, **kw)
    assert roads
    own_winsorize, own_normalize = assay.winsorize, assay.normalize
    prepared = []
    monkeypatch.setattr(assay, "winsorize", lambda series, how: (prepared.append(1), own_winsorize(series, how))[1])
    monkeypatch.setattr(assay, "normalize", lambda data: own_normalize(data))
    roads.clear()
    slow = assay.factor_analysis(table.copy(), DateByDate(), 1, **kw)
    assert prepared and not roads
    assert len(fast.ic) > 20
    for name in ("ic", "ic_rolling", "ic_decay", "ic_industry_distribute", "benchmark_return", "total_return"):
        pd.testing.assert_series_equal(getattr(fast, name), getattr(slow, name), check_exact=True)
    for name in ("quantile_factor_returns", "quantile_turnover"):
        pd.testing.assert_frame_equal(getattr(fast, name), getattr(slow, name), check_exact=True)
    pd.testing.assert_series_equal(pd.Series(fast.ic_summary), pd.Series(slow.ic_summary), check_exact=True)
    assert (fast.max_drawdown, fast.volatility) == (slow.max_drawdown, slow.volatility)
