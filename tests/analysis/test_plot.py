"""The chart builders of tavrik.analysis.plot: what each figure holds, checked against pandas,
numpy and scipy on the same inputs, and that every figure serialises into a standalone page."""

import math
import subprocess
import sys
import types
import warnings

import chart_data as d
import numpy as np
import pandas as pd
import pytest
import scipy.stats
from bokeh.embed import file_html
from bokeh.models import GlyphRenderer, HoverTool, Span
from bokeh.palettes import Category20_20, Set1_5
from bokeh.resources import INLINE

import tavrik.analysis.plot as plot

pytestmark = pytest.mark.filterwarnings("error")


@pytest.fixture
def instruments(monkeypatch):
    """A stand-in for korvane.instruments; records the ids asked for."""

    def answer(symbol):
        asked = []

        def instruments(order_book_id):
            asked.append(order_book_id)
            return types.SimpleNamespace(symbol=symbol) if symbol is not None else None

        monkeypatch.setattr(plot, "korvane", types.SimpleNamespace(instruments=instruments))
        return asked

    return answer


def glyphs(fig):
    return [r for r in fig.renderers if isinstance(r, GlyphRenderer)]


def kinds(fig):
    return [type(r.glyph).__name__ for r in glyphs(fig)]


def legend_labels(fig):
    return [item.label.value for legend in fig.legend for item in legend.items]


def tooltips(fig):
    tools = fig.select(type=HoverTool)
    return [list(t.tooltips) for t in tools]


def tips(*pairs):
    return [list(pairs)]


def dated(*series):
    return [("日期", "@index{%Y-%m-%d}")] + [(label, f"@{col}{{0.0000}}") for label, col in series]


GROUPS5 = [(f"分组{i + 1}", f"q{i}") for i in range(5)]
CAPS = [("超小型", "smallest"), ("小型", "small"), ("中型", "medium"), ("大型", "large"), ("超大型", "largest")]

# name, call, title, glyph kinds, columns of the first glyph's source, tooltips, legend labels
CASES = [
    (
        "factor_distribute",
        lambda: plot.factor_distribute(d.factor_table()),
        "因子分布箱形图",
        ["Segment", "Segment", "VBar", "VBar", "Rect", "Rect", "Scatter"],
        ["index", "upper", "lower", "q1", "q2", "q3"],
        [],
        [],
    ),
    (
        "factor_correlation",
        lambda: plot.factor_correlation([1.0, 0.8, 0.5, 0.3]),
        "因子自相关性",
        ["VBar"],
        ["index", "correlation"],
        tips(("滞后期数", "@index"), ("自相关系数", "@correlation")),
        [],
    ),
    (
        "factor_industry_distribute",
        lambda: plot.factor_industry_distribute(d.industry_table(), "因子行业分布"),
        "因子行业分布",
        ["VBar"],
        ["index", "industry", "value"],
        tips(("申万一级", "@industry"), ("因子值", "@value{0.0000}")),
        [],
    ),
    (
        "factor_market_cap_distribute",
        lambda: plot.factor_market_cap_distribute(d.market_cap_table(), "市值分布"),
        "市值分布",
        ["Line"] * 5,
        ["index", "smallest", "small", "medium", "large", "largest"],
        [dated(*CAPS)],
        [c[0] for c in CAPS],
    ),
    (
        "ic_series",
        lambda: plot.ic_series(d.ic_series()),
        "IC 变化图",
        ["VBar", "Line"],
        ["date", "value", "rolling"],
        tips(("日期", "@date{%Y-%m-%d}"), ("IC", "@value{0.0000}"), ("滚动IC", "@rolling{0.0000}")),
        ["IC", "滚动IC(n=12)"],
    ),
    (
        "ic_heatmap",
        lambda: plot.ic_heatmap(d.heatmap_series()),
        "IC 热度图 (2019-2021)",
        ["Rect"],
        ["year", "month", "ic"],
        tips(("日期", "@{year}年@{month}月"), ("IC值", "@ic{0.00}")),
        [],
    ),
    (
        "ic_histogram",
        lambda: plot.ic_histogram(d.ic_series(200)),
        None,
        ["Quad", "Line"],
        ["interval", "point", "hist", "bottom", "left", "right"],
        tips(("IC", "(@interval)"), ("PDF", "@point{0.000}"), ("频率", "@hist")),
        [],
    ),
    (
        "ic_industry_distribute",
        lambda: plot.ic_industry_distribute(d.industry_ic(), "IC 行业分布"),
        "IC 行业分布",
        ["VBar"],
        ["index", "industry", "value"],
        tips(("申万一级", "@industry"), ("IC", "@value{0.0000}")),
        [],
    ),
    (
        "ic_decay",
        lambda: plot.ic_decay(d.ic_decay()),
        "IC衰减率",
        ["VBar"],
        ["period", "value"],
        tips(("滞后期数", "@period"), ("衰减率", "@value{0.0000}")),
        [],
    ),
    (
        "quantile_factor_returns",
        lambda: plot.quantile_factor_returns(d.quantile_table(), d.benchmark()),
        "分组累积收益分析",
        ["Line"] * 6,
        ["index", "q0", "q1", "q2", "q3", "q4", "benchmark"],
        [dated(*GROUPS5, ("基准", "benchmark"))],
        [g[0] for g in GROUPS5] + ["基准（沪深300）"],
    ),
    (
        "top_bottom_spread_returns",
        lambda: plot.top_bottom_spread_returns(d.quantile_table(cumulative=False)),
        "高低分组收益分析",
        ["VBar", "Line"],
        ["date", "diff", "cumulative"],
        tips(
            ("日期", "@date{%Y-%m-%d}"),
            ("高低分组收益差值", "@diff{0.0000}"),
            ("高低分组累积收益", "@cumulative{0.0000}"),
        ),
        ["高低分组收益差值", "高低分组累积收益"],
    ),
    (
        "quantile_turnover",
        lambda: plot.quantile_turnover(d.turnover_table()),
        "分组换手率",
        ["Line"] * 5,
        ["index", "q0", "q1", "q2", "q3", "q4"],
        [dated(*GROUPS5)],
        [g[0] for g in GROUPS5],
    ),
]


