"""Analysis support: drawing and saving results, with stand-ins for the chart builders
and for bokeh's output calls, and real saves through bokeh."""

import sys

import bokeh.io
import bokeh.io.state
import bokeh.layouts
import bokeh.plotting
import pandas as pd
import pytest

import tavrik.analysis.assay as assay
import tavrik.analysis.plot as plot_module
from tavrik.exception import InvalidArgument

BUILDERS = ["ic_series", "ic_decay", "ic_industry_distribute", "quantile_factor_returns", "quantile_turnover"]
SUFFIXES = ["_ic", "_ic_decay", "_ic_industry_distribute", "_quantile_factor_returns", "_quantile_turnover"]


def make_result(**changes):
    fields = dict(zip(assay.FactorAnalysisResult._fields, range(11)))
    fields.update(
        ic="ic",
        ic_decay="decay",
        ic_industry_distribute="industry",
        quantile_factor_returns="returns",
        benchmark_return="bench",
        quantile_turnover="turnover",
    )
    fields.update(changes)
    return assay.FactorAnalysisResult(**fields)


class Recorder:
    """Stand-in chart builders and bokeh output calls, recording every call in order."""

    def __init__(self, monkeypatch):
        self.calls = []
        for name in BUILDERS:
            monkeypatch.setattr(plot_module, name, self._builder(name), raising=False)
        for module, name in [
            (bokeh.io, "reset_output"),
            (bokeh.io, "output_notebook"),
            (bokeh.io, "output_file"),
            (bokeh.plotting, "show"),
            (bokeh.layouts, "column"),
            (bokeh.layouts, "gridplot"),
        ]:
            monkeypatch.setattr(module, name, self._call(name))

    def _builder(self, name):
        def build(*args):
            self.calls.append((name, args))
            return f"fig:{name}"

        return build

    def _call(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return f"layout:{name}" if name in ("column", "gridplot") else None

        return call

    def named(self, name):
        return [c for c in self.calls if c[0] == name]


FIGS = [f"fig:{b}" for b in BUILDERS]


@pytest.fixture
def rec(monkeypatch):
    monkeypatch.setattr(assay, "USE_JUPYTER_NOTEBOOK", False)
    return Recorder(monkeypatch)


# ---------------------------------------------------------------- drawing


def test_draw_column_default(rec):
    r = make_result()
    assert r.show() is None
    assert [c[0] for c in rec.calls] == ["reset_output"] + BUILDERS + ["column", "show"]
    assert rec.named("ic_industry_distribute")[0][1] == ("industry", "IC 行业分布")
    assert rec.named("quantile_factor_returns")[0][1] == ("returns", "bench")
    assert rec.named("column") == [("column", (FIGS,), {"sizing_mode": "stretch_both"})]
    assert rec.named("show") == [("show", ("layout:column",), {})]
    rec.calls.clear()
    assert assay.draw_analysis_result(r) is None and r.draw() is None
    assert len(rec.named("column")) == 2


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, {"sizing_mode": "stretch_both", "ncols": 2}),
        ({"ncols": 3}, {"sizing_mode": "stretch_both", "ncols": 3}),
        ({"ncols": None}, {"sizing_mode": "stretch_both", "ncols": None}),
        ({"sizing_mode": "scale_width", "width": 9}, {"sizing_mode": "scale_width", "width": 9, "ncols": 2}),
    ],
)
def test_draw_grid(rec, kwargs, expected):
    make_result().show(mode="grid", **kwargs)
    assert rec.named("gridplot") == [("gridplot", (FIGS,), expected)]
    assert rec.named("show") == [("show", ("layout:gridplot",), {})]


def test_draw_column_keywords_and_split(rec):
    make_result().draw("column", sizing_mode="scale_width")
    assert rec.named("column")[0][2] == {"sizing_mode": "scale_width"}
    rec.calls.clear()
    make_result().show("split", sizing_mode="fixed", nonsense=1)
    assert rec.named("show") == [("show", (f,), {}) for f in FIGS]
    assert not rec.named("column") and not rec.named("gridplot")


def test_draw_follows_the_notebook_flag(rec, monkeypatch):
    make_result().show()
    assert not rec.named("output_notebook")
    monkeypatch.setattr(assay, "USE_JUPYTER_NOTEBOOK", True)
    make_result().show("split")
    assert [c[0] for c in rec.calls[-12:-9]] == ["reset_output", "output_notebook", "ic_series"]


