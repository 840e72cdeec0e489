"""Analysis support: module set-up, result type, progress bar, dates, IC helpers,
normalisation, infinity filter and the neutralisation option."""

import datetime
import pickle
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import slow.analysis
import tavrik.analysis.assay as assay
from tavrik.exception import InvalidArgument, TavrikUserException

FIELDS = [
    "ic",
    "ic_rolling",
    "ic_summary",
    "ic_decay",
    "quantile_factor_returns",
    "quantile_turnover",
    "ic_industry_distribute",
    "benchmark_return",
    "total_return",
    "max_drawdown",
    "volatility",
]


# ---------------------------------------------------------------- module and result type


def test_module_names_and_imports():
    names = [n for n in vars(assay) if not n.startswith("__")]
    for name in [
        "random",
        "datetime",
        "logging",
        "pd",
        "np",
        "defaultdict",
        "namedtuple",
        "stats",
        "korvane",
        "winsorize",
        "neutralize",
        "TavrikUserException",
        "InvalidArgument",
        "USE_JUPYTER_NOTEBOOK",
        "FactorAnalysisResult",
        "draw_analysis_result",
        "save_analysis_figs",
        "normalize",
        "ic_summary",
        "date2str",
        "date2int",
        "load_returns",
        "load_returns_v2",
        "_filter_inf_inplace",
        "wrapped_ic_func",
        "ProgressBar",
        "_parse_neutralization",
        "adjust_index_by_frequency",
    ]:
        assert name in names
    assert assay.pd is pd and assay.np is np and assay.stats is stats
    assert assay.InvalidArgument is InvalidArgument
    assert assay.TavrikUserException is TavrikUserException
    assert not hasattr(assay, "__all__")