@pytest.mark.parametrize(
    "name, call, title, glyph_kinds, columns, tooltip_lists, legend", CASES, ids=[c[0] for c in CASES]
)
def test_builder_figure(instruments, name, call, title, glyph_kinds, columns, tooltip_lists, legend):
    instruments("沪深300")
    fig = call()
    if title is not None:
        assert fig.title.text == title
    assert (fig.width, fig.height, fig.sizing_mode) == (600, 300, "scale_width")
    assert fig.background_fill_color == "#EFE8E2" or name == "ic_heatmap"
    assert kinds(fig) == glyph_kinds
    assert list(glyphs(fig)[0].data_source.data) == columns
    assert tooltips(fig) == tooltip_lists
    assert legend_labels(fig) == legend
    html = file_html(fig, INLINE, name)  # inline resources: the page needs no network
    assert "<script" in html and "cdn.bokeh.org" not in html


def test_module_names():
    assert plot.TOOLS == "hover, save, pan, box_zoom, reset, wheel_zoom"
    assert plot.MARKET_CAP_LABELS == dict(CAPS[i][::-1] for i in range(5))
    assert list(plot.MARKET_CAP_LABELS) == ["smallest", "small", "medium", "large", "largest"]
    assert len(plot.HEATMAP_COLORS) == 11
    assert (plot.HEATMAP_COLORS[0], plot.HEATMAP_COLORS[-1]) == ("#313695", "#a50026")
    for name in ["ic_series", "quantile_factor_returns", "_figure", "_ensure_column"]:
        assert getattr(plot, name).__doc__ is None
    assert plot.__doc__ is None


# --- the chart frame ---------------------------------------------------------------------------

_VERSION_PROBE = """
import bokeh
bokeh.__version__ = {version!r}
try:
    import tavrik.analysis.plot as plot
except ValueError as e:  # the version reader's own error reaches the importer
    print("ValueError", type(e).__name__, e.__cause__)
    raise SystemExit(0)
seen = {{}}
plot.figure = lambda *a, **kw: seen.update(kw) or a
print(plot._figure(1, title="t"), sorted(seen.items()))
"""