@pytest.mark.parametrize("mode", ["Column", False, None, "Split"])
def test_bad_mode(rec, mode):
    for call in (make_result().show, make_result().save_figs):
        with pytest.raises(InvalidArgument) as e:
            call(mode)
        assert e.value.args == (f"Invalid mode {mode}, support [split/column/grid] only.",)
    with pytest.raises(InvalidArgument, match="Invalid mode"):
        make_result().save_figs(mode=mode, filetype="pdf")
    assert rec.calls == []


def test_failures_show_nothing(rec, monkeypatch):
    class Partial:
        ic, ic_decay = "ic", "decay"

    with pytest.raises(AttributeError):
        assay.draw_analysis_result(Partial())
    assert not rec.named("show")

    def broken(series):
        raise IndexError("empty")

    monkeypatch.setattr(plot_module, "quantile_turnover", broken)
    for mode in ("split", "column", "grid"):
        with pytest.raises(IndexError):
            make_result().show(mode)
        with pytest.raises(IndexError):
            make_result().save_figs(mode)
    assert not rec.named("show") and not rec.named("output_file")


def test_missing_bokeh_or_builder(rec, monkeypatch):
    monkeypatch.delattr(plot_module, "ic_decay")
    with pytest.raises(ImportError, match="ic_decay"):
        make_result().show()
    monkeypatch.setitem(sys.modules, "bokeh.io", None)
    with pytest.raises(InvalidArgument):
        make_result().show("bad")
    for call in (make_result().show, make_result().save_figs):
        with pytest.raises(ImportError):
            call()
    assert rec.calls == []


def test_docstrings():
    assert assay.draw_analysis_result.__doc__.startswith("\n    绘制因子检验结果\n\n")
    assert assay.draw_analysis_result.__doc__.endswith(
        "    >>> result.show(mode='grid', ncols=2, sizing_mode='stretch_both')\n    "
    )
    lines = assay.save_analysis_figs.__doc__.split("\n")
    assert lines[:3] == ["", "    保存因子检验结果", ""]
    assert "    @params silent: 仅保存，不打开, 默认True" in lines
    assert lines[-1] == "    " and "    ----" in lines


# ---------------------------------------------------------------- saving with stand-ins


def saved(rec):
    """(file name, shown object, browser) of each save."""
    files = [c[1][0] for c in rec.named("output_file")]
    shows = [(c[1][0], c[2]["browser"]) for c in rec.named("show")]
    return [(f, *s) for f, s in zip(files, shows)]


@pytest.mark.parametrize(
    "to, split, single",
    [
        ("factor_analysis", "factor_analysis", "factor_analysis.html"),
        ("result.html", "result", "result.html"),
        ("result.HTML", "result.HTML", "result.HTML.html"),
        ("a.html.html", "a.html", "a.html.html"),
        ("reports/r1", "reports/r1", "reports/r1.html"),
        ("", "", ".html"),
    ],
)
def test_save_file_names(rec, to, split, single):
    assert make_result().save_figs(to=to) is None
    assert saved(rec) == [(f"{split}{s}.html", f, "none") for s, f in zip(SUFFIXES, FIGS)]
    for mode, layout in (("column", "layout:column"), ("grid", "layout:gridplot")):
        rec.calls.clear()
        assert assay.save_analysis_figs(make_result(), mode, to) is None
        assert saved(rec) == [(single, layout, "none")]


def test_save_defaults_order_and_keywords(rec):
    make_result().save_figs(nonsense=1, sizing_mode="fixed")
    assert [c[0] for c in rec.calls[:6]] == ["reset_output"] + BUILDERS
    assert [f for f, _, _ in saved(rec)][0] == "factor_analysis_ic.html"
    assert not rec.named("output_notebook")
    rec.calls.clear()
    make_result().save_figs("grid", ncols=3)
    assert rec.named("gridplot")[0][2] == {"sizing_mode": "stretch_both", "ncols": 3}
    rec.calls.clear()
    make_result().save_figs("column", sizing_mode="scale_width")
    assert rec.named("column")[0][2] == {"sizing_mode": "scale_width"}


@pytest.mark.parametrize("silent, browser", [(True, "none"), ("yes", "none"), (False, None), (0, None), (None, None)])
def test_save_silent(rec, silent, browser):
    make_result().save_figs("split", "x", "html", silent)
    assert {b for _, _, b in saved(rec)} == {browser}


