"""winsorize: the rules against pandas/numpy references, the worked examples, dispatch."""

import math

import numpy as np
import pandas as pd
import pytest

import slow.analysis
from tavrik.analysis import winsorize as wz
from tavrik.analysis.winsorize import WINSORIZE_METHODS, winsorize, winsorize_mad, winsorize_percentile, winsorize_std
from tavrik.exception import InvalidArgument


def ids(n):
    return pd.Index(["%06d.XSHE" % i for i in range(n)], name="order_book_id")


rng = np.random.default_rng(7)
heavy = pd.Series(rng.standard_t(2, 300), index=ids(300), name="f")
holes = heavy.copy()
holes.iloc[rng.choice(300, 40, replace=False)] = np.nan
offset = heavy * 1e-3 + 1e9


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # the references on infinities
@pytest.mark.parametrize("how", ["std", "percentile", "mad"])
@pytest.mark.parametrize(
    "series",
    [
        heavy,
        holes,
        offset,
        pd.Series([1.0, 2, 3, 4, 100]),
        pd.Series([0.0] * 19 + [100.0]),
        pd.Series(np.arange(101.0)),
        pd.Series(np.arange(100.0)),  # even count: middle average
        pd.Series([5.0, 5, 5, 5, 1, 9, 100]),  # > half equal: MAD 0
        pd.Series([2.0, 2, 2]),
        pd.Series([np.nan, 3.0, np.nan]),
        pd.Series([np.nan, np.nan]),
        pd.Series([], dtype=float),
        pd.Series([1.0, 2, 3, np.inf]),
        pd.Series([-np.inf, 1.0, 2, 3, np.inf]),
    ],
    ids=lambda s: "n%d" % len(s) if isinstance(s, pd.Series) else None,
)
def test_rules_match_the_pandas_reference(how, series):
    before = series.copy()
    got = winsorize(series, how)
    want = slow.analysis.winsorize(series, how)
    assert got is not series
    pd.testing.assert_series_equal(got, want.astype(float), check_exact=False, rtol=1e-12, atol=0)
    assert got.index is series.index or got.index.equals(series.index)
    pd.testing.assert_series_equal(series, before)  # input untouched


@pytest.mark.parametrize(
    "func, series, want",
    [
        (winsorize_mad, [1, 2, 3, 4, 100], [1, 2, 3, 4, 6]),
        (winsorize_std, [0] * 19 + [100], [0] * 19 + [5 + 3 * math.sqrt(500)]),
        (winsorize_percentile, list(range(101)), [2.5, 2.5, 2.5] + list(range(3, 98)) + [97.5, 97.5, 97.5]),
        (winsorize_mad, [5, 5, 5, 5, 1, 9, 100], [5] * 7),  # MAD 0: all to the median
        (winsorize_std, [7.0], [7.0]),  # std NaN: unclipped
        (winsorize_mad, [7.0], [7.0]),
        (winsorize_mad, [1.0, 2.0, 6.0], [1.0, 2.0, 5.0]),  # equal to a bound stays
        (winsorize_percentile, [1.0, np.nan, 2.0, 3.0], [1.05, np.nan, 2.0, 2.95]),
    ],
)
def test_worked_examples(func, series, want):
    got = func(pd.Series(series, dtype=float))
    np.testing.assert_allclose(got.to_numpy(), np.array(want, dtype=float), rtol=1e-14)


def test_one_missing_stock_does_not_switch_the_percentile_rule_off():
    s = pd.Series(np.arange(101.0))
    s[50] = np.nan
    got = winsorize(s, "percentile")
    assert got[0] > 0 and got[100] < 100 and np.isnan(got[50])


def test_result_keeps_index_order_and_name_and_takes_other_dtypes():
    s = pd.Series([3.0, None, 1.0, 100.0, 2.0], index=list("edcba"), name="alpha")
    for how in ("std", "percentile", "mad"):
        got = winsorize(s, how)
        assert list(got.index) == list("edcba") and got.name == "alpha"
        assert np.isnan(got["d"])
    nullable = pd.Series([1, 2, 3, 4, 100, None], dtype="Int64")
    got = winsorize(nullable, "mad")
    assert got.dtype == np.float64 and got.iloc[:5].tolist() == [1, 2, 3, 4, 6]
    assert np.isnan(got.iloc[5])


def test_parameters_and_defaults():
    s = pd.Series(np.arange(101.0))
    pd.testing.assert_series_equal(winsorize_std(s, n=1), slow.analysis.winsorize_std(s, 1))
    pd.testing.assert_series_equal(winsorize_mad(s, 0.5), slow.analysis.winsorize_mad(s, 0.5))
    pd.testing.assert_series_equal(
        winsorize_percentile(s, left=0.1, right=0.8), slow.analysis.winsorize_percentile(s, 0.1, 0.8)
    )
    # reversed bounds are swapped, as pandas' clip does
    pd.testing.assert_series_equal(winsorize_std(s, -1), slow.analysis.winsorize_std(s, -1))
    with pytest.raises(ValueError, match=r"Percentiles must be in the range \[0, 100\]"):
        winsorize_percentile(s, -0.1)
    with pytest.raises(TypeError):
        winsorize_std(s, 3, 4)


def test_none_returns_the_very_series():
    s = pd.Series([1.0, 1e9])
    assert winsorize(s, "none") is s
    assert WINSORIZE_METHODS["none"](s) is s
    with pytest.raises(TypeError):
        WINSORIZE_METHODS["none"](s, 1)


def test_dispatch_table_and_errors():
    assert list(WINSORIZE_METHODS) == ["std", "percentile", "mad", "none"]
    assert WINSORIZE_METHODS["std"] is winsorize_std
    assert WINSORIZE_METHODS["percentile"] is winsorize_percentile
    assert WINSORIZE_METHODS["mad"] is winsorize_mad
    s = pd.Series([1.0, 2.0])
    with pytest.raises(InvalidArgument) as err:
        winsorize(s, "MAD")
    assert str(err.value) == ("invalid winsorize method: MAD. valid methods: ['std', 'percentile', 'mad', 'none']")
    with pytest.raises(TypeError):
        winsorize(s, ["mad"])  # unhashable
    with pytest.raises(TypeError):
        winsorize(s)
    got = winsorize(series=pd.Series([1.0, 2, 3, 4, 100]), how="mad")
    assert got.tolist() == [1, 2, 3, 4, 6]
    with pytest.raises(TypeError, match="pandas Series"):
        winsorize_mad([1.0, 2.0])


def test_methods_added_at_run_time(monkeypatch):
    table = dict(WINSORIZE_METHODS)
    table["double"] = lambda s: s * 2
    monkeypatch.setattr(wz, "WINSORIZE_METHODS", table)
    assert winsorize(pd.Series([1.0]), "double").tolist() == [2.0]
    with pytest.raises(InvalidArgument, match=r"'none', 'double'\]"):
        winsorize(pd.Series([1.0]), "x")