@pytest.mark.parametrize(
    "version, expected",
    [
        ("0.12.10", "(1,) [('sizing_mode', 'scale_width'), ('title', 't')]"),
        ("0.12.9", "(1,) [('responsive', True), ('title', 't')]"),
        ("0.12.10b1", "(1,) [('responsive', True), ('title', 't')]"),
        ("3.5.0rc1", "(1,) [('sizing_mode', 'scale_width'), ('title', 't')]"),
        ("3.6.0.dev2", "(1,) [('sizing_mode', 'scale_width'), ('title', 't')]"),
        ("not a version", "ValueError InvalidVersion None"),
    ],
)
def test_figure_form_follows_bokeh_version(version, expected):
    out = subprocess.run(
        [sys.executable, "-c", _VERSION_PROBE.format(version=version)], capture_output=True, text=True, check=True
    )
    assert out.stdout.strip() == expected


def test_figure_keywords():
    with pytest.raises(TypeError, match="sizing_mode"):
        plot._figure(sizing_mode="fixed")
    # the old size keywords of bokeh 0.x still size the figure
    fig = plot._figure(plot_width=400, plot_height=200, title="t")
    assert (fig.width, fig.height, fig.title.text) == (400, 200, "t")


def test_ensure_column():
    df = pd.DataFrame({"a": [1.0]}, index=pd.Index([0], name="date"))
    t = df.T
    out = plot._ensure_column(t)
    assert out is t and out.index.name == "index"
    assert df.columns.name is None  # the caller's own column index is not renamed

    cat = pd.DataFrame([[1.0, 2.0]], columns=pd.CategoricalIndex(["small", "large"]))
    out = plot._ensure_column(cat)
    assert out is not cat and list(out.columns) == ["small", "large"]
    assert not isinstance(out.columns, pd.CategoricalIndex)
    assert isinstance(cat.columns, pd.CategoricalIndex) and out.index.name == "index"


# --- numbers of the single charts ---------------------------------------------------------------


def test_ic_series_numbers():
    s = pd.Series(np.linspace(-0.1, 0.1, 15), index=d.dates(15))
    s.iloc[3] = np.nan
    fig = plot.ic_series(s)
    data = glyphs(fig)[0].data_source.data
    np.testing.assert_array_equal(data["rolling"], s.rolling(12).mean().to_numpy())
    assert np.isnan(data["rolling"]).sum() == 15  # the NaN at 3 reaches entries 3..14
    assert glyphs(fig)[0].glyph.width == pytest.approx(0.8 * 14 * 86400 * 1000 / 15)

    ten = plot.ic_series(pd.Series(np.arange(10.0), index=d.dates(10)))
    assert glyphs(ten)[0].glyph.width == 62_208_000
    one = plot.ic_series(pd.Series([0.1], index=d.dates(1)))
    assert glyphs(one)[0].glyph.width == 0
    with pytest.raises(IndexError):
        plot.ic_series(pd.Series([], index=pd.DatetimeIndex([]), dtype=float))


def test_top_bottom_spread_worked_example():
    spread = [0.01, -0.02, 0.03]
    returns = pd.DataFrame([[0.02, 0.0, 0.05], [9.0, 9.0, 9.0], [0.01, 0.02, 0.02]], columns=d.dates(3))
    fig = plot.top_bottom_spread_returns(returns)
    data = glyphs(fig)[0].data_source.data
    np.testing.assert_allclose(data["diff"], spread, atol=1e-15)
    np.testing.assert_allclose(data["cumulative"], np.cumprod(1 + np.array(spread)) - 1, atol=1e-15)
    assert (fig.y_range.start, fig.y_range.end) == pytest.approx((-0.022, 0.033))
    extra = fig.extra_y_ranges["Cumulative Returns"]
    assert (extra.start, extra.end) == pytest.approx((-0.01122, 0.0214434))
    assert glyphs(fig)[0].glyph.width == pytest.approx(40_320_000)
    assert glyphs(fig)[1].y_range_name == "Cumulative Returns"
    assert fig.right[0].y_range_name == "Cumulative Returns"

    single = plot.top_bottom_spread_returns(returns.iloc[:1])
    assert (single.y_range.start, single.y_range.end, single.extra_y_ranges["Cumulative Returns"].end) == (0, 0, 0)
    missing = plot.top_bottom_spread_returns(returns * np.nan)
    assert (missing.y_range.start, missing.y_range.end) == (0, 0)
    with pytest.raises(IndexError):
        plot.top_bottom_spread_returns(returns.iloc[:0])