def test_save_bad_filetype_and_name(rec):
    with pytest.raises(InvalidArgument) as e:
        make_result().save_figs(filetype="HTML")
    assert str(e.value) == "Invalid filetype HTML, support [html] only."
    assert rec.calls == []
    with pytest.raises(TypeError):
        make_result().save_figs(to=3)
    assert not rec.named("output_file")
    with pytest.raises(TypeError):
        assay.save_analysis_figs(make_result(), "split", "a", "html", True, "extra")


# ---------------------------------------------------------------- real saves


@pytest.fixture
def stand_in_figures(monkeypatch):
    def builder(name):
        def build(*args):
            fig = bokeh.plotting.figure(title=name)
            fig.line([0, 1, 2], [1, 3, 2])
            return fig

        return build

    for name in BUILDERS:
        monkeypatch.setattr(plot_module, name, builder(name), raising=False)


@pytest.fixture
def output_state():
    state = bokeh.io.state.curstate()
    state.reset()
    yield state
    state.reset()


def test_real_save_writes_files_and_restores_output(stand_in_figures, output_state, tmp_path):
    bokeh.io.output_file(str(tmp_path / "mine.html"), title="mine")
    doc = output_state.document
    make_result().save_figs(to=str(tmp_path / "result.html"))
    names = sorted(p.name for p in tmp_path.iterdir())
    assert names == sorted(f"result{s}.html" for s in SUFFIXES)
    assert all("<html" in (tmp_path / n).read_text() for n in names)
    # bokeh's output points where it pointed before the save, so a later show() writes there
    assert output_state.file.filename == str(tmp_path / "mine.html")
    assert output_state.file.title == "mine" and output_state.document is doc
    make_result().save_figs("grid", to=str(tmp_path / "page"))
    assert (tmp_path / "page.html").exists()
    assert output_state.file.filename == str(tmp_path / "mine.html")


def test_real_save_failure_keeps_written_files(stand_in_figures, output_state, tmp_path):
    with pytest.raises(OSError):
        make_result().save_figs(to=str(tmp_path / "missing" / "r"))
    assert output_state.file is None and not output_state.notebook
    output_state.output_notebook()
    make_result().save_figs(to=str(tmp_path / "r"))
    assert output_state.notebook and output_state.file is None


# ---------------------------------------------------------------- real charts in a browser


def real_result():
    import numpy as np

    rng = np.random.default_rng(11)
    dates = pd.date_range("2019-01-04", periods=20, freq="W-FRI")
    groups = [f"q{i}" for i in range(5)]
    returns = pd.DataFrame(np.cumprod(1 + rng.normal(0.002, 0.01, (5, 20)), axis=1) - 1, index=groups, columns=dates)
    returns.iloc[:, 0] = 0.0
    bench = pd.Series(np.cumprod(1 + rng.normal(0.001, 0.01, 20)) - 1, index=dates, name="000300.XSHG")
    return make_result(
        ic=pd.Series(rng.normal(0.03, 0.08, 20), index=dates),
        ic_decay=pd.Series(0.05 * np.exp(-np.arange(10) / 4.0)),
        ic_industry_distribute=pd.Series([0.1, -0.05, 0.02], index=["银行", "电子", "医药生物"]),
        quantile_factor_returns=returns,
        benchmark_return=bench,
        quantile_turnover=pd.DataFrame(rng.uniform(0, 1, (5, 19)), index=groups, columns=dates[1:]),
    )


def test_real_charts_saved_and_opened_in_a_browser(output_state, tmp_path, monkeypatch):
    if not all(hasattr(plot_module, name) for name in BUILDERS):
        pytest.skip("the chart builders of tavrik.analysis.plot are not built")
    browser = pytest.importorskip("browser")
    monkeypatch.setenv("BOKEH_RESOURCES", "inline")  # the pages need no network
    result = real_result()
    result.save_figs(to=str(tmp_path / "fa.html"))
    result.save_figs("grid", to=str(tmp_path / "fa_grid"))
    files = [tmp_path / f"fa{s}.html" for s in SUFFIXES] + [tmp_path / "fa_grid.html"]
    assert all(f.exists() for f in files)
    browser.require_browser()
    with browser.Browser(offline=True) as b:
        for f in files:
            page = b.open(f)
            assert page.console_errors() == [], f.name
        page.screenshot("assay_save_figs_grid")
