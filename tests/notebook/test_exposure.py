"""The notebook entry points against recording stand-ins for the data source, the engine and
the analysis driver."""

import datetime
import inspect
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from notebook_fixtures import CALENDAR, Source

from tavrik import Factor
from tavrik.notebook import exposure

FACTOR = Factor("close")


def table(index, columns=("000001.XSHE", "000002.XSHE")):
    return pd.DataFrame(
        np.arange(len(index) * len(columns), dtype=float).reshape(len(index), -1), index=index, columns=list(columns)
    )


# ---------------------------------------------------------------- module and execute_factor


def test_loading_is_light_and_starts_without_a_data_source():
    code = (
        "import sys\n"
        "import tavrik.interface\n"
        "from tavrik.notebook import exposure\n"
        "from tavrik.notebook.exposure import *\n"
        "print(exposure._almanac is None, exposure.AbstractFactor is tavrik.interface.AbstractFactor,\n"
        "      'tavrik.engine_v2' in sys.modules, 'tavrik.analysis.almanac' in sys.modules,\n"
        "      'tavrik.analysis.assay' in sys.modules,\n"
        "      sorted(n for n in dir() if n in ('pd', 'AbstractFactor', 'factor_analysis',\n"
        "                                       'execute_factor', '_almanac')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split("\n")[0] == (
        "True True False False False ['AbstractFactor', 'execute_factor', 'factor_analysis', 'pd']"
    )


def test_execute_factor_hands_its_arguments_to_the_engine(engine_v2_stand_in, source):
    result = exposure.execute_factor(FACTOR, ["000001.XSHE"], "20170103", 20170110)
    assert result is engine_v2_stand_in.answer
    exposure.execute_factor(factor=FACTOR, order_book_ids=["a"], start_date="s", end_date="e", universe="all")
    exposure.execute_factor(42, [], None, None, "000300.XSHG")
    assert engine_v2_stand_in.calls == [
        ((FACTOR, ["000001.XSHE"], "20170103", 20170110), {"universe": None}),
        ((FACTOR, ["a"], "s", "e"), {"universe": "all"}),
        ((42, [], None, None), {"universe": "000300.XSHG"}),
    ]
    assert exposure._almanac is source and source.calls == []


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((FACTOR, ["a"], "s"), {}),
        ((FACTOR, ["a"], "s", "e", None, None), {}),
        ((FACTOR, ["a"], "s", "e"), {"runframe_class": None}),
        ((FACTOR, ["a"], "s", "e"), {"factor": FACTOR}),
    ],
)
def test_execute_factor_bad_calls(engine_v2_stand_in, args, kwargs):
    with pytest.raises(TypeError):
        exposure.execute_factor(*args, **kwargs)
    assert engine_v2_stand_in.calls == []