def test_factor_distribute_against_pandas():
    rng = np.random.default_rng(11)
    values = rng.normal(0, 1, (10, 30))
    values[rng.random(values.shape) < 0.1] = np.nan
    values[0, :5] = [1, 2, 3, 4, 100]
    values[0, 5:] = np.nan
    values[1, :5] = [1, 2, 3, 4, 7]  # 7 lies on the upper bound: not beyond it
    values[1, 5:] = np.nan
    values[2] = np.nan
    factors = pd.DataFrame(values, index=d.dates(10))
    before = factors.copy()
    fig = plot.factor_distribute(factors)
    pd.testing.assert_frame_equal(factors, before)

    data = glyphs(fig)[0].data_source.data
    q1, q3 = np.nanpercentile(values[3:], [25, 75], axis=1)
    np.testing.assert_allclose(data["q1"][3:], q1)
    np.testing.assert_allclose(data["upper"][3:], q3 + 1.5 * (q3 - q1))
    assert (data["lower"][0], data["q2"][0], data["upper"][0]) == (-1, 3, 7)
    assert np.isnan(data["q2"][2])

    upper = pd.Series(data["upper"], index=factors.index)
    lower = pd.Series(data["lower"], index=factors.index)
    mask = factors.gt(upper, axis="index") | factors.lt(lower, axis="index")
    expected = factors[mask].stack().dropna()
    dots = glyphs(fig)[-1].data_source.data
    assert list(dots["x"]) == list(expected.index.get_level_values(0))
    np.testing.assert_array_equal(dots["y"], expected.to_numpy())
    assert (dots["x"][0], dots["y"][0]) == (factors.index[0], 100)
    assert factors.index[1] not in list(dots["x"])

    assert glyphs(fig)[2].glyph.width == pytest.approx(54_432_000)
    assert glyphs(fig)[4].glyph.width == pytest.approx(27_216_000)
    assert fig.select(type=HoverTool) == []
    assert plot.factor_distribute(factors.iloc[:1]).renderers[2].glyph.width == 0


def test_ic_histogram_against_numpy_and_scipy():
    s = d.ic_series(300)
    s.iloc[[5, 50]] = np.nan
    fig = plot.ic_histogram(s)
    bars, curve = (r.data_source.data for r in glyphs(fig))
    hist, edges = np.histogram(s.dropna(), density=True, bins="auto")
    np.testing.assert_array_equal(bars["hist"], hist)
    np.testing.assert_array_equal(bars["left"], edges[:-1])
    assert bars["interval"][0] == (round(float(edges[0]), 3), round(float(edges[1]), 3))
    x = np.linspace(s.min() - 0.05, s.max() + 0.05, 1000)
    np.testing.assert_array_equal(curve["x"], x)
    np.testing.assert_allclose(curve["pdf"], scipy.stats.norm.pdf(x, s.mean(), s.std()), rtol=1e-12)
    np.testing.assert_allclose(bars["point"], np.linspace(curve["pdf"][0], curve["pdf"][-1], len(hist)))
    assert fig.title.text == f"IC频率分布图(mu={s.mean():.2f}, sigma={s.std():.2f})"
    spans = [c for c in fig.center if isinstance(c, Span)]
    assert len(spans) == 1 and spans[0].location == pytest.approx(s.mean())

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # numpy's 0/0 density of no values
        empty = plot.ic_histogram(pd.Series([np.nan, np.nan]))
    assert empty.title.text == "IC频率分布图(mu=nan, sigma=nan)"
    assert not [c for c in empty.center if isinstance(c, Span)]


