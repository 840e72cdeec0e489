"""neutralize against statsmodels' OLS on the same rows (slow.analysis), for every method."""

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as st

import slow.analysis
from tavrik.analysis.neutralize import neutralize

STYLES = ["beta", "size", "momentum"]


def market(n=60, seed=0, industries=5):
    rng = np.random.default_rng(seed)
    ids = pd.Index(["%06d.XSHE" % i for i in range(n)])
    y = pd.Series(rng.normal(size=n), index=ids, name="factor")
    caps = pd.Series(np.exp(rng.normal(23, 1.5, n)), index=ids, name="market_cap")
    tags = pd.Series(
        rng.choice(["银行", "电子", "医药", "机械", "煤炭", "通信"][:industries], n),
        index=ids,
        name="first_industry_name",
    )
    style = pd.DataFrame(rng.normal(size=(n, len(STYLES))), index=ids, columns=STYLES)
    return y, tags, caps, style


def with_holes():
    y, tags, caps, style = market(seed=1)
    y.iloc[[0, 7]] = np.nan
    caps.iloc[[3]] = np.nan
    caps.iloc[[4]] = 0.0  # log -> -inf: left out, not spinning
    caps.iloc[[5]] = -1.0  # log -> NaN
    caps = caps.drop(caps.index[6])  # absent from data
    caps["999999.XSHE"] = 1e10  # only in data
    tags.iloc[[8, 9]] = np.nan  # without industry: zero dummies
    tags = tags.drop(tags.index[10])
    tags["888888.XSHE"] = "银行"  # only in the tags
    style.iloc[11, 1] = np.nan
    style.iloc[12, 0] = np.inf
    style = style.drop(style.index[13])
    return (
        y,
        tags.sample(frac=1, random_state=3),
        caps.sample(frac=1, random_state=4),
        style.sample(frac=1, random_state=5),
    )


def rank_deficient():
    y, tags, caps, style = market(seed=2, industries=3)
    style["beta_again"] = style["beta"]  # two equal columns
    style["zero"] = 0.0  # an all-zero column
    y[tags == "医药"] = np.nan  # an industry with no kept member
    return y, tags, caps, style


FIXTURES = {
    "plain": market(),
    "holes": with_holes(),
    "rank_deficient": rank_deficient(),
    "wide": market(n=2500, seed=9, industries=6),
    "fewer_rows_than_regressors": market(n=4, seed=3),
}


@pytest.mark.filterwarnings("ignore:The design matrix is rank-deficient")
@pytest.mark.parametrize("fixture", list(FIXTURES))
@pytest.mark.parametrize("method", ["market", "industry_market", "industry", "style", "industry_style"])
def test_methods_match_statsmodels(fixture, method):
    y, tags, caps, style = FIXTURES[fixture]
    data = caps if "market" in method else style if "style" in method else None
    before = [o.copy() for o in (y, tags, caps, style)]
    got = neutralize(y, method, tags, data)
    want = slow.analysis.neutralize(y, method, tags, data)
    assert got.index.equals(y.index)
    np.testing.assert_array_equal(np.isnan(got.to_numpy()), np.isnan(want.to_numpy()))
    np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), rtol=0, atol=1e-10)
    for a, b in zip(before, (y, tags, caps, style)):
        assert a.equals(b)


def test_holes_land_where_the_rules_say():
    y, tags, caps, style = FIXTURES["holes"]
    got = neutralize(y, "industry_market", tags, caps)
    nan_rows = set(y.index[np.isnan(got.to_numpy())])
    assert nan_rows == set(y.index[[0, 7, 3, 4, 5, 6]])
    got = neutralize(y, "industry", tags)
    assert got.iloc[8] == y.iloc[8] and got.iloc[9] == y.iloc[9]  # no tag: own value
    assert got.iloc[10] == y.iloc[10]  # absent from the tags
    got = neutralize(y, "style", tags, style)
    assert np.isnan(got.iloc[[0, 7, 11, 12, 13]]).all()
    assert not np.isnan(got.drop(y.index[[0, 7, 11, 12, 13]])).any()


def test_industry_residuals_are_demeaned_within_each_industry():
    y, tags, _, _ = FIXTURES["rank_deficient"]
    got = neutralize(y, "industry", tags)
    want = y - y.groupby(tags).transform("mean")
    np.testing.assert_allclose(got, want, atol=1e-12)
    sums = got.groupby(tags).sum()
    assert np.allclose(sums, 0, atol=1e-12)
    assert got[tags == "医药"].isna().all()


def test_market_is_a_regression_through_the_origin():
    _, _, caps, _ = market()
    x = np.log(caps)
    np.testing.assert_allclose(neutralize(2.5 * x, "market", None, caps), 0, atol=1e-12)
    k = pd.Series(3.0, index=caps.index)
    b = 3.0 * x.sum() / (x * x).sum()
    np.testing.assert_allclose(neutralize(k, "market", None, caps), 3.0 - b * x, atol=1e-12)


def test_dummy_order_does_not_matter():
    y, tags, caps, _ = market(seed=4)
    renamed = tags.map({"银行": "z", "电子": "a", "医药": "m", "机械": "b", "煤炭": "y"})
    a = neutralize(y, "industry_market", tags, caps)
    b = neutralize(y, "industry_market", renamed.iloc[::-1], caps.iloc[::-1])
    np.testing.assert_allclose(a, b, atol=1e-12)


@pytest.mark.parametrize("method", ["none", "MARKET", "", ["market"], None, 3])
def test_other_methods_return_the_values(method):
    y, tags, caps, _ = market()
    got = neutralize(y, method, tags, caps)
    assert got is not y
    pd.testing.assert_series_equal(got, y)


def test_a_date_without_style_exposures():
    y, tags, _, _ = market(seed=5)
    pd.testing.assert_series_equal(neutralize(y, "style", tags, None), y)
    pd.testing.assert_series_equal(neutralize(y, "industry_style", tags, None), neutralize(y, "industry", tags))


def test_a_zero_market_cap_is_left_out():
    y, tags, caps, _ = market(seed=6)
    caps.iloc[0] = 0.0
    got = neutralize(y, "market", tags, caps)
    assert np.isnan(got.iloc[0]) and not got.iloc[1:].isna().any()
    want = st.OLS(y.iloc[1:], np.log(caps.iloc[1:])).fit().resid
    np.testing.assert_allclose(got.iloc[1:], want, atol=1e-12)


def test_keywords_missing_inputs_and_edges():
    y, tags, caps, style = market()
    a = neutralize(series=y, method="industry_style", industry_tag=tags, data=style)
    pd.testing.assert_series_equal(a, neutralize(y, "industry_style", tags, style))
    with pytest.raises(AttributeError, match="data"):
        neutralize(y, "market", tags)
    with pytest.raises(AttributeError, match="industry_tag"):
        neutralize(y, "industry", None, caps)
    with pytest.raises(TypeError):
        neutralize(y)
    empty = pd.Series([], dtype=float)
    assert neutralize(empty, "industry", pd.Series([], dtype=object)).empty
    # every row missing: all NaN, no error
    nan = pd.Series(np.nan, index=y.index)
    assert neutralize(nan, "industry_market", tags, caps).isna().all()