def test_execute_factor_passes_engine_failures_and_reimports(monkeypatch):
    import tavrik.engine_v2

    monkeypatch.setattr(tavrik.engine_v2, "execute_factor", lambda *a, **k: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        exposure.execute_factor(FACTOR, ["a"], "s", "e")
    monkeypatch.delattr(tavrik.engine_v2, "execute_factor")
    with pytest.raises(ImportError, match="cannot import name 'execute_factor'"):
        exposure.execute_factor(FACTOR, ["a"], "s", "e")
    monkeypatch.setattr(tavrik.engine_v2, "execute_factor", lambda *a, **k: "again", raising=False)
    assert exposure.execute_factor(FACTOR, ["a"], "s", "e") == "again"


def test_signatures_and_documentation():
    sig = inspect.signature(exposure.factor_analysis)
    assert [(p.name, p.default) for p in sig.parameters.values()] == [
        ("f", inspect.Parameter.empty),
        ("period", inspect.Parameter.empty),
        ("start_date", None),
        ("end_date", None),
        ("frequency", "D"),
        ("universe", None),
        ("shift", 1),
        ("rank_ic", True),
        ("quantile", 5),
        ("ascending", True),
        ("winzorization", "mad"),
        ("normalization", True),
        ("neutralization", "none"),
        ("include_st", True),
        ("include_new", True),
        ("benchmark", "000300.XSHG"),
    ]
    sig = inspect.signature(exposure.execute_factor)
    assert list(sig.parameters) == ["factor", "order_book_ids", "start_date", "end_date", "universe"]
    assert sig.parameters["universe"].default is None
    doc = exposure.factor_analysis.__doc__
    assert doc.startswith("因子检验") and "Parameters\n----------" in doc
    assert "Examples\n--------" in doc and "factor_analysis(factor, period=5" in doc
    assert exposure.execute_factor.__doc__.startswith("因子计算")


# ---------------------------------------------------------------- factor_analysis: checks


def test_first_call_creates_the_shared_data_source_even_when_refused(monkeypatch, driver):
    from tavrik.analysis.almanac import Almanac

    monkeypatch.setattr(exposure, "_almanac", None)
    with pytest.raises(ValueError, match="^Benchmark required!$"):
        exposure.factor_analysis(None, 5, benchmark=None)
    first = exposure._almanac
    assert isinstance(first, Almanac)
    with pytest.raises(ValueError, match="non-empty dataframe"):
        exposure.factor_analysis(None, 5)
    assert exposure._almanac is first and driver.calls == []


def test_failed_data_source_import_leaves_the_slot_empty(monkeypatch, driver):
    import tavrik.analysis.almanac as almanac_module

    monkeypatch.setattr(exposure, "_almanac", None)
    monkeypatch.delattr(almanac_module, "Almanac")
    with pytest.raises(ImportError):
        exposure.factor_analysis(table(CALENDAR[:3]), 1)
    assert exposure._almanac is None


@pytest.mark.parametrize(
    "f",
    [
        None,
        pd.DataFrame(),
        pd.DataFrame(index=CALENDAR[:3]),
        pd.DataFrame(columns=["000001.XSHE"]),
        [1.0, 2.0],
        {"a": [1.0]},
        np.ones((3, 2)),
        pd.Series([1.0, 2.0], index=CALENDAR[:2]),
        3.5,
    ],
    ids=["none", "empty", "rows-no-columns", "columns-no-rows", "list", "dict", "ndarray", "series", "number"],
)
def test_refused_inputs(source, driver, f):
    with pytest.raises(ValueError, match="^non-empty dataframe or AbstractFactor object is required!$"):
        exposure.factor_analysis(f, 5, "20170101", "20170201")
    assert source.calls == [] and driver.calls == []


@pytest.mark.parametrize(
    "kwargs",
    [
        {"update_class": None},
        {"interval": 5},
        {"winsorization": "mad"},
        {"f": None},
    ],
)
def test_bad_calls(source, driver, kwargs):
    with pytest.raises(TypeError):
        exposure.factor_analysis(table(CALENDAR), 5, **kwargs)
    with pytest.raises(TypeError):
        exposure.factor_analysis(table(CALENDAR))
    with pytest.raises(TypeError):
        exposure.factor_analysis(*range(17))
    assert driver.calls == []


# ---------------------------------------------------------------- hand-off to the driver


def test_table_hand_off(source, driver):
    class Sub(pd.DataFrame):
        pass

    f = Sub(table(CALENDAR[:4]))
    result = exposure.factor_analysis(
        f,
        3,
        "1999-01-01",
        None,
        "W",
        "000905.XSHG",
        2,
        False,
        0,
        False,
        "std",
        False,
        ("style", ["size"]),
        False,
        False,
        "",
    )
    assert result is driver.answer
    ((args, kwargs),) = driver.calls
    assert args[1] is source and args[2] == 3
    pd.testing.assert_frame_equal(args[0], pd.DataFrame(f), check_frame_type=False)
    assert kwargs == dict(
        frequency="W",
        universe="000905.XSHG",
        shift=2,
        start_date=CALENDAR[1],
        end_date=CALENDAR[3],
        rank_ic=False,
        quantile=0,
        ascending=False,
        winzorization="std",
        normalization=False,
        neutralization=("style", ["size"]),
        include_st=False,
        include_new=False,
        benchmark="",
        update_class=None,
    )
    assert list(kwargs) == [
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
        "benchmark",
        "update_class",
    ]


def test_defaults_reach_the_driver(source, driver):
    exposure.factor_analysis(table(CALENDAR), 5)
    ((args, kwargs),) = driver.calls
    assert kwargs == dict(
        frequency="D",
        universe=None,
        shift=1,
        start_date=CALENDAR[1],
        end_date=CALENDAR[-1],
        rank_ic=True,
        quantile=5,
        ascending=True,
        winzorization="mad",
        normalization=True,
        neutralization="none",
        include_st=True,
        include_new=True,
        benchmark="000300.XSHG",
        update_class=None,
    )


def test_driver_failure_passes_through(source, driver):
    driver.answer = KeyError("from the driver")
    with pytest.raises(KeyError, match="from the driver"):
        exposure.factor_analysis(table(CALENDAR), 1)


# ---------------------------------------------------------------- table alignment

WEEKEND = pd.Timestamp("2017-01-07")
HOLIDAY = pd.Timestamp("2017-01-09")


@pytest.mark.parametrize(
    "index, rows, start, end",
    [
        (CALENDAR, CALENDAR, CALENDAR[1], CALENDAR[-1]),
        # a weekend and a holiday row are dropped
        (
            CALENDAR[:4].append(pd.DatetimeIndex([WEEKEND, HOLIDAY])).append(CALENDAR[4:6]),
            CALENDAR[:6],
            CALENDAR[1],
            CALENDAR[5],
        ),
        # labels as strings and as date objects
        (["2017-01-03", "2017-01-04", "2017-01-05"], CALENDAR[:3], CALENDAR[1], CALENDAR[2]),
        ([datetime.date(2017, 1, 12), datetime.date(2017, 1, 13)], CALENDAR[6:8], CALENDAR[7], CALENDAR[7]),
        # unsorted: the span runs from the first to the last label by position
        (CALENDAR[[2, 0, 1, 3, 4]], CALENDAR[2:5], CALENDAR[3], CALENDAR[4]),
    ],
    ids=["trading-days", "weekend-holiday", "strings", "dates", "unsorted"],
)
def test_alignment(source, driver, index, rows, start, end):
    f = table(index)
    exposure.factor_analysis(f, 1, start_date="2000-01-01", end_date="2030-01-01")
    ((args, kwargs),) = driver.calls
    aligned = args[0]
    assert list(aligned.index) == list(rows)
    expected = f.loc[rows]
    pd.testing.assert_frame_equal(aligned, expected, check_freq=False, check_index_type=False)
    assert (kwargs["start_date"], kwargs["end_date"]) == (start, end)
    assert isinstance(f.index, pd.DatetimeIndex)  # the caller's table carries the timestamps
    assert source.calls == [("get_trading_dates", (pd.Timestamp(index[0]), pd.Timestamp(index[-1])))]


@pytest.mark.parametrize(
    "index, error, message",
    [
        (CALENDAR[[0, 1, 3]], ValueError, r"^not enough trading dates!$"),
        # rows on other days keep the count up, but a trading day is missing
        (
            pd.DatetimeIndex([CALENDAR[0], CALENDAR[1], WEEKEND, HOLIDAY, CALENDAR[4], CALENDAR[5]]),
            ValueError,
            r"^Ambiguous index! dates \[Timestamp\('2017-01-05 00:00:00'\), "
            r"Timestamp\('2017-01-06 00:00:00'\)\] is outside the index!$",
        ),
        # a time of day other than midnight does not match the trading day
        (
            pd.DatetimeIndex(["2017-01-03 00:00", "2017-01-04 15:00", "2017-01-05 00:00"]),
            ValueError,
            r"^Ambiguous index! dates \[Timestamp\('2017-01-04 00:00:00'\)\] is outside the index!$",
        ),
        # a repeated label: pandas refuses to reindex
        (CALENDAR[[0, 1, 1, 2]], ValueError, "duplicate"),
        # fewer than two rows remain
        (CALENDAR[:1], IndexError, None),
        (pd.DatetimeIndex([WEEKEND, WEEKEND + pd.Timedelta(days=1)]), IndexError, None),
        (CALENDAR[[3, 0]], IndexError, None),
    ],
    ids=["fewer-rows", "missing-day", "time-of-day", "repeated", "one-row", "weekend-span", "reversed"],
)
def test_alignment_failures(source, driver, index, error, message):
    with pytest.raises(error, match=message):
        exposure.factor_analysis(table(index), 1)
    assert driver.calls == []


@pytest.mark.filterwarnings("ignore:Could not infer format")
def test_labels_that_are_not_dates(source, driver):
    f = table(["alpha", "beta", "gamma"])
    with pytest.raises(ValueError, match="^index must be datetime likely object$") as info:
        exposure.factor_analysis(f, 1)
    assert isinstance(info.value.__context__, ValueError) and info.value.__cause__ is None
    assert list(f.index) == ["alpha", "beta", "gamma"]
    assert source.calls == [] and driver.calls == []


def test_string_labels_converted_even_when_a_later_check_fails(source, driver):
    f = table(["2017-01-03", "2017-01-05"])
    with pytest.raises(ValueError, match="not enough trading dates"):
        exposure.factor_analysis(f, 1)
    assert list(f.index) == list(CALENDAR[[0, 2]])


# ---------------------------------------------------------------- factor evaluation and pool


@pytest.mark.parametrize("start, end", [("20170104", None), (None, "20170110"), (None, None)])
def test_factor_needs_both_dates(source, driver, engine, start, end):
    with pytest.raises(ValueError, match="^both start_date and end_date must not be None!$"):
        exposure.factor_analysis(FACTOR, 1, start, end)
    assert source.calls == [] and engine.calls == [] and driver.calls == []


def test_factor_evaluated_from_the_day_before_the_window(source, driver, engine):
    exposure.factor_analysis(FACTOR, 1, "2017-01-04", "20170112", universe=None)
    assert source.names() == ["get_trading_dates", "get_previous_trading_date", "all_instruments", "get_trading_dates"]
    assert source.calls[0] == ("get_trading_dates", ("2017-01-04", "20170112"))
    assert source.calls[1] == ("get_previous_trading_date", (CALENDAR[1],))
    ((args, kwargs),) = engine.calls
    assert args == (FACTOR, ["000001.XSHE", "000002.XSHE"])
    assert kwargs == dict(start_date=datetime.date(2017, 1, 3), end_date="20170112", universe=None)
    ((dargs, dkw),) = driver.calls
    assert list(dargs[0].index) == list(CALENDAR[:7])
    assert (dkw["start_date"], dkw["end_date"]) == (CALENDAR[1], CALENDAR[6])


def test_range_without_trading_days(source, driver, engine):
    with pytest.raises(IndexError, match="no trading date from 20170107 to 20170108"):
        exposure.factor_analysis(FACTOR, 1, "20170107", "20170108")
    assert source.names() == ["get_trading_dates"] and engine.calls == []


# Window 2017-01-04 .. 2017-01-12 (s_start, s_end).
LISTING = pd.DataFrame(
    [
        ("A", "2017-01-03", "0000-00-00"),  # listed the day before: in
        ("B", "2017-01-04", "0000-00-00"),  # listed on the first day: out
        ("C", "2010-01-04", "2017-01-12"),  # delisted on the last day: out
        ("D", "2010-01-04", "2017-01-13"),  # delisted after: in
        ("E", "2010-01-04", "2017-01-06"),  # delisted inside: out
        ("F", "2999-12-31", "0000-00-00"),  # not yet listed: out
        ("G", "2005-01-04", "0000-00-00"),  # in
    ],
    columns=["order_book_id", "listed_date", "de_listed_date"],
)


@pytest.mark.parametrize("universe", [None, "000300.XSHG", "all", ""])
def test_pool_listing_filter(driver, engine, monkeypatch, universe):
    src = Source(instruments=LISTING, members=list("ABCDEFG"))
    monkeypatch.setattr(exposure, "_almanac", src)
    exposure.factor_analysis(FACTOR, 1, "20170104", "20170112", universe=universe)
    ((args, kwargs),) = engine.calls
    assert args[1] == ["A", "D", "G"]
    assert kwargs["universe"] == universe
    assert driver.calls[0][1]["universe"] == universe


@pytest.mark.parametrize(
    "period, first, last",
    [
        (1, CALENDAR[1], CALENDAR[6]),
        (4, CALENDAR[1], CALENDAR[5]),
        (10, CALENDAR[1], CALENDAR[1]),
        (-2, CALENDAR[2], CALENDAR[6]),  # sampled backwards, asked for in date order
        (-10, CALENDAR[6], CALENDAR[6]),
    ],
)
def test_index_pool_samples_every_period_days(source, driver, engine, period, first, last):
    exposure.factor_analysis(FACTOR, period, "20170104", "20170112", universe="000300.XSHG")
    calls = dict(source.calls)
    assert calls["get_combined_index_components"] == ("000300.XSHG", first, last)
    assert calls["instruments"] == (["000002.XSHE", "000001.XSHE"],)
    assert engine.calls[0][0][1] == ["000002.XSHE", "000001.XSHE"]


def test_index_pool_with_a_bad_period(source, driver, engine):
    with pytest.raises(ValueError):
        exposure.factor_analysis(FACTOR, 0, "20170104", "20170112", universe="000300.XSHG")
    assert "get_combined_index_components" not in source.names() and engine.calls == []


@pytest.mark.parametrize(
    "universe, members, listing",
    [
        (None, None, LISTING.iloc[[1, 2, 4, 5]]),
        ("000300.XSHG", list("BCEF"), LISTING),
        ("UNKNOWN.XSHG", [], LISTING),
    ],
    ids=["market", "index", "unknown-index"],
)
def test_empty_pool_is_refused(driver, engine, monkeypatch, universe, members, listing):
    src = Source(instruments=listing, members=members)
    monkeypatch.setattr(exposure, "_almanac", src)
    with pytest.raises(ValueError, match="no stock listed from 2017-01-04 to 2017-01-12"):
        exposure.factor_analysis(FACTOR, 1, "20170104", "20170112", universe=universe)
    assert engine.calls == [] and driver.calls == []
    assert ("instruments" in src.names()) == bool(members)