def test_ic_heatmap_months_and_years():
    idx = pd.to_datetime(["2017-11-03", "2017-11-20", "2017-12-05", "2018-01-09", "2018-02-01", "2018-02-28"])
    s = pd.Series([0.1, 0.3, -0.2, np.nan, 0.05, 0.15], index=idx)
    fig = plot.ic_heatmap(s)
    assert fig.title.text == "IC 热度图 (2017-2018)"
    assert list(fig.x_range.factors) == ["1", "2", "11", "12"]
    assert list(fig.y_range.factors) == ["2017", "2018"]
    data = glyphs(fig)[0].data_source.data
    assert list(zip(data["year"], data["month"])) == [("2017", "11"), ("2017", "12"), ("2018", "1"), ("2018", "2")]
    expected = s.resample("MS").mean()
    np.testing.assert_allclose(data["ic"], expected.to_numpy())
    bar = fig.right[0]
    assert bar.ticker.desired_num_ticks == 11 and list(bar.color_mapper.palette) == plot.HEATMAP_COLORS
    with pytest.raises(IndexError):
        plot.ic_heatmap(pd.Series([], index=pd.DatetimeIndex([]), dtype=float))


def test_quantile_factor_returns_benchmark(instruments):
    table, bench = d.quantile_table(), d.benchmark()
    asked = instruments("沪深300")
    fig = plot.quantile_factor_returns(table, bench)
    assert asked == ["000300.XSHG"]
    assert bench.name == "000300.XSHG"  # the caller's Series keeps its name
    assert [r.glyph.line_color for r in glyphs(fig)] == list(Category20_20[:6])
    data = glyphs(fig)[0].data_source.data
    np.testing.assert_array_equal(data["benchmark"], bench.to_numpy())
    np.testing.assert_array_equal(data["q3"], table.loc["q3"].to_numpy())

    asked = instruments(None)  # not an instrument: the fallback name
    fig = plot.quantile_factor_returns(table, bench)
    assert legend_labels(fig)[-1] == "基准（000300_XSHG）"

    asked = instruments("S")
    fig = plot.quantile_factor_returns(table)
    assert asked == [] and len(glyphs(fig)) == 5 and len(tooltips(fig)[0]) == 6

    empty = plot.quantile_factor_returns(table.iloc[:0], bench)
    assert [r.glyph.line_color for r in glyphs(empty)] == [Category20_20[0]]
    assert legend_labels(plot.quantile_factor_returns(table.iloc[:0])) == []
    # a row of the caller's own that is no group goes by its own label, not the benchmark's
    own = table.iloc[:2].rename(index={"q1": "mine"})
    assert legend_labels(plot.quantile_factor_returns(own, bench)) == ["分组1", "mine", "基准（S）"]


def test_quantile_factor_returns_dates_matched_by_label(instruments):
    instruments("S")
    table = d.quantile_table(3, 5)
    bench = d.benchmark(5).iloc[2:]
    fig = plot.quantile_factor_returns(table, bench)
    data = glyphs(fig)[0].data_source.data
    assert np.isnan(data["benchmark"][:2]).all()
    np.testing.assert_array_equal(data["benchmark"][2:], bench.to_numpy())
    assert legend_labels(fig) == ["分组1", "分组2", "分组3", "基准（S）"]


@pytest.mark.parametrize("builder", ["quantile_factor_returns", "quantile_turnover"])
def test_group_lines_follow_row_position(instruments, builder):
    instruments("S")
    table = d.turnover_table(3).loc[["q2", "q0", "q1"]]
    fig = getattr(plot, builder)(table)
    assert legend_labels(fig) == ["分组1", "分组2", "分组3"]
    assert [r.glyph.y for r in glyphs(fig)] == ["q2", "q0", "q1"]

    numeric = d.turnover_table(3).reset_index(drop=True)
    fig = getattr(plot, builder)(numeric)
    assert list(numeric.index) == ["0", "1", "2"]  # the caller's table keeps the text labels
    assert tooltips(fig)[0][1][1] == "@0{0.0000}"