def test_module_body_does_not_import_bokeh_or_plot():
    code = textwrap.dedent("""
        import sys
        import tavrik.analysis.assay
        print("bokeh" in sys.modules, "tavrik.analysis.plot" in sys.modules)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    assert out == ["False", "False"]


def test_result_type_is_a_named_tuple_that_pickles():
    R = assay.FactorAnalysisResult
    assert R.__name__ == "FactorAnalysisResult"
    assert list(R._fields) == FIELDS
    assert issubclass(R, tuple)
    values = dict(zip(FIELDS, range(11)))
    values["ic"] = pd.Series([0.1, 0.2], index=pd.to_datetime(["2020-01-02", "2020-01-03"]))
    r = R(**values)
    assert r[0] is r.ic and r.volatility == 10
    back = pickle.loads(pickle.dumps(r))
    assert type(back) is R and back.volatility == 10
    pd.testing.assert_series_equal(back.ic, r.ic)
    assert r._replace(volatility=3).volatility == 3 and r._asdict()["max_drawdown"] == 9
    with pytest.raises(AttributeError):
        r.ic = None
    with pytest.raises(TypeError):
        R(**{k: v for k, v in values.items() if k != "ic"})
    with pytest.raises(TypeError):
        R(**values, extra=1)


def test_result_methods_bind_the_result():
    R = assay.FactorAnalysisResult
    assert R.draw is assay.draw_analysis_result and R.show is assay.draw_analysis_result
    assert R.save_figs is assay.save_analysis_figs
    r = R(*range(11))
    # Mode checks run first, so the bound result and mode reach the functions unchanged.
    for method in (r.show, r.draw, r.save_figs):
        with pytest.raises(InvalidArgument, match=r"Invalid mode Bad, support"):
            method("Bad")


PROBE = """
import sys, types
import korvane, pandas, scipy.stats  # their own imports look for IPython too
%(setup)s
import tavrik.analysis.assay as assay
print(assay.USE_JUPYTER_NOTEBOOK, hasattr(assay, "IPython"))
"""

FAKE_IPYTHON = """
fake = types.ModuleType("IPython")
Shell = type("Shell", (), {"__module__": %(module)r})
def get_ipython():
    %(body)s
fake.get_ipython = get_ipython
sys.modules["IPython"] = fake
"""


@pytest.mark.parametrize(
    "setup, expected",
    [
        ("", "False True"),  # plain interpreter: None
        ("sys.modules['IPython'] = None", "False False"),  # IPython not installed
        (FAKE_IPYTHON % {"module": "ipykernel.zmqshell", "body": "return Shell()"}, "True True"),
        (FAKE_IPYTHON % {"module": "ipykernel", "body": "return Shell()"}, "False True"),
        (FAKE_IPYTHON % {"module": "IPython.terminal.interactiveshell", "body": "return Shell()"}, "False True"),
        (FAKE_IPYTHON % {"module": "ipykernel.x", "body": "raise RuntimeError('boom')"}, "False True"),
        ("sys.modules['IPython'] = types.ModuleType('IPython')", "False True"),  # no get_ipython
    ],
    ids=["plain", "no-ipython", "kernel", "bare-ipykernel", "terminal", "raises", "no-getter"],
)
def test_notebook_probe(setup, expected):
    code = PROBE % {"setup": setup}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == expected


def test_terminal_ipython_shell_is_not_a_notebook():
    code = PROBE % {"setup": "from IPython.core.interactiveshell import InteractiveShell\nInteractiveShell.instance()"}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[0] == "False"


# ---------------------------------------------------------------- progress bar


def test_progress_bar():
    p = assay.ProgressBar()
    assert (p.current, p.end, p.progress) == (0, 1, 0)
    assert type(p.current) is int and assay.ProgressBar.__doc__ is None
    assert assay.ProgressBar.__bases__ == (object,)
    p.more(0.5)
    assert p.more(value=0.5) is None and p.current == 1.0
    p.more(-2)
    assert p.current == -1.0
    assert p.update_state(0.7) is None
    p.more(0.1)
    assert p.progress == pytest.approx(0.8)
    p.update_state("text")
    assert p.progress == "text"
    with pytest.raises(TypeError):
        p.more(1)
    assert p.current == "text"
    p.end, p.current = 10, 5
    assert p.progress == 5
    with pytest.raises(AttributeError):
        p.progress = 1
    with pytest.raises(TypeError):
        assay.ProgressBar(1)
    with pytest.raises(TypeError):
        p.more()


# ---------------------------------------------------------------- dates


@pytest.mark.parametrize(
    "d", [datetime.date(2017, 6, 1), datetime.datetime(2017, 6, 1, 15, 30), pd.Timestamp("2017-06-01 15:30")]
)
def test_dates_convert(d):
    assert assay.date2str(d) == "2017-06-01"
    n = assay.date2int(d)
    assert n == 20170601 and type(n) is int


@pytest.mark.parametrize("v", ["20170101", "2017-01-01", 20170101, None, np.datetime64("2017-01-01")])
def test_non_dates_pass_through(v):
    assert assay.date2str(v) is v and assay.date2int(v) is v


def test_date_integers_order_like_dates():
    days = pd.date_range("2016-12-25", "2017-03-05")
    ints = [assay.date2int(d) for d in days]
    assert ints == sorted(ints) and len(set(ints)) == len(ints)
    with pytest.raises(TypeError):
        assay.date2str(d=datetime.date(2017, 1, 1))


# ---------------------------------------------------------------- IC helpers


def test_guarded_ic_selection_and_empty_answer():
    seen = []

    def f(x, y):
        seen.append((x, y))
        return ("r", "p")

    wrap = assay.wrapped_ic_func(f)
    assert wrap.__name__ == "wrap"
    idx = ["a", "b", "c", "d"]
    assert wrap(pd.Series([1.0, np.nan, 3.0, 4.0], idx), pd.Series([0.1, 0.2, np.nan, 0.4], idx)) == ("r", "p")
    x, y = seen.pop()
    pd.testing.assert_series_equal(x, pd.Series([1.0, 3.0, 4.0], ["a", "c", "d"]))
    pd.testing.assert_series_equal(y, pd.Series([0.1, np.nan, 0.4], ["a", "c", "d"]))
    for x, y in [(np.array([np.nan, np.nan]), np.array([1.0, 2.0])), (np.array([]), np.array([]))]:
        r = wrap(x=x, y=y)
        assert r == (0, 0) and type(r[0]) is int
    assert not seen
    wrap(np.array([2.0]), np.array([1.0]))
    assert [len(a) for a in seen.pop()] == [1, 1]
    with pytest.raises(TypeError):
        wrap(np.array([1.0]))
    with pytest.raises(TypeError):
        assay.wrapped_ic_func(f=f)


@pytest.mark.filterwarnings("ignore::scipy.stats.ConstantInputWarning")
def test_guarded_ic_with_scipy():
    rng = np.random.default_rng(3)
    x = rng.normal(size=50)
    x[::7] = np.nan
    y = rng.normal(size=50)
    keep = ~np.isnan(x)
    for f in (stats.spearmanr, stats.pearsonr):
        r = assay.wrapped_ic_func(f)(x, y)
        expected = f(x[keep], y[keep])
        assert r[0] == pytest.approx(expected[0]) and r[1] == pytest.approx(expected[1])
    # one value left: scipy's own answer (spearman NaN, pearson raises)
    one = (np.array([1.0, np.nan]), np.array([2.0, 3.0]))
    assert all(np.isnan(v) for v in assay.wrapped_ic_func(stats.spearmanr)(*one))
    with pytest.raises(ValueError):
        assay.wrapped_ic_func(stats.pearsonr)(*one)
    # constant x: NaN from f passes through
    assert np.isnan(assay.wrapped_ic_func(stats.spearmanr)(np.ones(5), np.arange(5.0))[0])


def reference_summary(ic, p):
    t, pv = stats.ttest_1samp(ic, 0)
    return {
        "mean": ic.mean(),
        "std": ic.std(),
        "positive": int(np.sum(ic >= 0)),
        "negative": int(np.sum(ic < 0)),
        "significance": np.sum(p < 0.01) / len(p),
        "sig_positive": np.sum((ic > 0) & (p < 0.01)) / len(ic),
        "sig_negative": np.sum((ic < 0) & (p < 0.01)) / len(ic),
        "t_stat": t,
        "p_value": pv,
        "skew": stats.skew(ic),
        "kurtosis": stats.kurtosis(ic),
        "ir": ic.mean() / ic.std(),
    }


def check_summary(got, expected, rel=1e-9):
    assert list(got) == list(expected)
    for k, v in expected.items():
        assert type(got[k]) is (int if k in ("positive", "negative") else float), k
        assert got[k] == pytest.approx(v, rel=rel, nan_ok=True), k


def test_ic_summary_worked_example():
    s = assay.ic_summary(pd.Series([0.1, -0.05, 0.0, 0.2]), pd.Series([0.001, 0.5, 0.0, 0.02]))
    check_summary(
        s,
        {
            "mean": 0.0625,
            "std": 0.110868,
            "positive": 3,
            "negative": 1,
            "significance": 0.5,
            "sig_positive": 0.25,
            "sig_negative": 0.0,
            "t_stat": 1.127469,
            "p_value": 0.341576,
            "skew": 0.278031,
            "kurtosis": -1.426602,
            "ir": 0.563735,
        },
        rel=1e-5,
    )
    assert s["t_stat"] == pytest.approx(s["ir"] * 2)


@pytest.mark.parametrize(
    "ic, p",
    [
        ([0.1, np.nan, -0.1], [0.001, np.nan, 0.002]),
        ([0.1, -0.2, 0.3], [np.nan, np.nan, np.nan]),
        ([0.2], [0.001]),
        ([0.5, 0.5], [0.1, 0.1]),
        ([0.0, 0.0], [0.0, 0.0]),
        ([0.0, 0.3, -0.1, 0.02, 0.4, -0.3, 0.05], [0.0, 0.001, 0.2, 0.009, 0.01, 0.003, 0.5]),
    ],
    ids=["nan-date", "no-p", "one", "zero-std", "all-zero", "mixed"],
)
def test_ic_summary_against_pandas_and_scipy(ic, p):
    dates = pd.date_range("2020-01-01", periods=len(ic))
    ic, p = pd.Series(ic, dates, dtype=float), pd.Series(p, dates, dtype=float)
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = reference_summary(ic, p)
        got = assay.ic_summary(ic, p)
    check_summary(got, expected)


@pytest.mark.filterwarnings("ignore:Precision loss:RuntimeWarning")
def test_ic_summary_zero_std_infinity_and_labels():
    assert assay.ic_summary(pd.Series([0.5, 0.5]), pd.Series([0.1, 0.1]))["ir"] == np.inf
    assert np.isnan(assay.ic_summary(pd.Series([0.0, 0.0]), pd.Series([0.0, 0.0]))["ir"])
    # an empty-cross-section date (0, 0) counts positive and significant, never sig_*
    s = assay.ic_summary(pd.Series([0.0, 0.2]), pd.Series([0.0, 0.5]))
    assert (s["positive"], s["significance"], s["sig_positive"], s["sig_negative"]) == (2, 0.5, 0, 0)
    # differently labelled series pair up by label, as pandas does
    ic = pd.Series([0.3, -0.2], ["a", "b"])
    p = pd.Series([0.5, 0.001], ["b", "a"])
    s = assay.ic_summary(ic_p_value=p, ic=ic)
    assert (s["sig_positive"], s["sig_negative"]) == (0.5, 0.0)


# ---------------------------------------------------------------- normalisation


@pytest.mark.parametrize(
    "values, expected",
    [
        ([1.0, 2.0, 3.0], [-1.0, 0.0, 1.0]),
        ([1.0, np.nan, 3.0], [-(2**-0.5), np.nan, 2**-0.5]),
        ([5.0, 5.0, 5.0], [0.0, 0.0, 0.0]),
        ([5.0, np.nan, 5.0], [0.0, 0.0, 0.0]),
        ([4.0], [np.nan]),
        ([4.0, np.nan], [np.nan, np.nan]),
        ([np.nan, np.nan], [np.nan, np.nan]),
        ([], []),
    ],
)
def test_normalize_cases(values, expected):
    data = pd.Series(values, index=list("xyz")[: len(values)], name="f", dtype=float)
    before = data.copy()
    out = assay.normalize(data)
    pd.testing.assert_series_equal(out, pd.Series(expected, index=data.index, name="f", dtype=float))
    pd.testing.assert_series_equal(data, before)
    assert out is not data


def test_normalize_against_pandas_and_other_inputs():
    rng = np.random.default_rng(0)
    v = rng.normal(1e6, 3.0, size=500)
    v[rng.random(500) < 0.1] = np.nan
    data = pd.Series(v, index=[f"s{i}" for i in range(500)])
    pd.testing.assert_series_equal(assay.normalize(data), slow.analysis.normalize(data), rtol=1e-9)
    # tiny positive deviation from rounding is divided by, not zeroed
    tiny = pd.Series([0.1, 0.1, 0.3 - 0.2])
    assert tiny.std() != 0
    pd.testing.assert_series_equal(assay.normalize(tiny), slow.analysis.normalize(tiny), rtol=1e-6)
    # an integer series takes the library road: integer zeros
    ints = pd.Series([5, 5, 5])
    out = assay.normalize(ints)
    assert out.dtype == ints.dtype and list(out) == [0, 0, 0]
    with pytest.raises(ValueError, match="ambiguous"):
        assay.normalize(pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 3.0]}))


# ---------------------------------------------------------------- infinity filter


def test_filter_inf_inplace_whole_table_extremes():
    df = pd.DataFrame({"A": [1.0, np.inf, np.nan], "B": [7.0, -3.0, -np.inf]})
    same = df
    assert assay._filter_inf_inplace(df) is None
    assert same is df
    pd.testing.assert_frame_equal(df, pd.DataFrame({"A": [1.0, 7.0, np.nan], "B": [7.0, -3.0, -3.0]}))
    df = pd.DataFrame({"A": [1.0, np.inf], "B": [9.0, -2.0]})
    assay._filter_inf_inplace(df)
    assert df.loc[1, "A"] == 9.0
    df = pd.DataFrame({"A": [np.inf, 2.5, -np.inf, np.nan], "B": [np.nan] * 4})
    assay._filter_inf_inplace(df)
    assert list(df["A"].iloc[:3]) == [2.5, 2.5, 2.5] and df["B"].isna().all()


def test_filter_inf_inplace_against_masked_reference():
    rng = np.random.default_rng(1)
    v = rng.normal(size=(40, 30))
    v[rng.random(v.shape) < 0.05] = np.inf
    v[rng.random(v.shape) < 0.05] = -np.inf
    v[rng.random(v.shape) < 0.05] = np.nan
    df = pd.DataFrame(v.copy())
    ref = slow.analysis.filter_inf(pd.DataFrame(v.copy()))
    assay._filter_inf_inplace(df)
    pd.testing.assert_frame_equal(df, ref)
    # no infinity: nothing changes
    clean = pd.DataFrame({"a": [1.0, np.nan], "b": [2, 3]})
    assay._filter_inf_inplace(clean)
    pd.testing.assert_frame_equal(clean, pd.DataFrame({"a": [1.0, np.nan], "b": [2, 3]}))


def test_filter_inf_inplace_mixed_float_types():
    df = pd.DataFrame(
        {"a": np.array([1.0, np.inf, 2.0], dtype=np.float32), "b": [np.nan, -np.inf, 8.0], "c": [3, 4, 5]}
    )
    assay._filter_inf_inplace(df)
    assert list(df.dtypes) == [np.float32, np.float64, np.int64]
    assert df["a"].tolist() == [1.0, 8.0, 2.0] and df["b"].tolist()[1:] == [1.0, 8.0]


def test_filter_inf_inplace_without_finite_values_and_empty():
    df = pd.DataFrame({"A": [np.inf, np.nan], "B": [-np.inf, np.inf]})
    assay._filter_inf_inplace(df)
    assert df.isna().all().all()  # nothing finite to clip to: the infinities become missing
    with pytest.raises(ValueError):
        assay._filter_inf_inplace(pd.DataFrame({"A": []}, dtype=float))


# ---------------------------------------------------------------- neutralisation option

STYLES = ["size", "beta"]


@pytest.mark.parametrize(
    "how, expected",
    [
        ("none", ("none", None)),
        (None, (None, None)),
        ("industry", ("industry", None)),
        ("market", ("market", None)),
        ("style", ("style", None)),
        (("style", STYLES), ("style", STYLES)),
        (("industry_style", "size"), ("industry_style", "size")),
        (("industry", None), ("industry", None)),
        (("market", None), ("market", None)),
        (["style", ["size"]], (["style", ["size"]], None)),
        ("Misspelt", ("Misspelt", None)),
    ],
)
def test_parse_neutralization(how, expected):
    got = assay._parse_neutralization(how)
    assert type(got) is tuple and got == expected
    if isinstance(how, tuple):
        assert got[1] is how[1]


@pytest.mark.parametrize(
    "how, message",
    [
        (("industry", ["size"]), "invalid neutralization method"),
        (("market", []), "invalid neutralization method"),
        (("Style", ["size"]), "invalid neutralization method"),
        (("style",), r"not enough values to unpack \(expected 2, got 1\)"),
        ((), r"not enough values to unpack \(expected 2, got 0\)"),
        (("style", ["size"], 1), r"too many values to unpack \(expected 2\)"),
    ],
)
def test_parse_neutralization_errors(how, message):
    with pytest.raises(ValueError, match=message):
        assay._parse_neutralization(how)


def test_parse_neutralization_named_tuple_and_no_keywords():
    from collections import namedtuple

    Pair = namedtuple("Pair", "method styles")
    assert assay._parse_neutralization(Pair("style", STYLES)) == ("style", STYLES)
    with pytest.raises(TypeError):
        assay._parse_neutralization(how="none")