@pytest.mark.parametrize(
    "builder, palette, rows",
    [
        ("quantile_factor_returns", Category20_20, 25),
        ("quantile_turnover", Category20_20, 21),
    ],
)
def test_more_groups_than_colours_still_draw(instruments, builder, palette, rows):
    instruments("S")
    fig = getattr(plot, builder)(d.turnover_table(rows))
    colours = [r.glyph.line_color for r in glyphs(fig)]
    assert len(colours) == rows and colours[:20] == list(palette) and colours[20] == palette[0]
    file_html(fig, INLINE, builder)


def test_market_cap_rows():
    table = d.market_cap_table()
    reordered = table.loc[["largest", "small"]]
    fig = plot.factor_market_cap_distribute(reordered, "t")
    assert legend_labels(fig) == ["超大型", "小型"]
    assert [r.glyph.line_color for r in glyphs(fig)] == list(Set1_5[:2])
    assert tooltips(fig)[0][1] == ("超大型", "@largest{0.0000}")

    cat = table.copy()
    cat.index = pd.CategoricalIndex(cat.index)
    fig = plot.factor_market_cap_distribute(cat, "t")
    np.testing.assert_array_equal(glyphs(fig)[2].data_source.data["medium"], table.loc["medium"].to_numpy())

    with pytest.raises(KeyError):
        plot.factor_market_cap_distribute(table.rename(index={"small": "tiny"}), "t")
    empty = plot.factor_market_cap_distribute(table.iloc[:0], "t")
    assert glyphs(empty) == [] and tooltips(empty) == [[("日期", "@index{%Y-%m-%d}")]]


# A repeated row label would draw each of its rows from one column of the shared source.
@pytest.mark.parametrize(
    "builder, rows, label",
    [
        ("factor_market_cap_distribute", ["smallest", "small", "medium", "large", "largest", "smallest"], "smallest"),
        ("factor_market_cap_distribute", ["small", "small"], "small"),
        ("quantile_turnover", ["q0", "q1", "q0"], "q0"),
        ("quantile_factor_returns", ["q0", "q1", "q1"], "q1"),
    ],
)
def test_a_repeated_row_label_is_refused(instruments, builder, rows, label):
    instruments("S")
    table = pd.DataFrame(
        np.arange(len(rows) * 4.0).reshape(len(rows), 4), index=rows, columns=pd.bdate_range("2019-01-02", periods=4)
    )
    args = (table, "t") if builder == "factor_market_cap_distribute" else (table,)
    with pytest.raises(IndexError, match="row label %r repeats" % label):
        getattr(plot, builder)(*args)


def test_bars_stand_on_their_categories():
    for fig, names in [
        (plot.ic_industry_distribute(d.industry_ic(), "IC 行业分布"), d.INDUSTRIES),
        (plot.factor_industry_distribute(d.industry_table(), "t"), d.INDUSTRIES),
    ]:
        bar = glyphs(fig)[0]
        assert list(fig.x_range.factors) == names
        assert bar.glyph.x == "industry"
        assert list(bar.data_source.data["industry"]) == names
        assert list(bar.data_source.data["index"]) == [1, 2, 3, 4, 5]
        assert fig.xaxis[0].major_label_orientation == pytest.approx(math.pi / 2)
    means = plot.factor_industry_distribute(d.industry_table(), "t")
    np.testing.assert_allclose(glyphs(means)[0].data_source.data["value"], d.industry_table().mean(axis=1))


def test_lag_charts():
    decay = plot.ic_decay(pd.Series([0.1, 0.05, 0.01], index=[1, 2, 5]))
    assert list(glyphs(decay)[0].data_source.data["period"]) == [2, 3, 6]
    corr = plot.factor_correlation(pd.Series([0.9, 0.5, np.nan], index=[5, 6, 7]))
    data = glyphs(corr)[0].data_source.data
    assert list(data["index"]) == [0, 1, 2] and np.isnan(data["correlation"][2])
    assert (corr.y_range.start, corr.y_range.end) == (0, 1.1)
    empty = plot.factor_correlation([])
    assert list(glyphs(empty)[0].data_source.data["index"]) == []
    with pytest.raises(TypeError):
        plot.ic_decay({0: 0.1})
