"""The twelve charts opened in a real headless Chromium: no console error, bars on their
categories, hover tooltips with the charts' texts, and a screenshot of each chart in
test-artifacts/."""

import types

import chart_data as d
import numpy as np
import pytest
from browser import Browser, require_browser, save_page

import tavrik.analysis.plot as plot


@pytest.fixture(scope="module")
def browser():
    require_browser()
    with Browser() as b:
        yield b


@pytest.fixture(autouse=True)
def benchmark_name(monkeypatch):
    monkeypatch.setattr(
        plot,
        "korvane",
        types.SimpleNamespace(instruments=lambda order_book_id: types.SimpleNamespace(symbol="沪深300")),
    )


IC = d.ic_series()
DECAY = d.ic_decay()
INDUSTRY_IC = d.industry_ic()
INDUSTRY_MEANS = d.industry_table().mean(axis=1)
CAPS = d.market_cap_table()
RETURNS = d.quantile_table()
PERIOD_RETURNS = d.quantile_table(cumulative=False)
BENCH = d.benchmark()
TURNOVER = d.turnover_table()
HEAT = d.heatmap_series()
HEAT_FIRST = HEAT[HEAT.index.to_period("M") == HEAT.index[0].to_period("M")].mean()


def day(ts):
    return ts.strftime("%Y-%m-%d")


# name, call, (glyph kind, renderer, item) to hover or None, texts the tooltip must show
CHARTS = [
    ("factor_distribute", lambda: plot.factor_distribute(d.factor_table()), None, []),
    (
        "factor_correlation",
        lambda: plot.factor_correlation([1.0, 0.8, 0.5, 0.3]),
        ("VBar", 0, 1),
        ["滞后期数: 1", "自相关系数: 0.8"],
    ),
    (
        "factor_industry_distribute",
        lambda: plot.factor_industry_distribute(d.industry_table(), "因子行业分布"),
        ("VBar", 0, 2),
        [f"申万一级: {d.INDUSTRIES[2]}", f"因子值: {INDUSTRY_MEANS.iloc[2]:.4f}"],
    ),
    (
        "factor_market_cap_distribute",
        lambda: plot.factor_market_cap_distribute(CAPS, "因子市值分布"),
        ("Line", 0, 5),
        [f"日期: {day(CAPS.columns[5])}", f"超小型: {CAPS.iloc[0, 5]:.4f}", f"超大型: {CAPS.iloc[4, 5]:.4f}"],
    ),
    (
        "ic_series",
        lambda: plot.ic_series(IC),
        ("VBar", 0, 12),
        [f"日期: {day(IC.index[12])}", f"IC: {IC.iloc[12]:.4f}", f"滚动IC: {IC.iloc[1:13].mean():.4f}"],
    ),
    (
        "ic_heatmap",
        lambda: plot.ic_heatmap(HEAT),
        ("Rect", 0, 0),
        [f"日期: {HEAT.index[0].year}年{HEAT.index[0].month}月", f"IC值: {HEAT_FIRST:.2f}"],
    ),
    ("ic_histogram", lambda: plot.ic_histogram(d.ic_series(200)), ("Quad", 0, 2), ["IC: (", "PDF: ", "频率: "]),
    (
        "ic_industry_distribute",
        lambda: plot.ic_industry_distribute(INDUSTRY_IC, "IC 行业分布"),
        ("VBar", 0, 1),
        [f"申万一级: {d.INDUSTRIES[1]}", "IC: -0.0500"],
    ),
    ("ic_decay", lambda: plot.ic_decay(DECAY), ("VBar", 0, 0), ["滞后期数: 1", f"衰减率: {DECAY.iloc[0]:.4f}"]),
    (
        "quantile_factor_returns",
        lambda: plot.quantile_factor_returns(RETURNS.copy(), BENCH),
        ("Line", 0, 7),
        [f"日期: {day(RETURNS.columns[7])}", f"分组1: {RETURNS.iloc[0, 7]:.4f}", f"基准: {BENCH.iloc[7]:.4f}"],
    ),
    (
        "top_bottom_spread_returns",
        lambda: plot.top_bottom_spread_returns(PERIOD_RETURNS),
        ("VBar", 0, 4),
        [
            f"日期: {day(PERIOD_RETURNS.columns[4])}",
            f"高低分组收益差值: {PERIOD_RETURNS.iloc[0, 4] - PERIOD_RETURNS.iloc[-1, 4]:.4f}",
            "高低分组累积收益: ",
        ],
    ),
    (
        "quantile_turnover",
        lambda: plot.quantile_turnover(TURNOVER.copy()),
        ("Line", 2, 3),
        [f"日期: {day(TURNOVER.columns[3])}", f"分组3: {TURNOVER.iloc[2, 3]:.4f}"],
    ),
]


@pytest.mark.parametrize("name, call, target, texts", CHARTS, ids=[c[0] for c in CHARTS])
def test_chart_in_browser(browser, tmp_path, name, call, target, texts):
    page = browser.open(save_page(call(), tmp_path / f"{name}.html", name))
    assert page.console_errors() == []

    if target is not None:
        kind, renderer, item = target
        box = page.glyphs(kind)[renderer].items[item]
        page.hover(box.cx, box.cy)
        shown = page.tooltip_text()
        for text in texts:
            assert text in shown, f"{text!r} not in tooltip {shown!r}"
    page.screenshot(f"plot_{name}")
    assert page.console_errors() == []


@pytest.mark.parametrize(
    "name, call, names",
    [
        ("ic_industry_distribute", lambda: plot.ic_industry_distribute(INDUSTRY_IC, "IC 行业分布"), d.INDUSTRIES),
        ("factor_industry_distribute", lambda: plot.factor_industry_distribute(d.industry_table(), "t"), d.INDUSTRIES),
    ],
)
def test_bars_sit_on_their_categories(browser, tmp_path, name, call, names):
    page = browser.open(save_page(call(), tmp_path / f"{name}.html", name))
    bars = page.glyphs("VBar")[0]
    assert bars.factors == names
    centres = [b.cx for b in bars.items]
    gaps = np.diff(centres)
    assert np.allclose(gaps, gaps[0]) and gaps[0] > 0  # evenly spread, in category order


@pytest.mark.parametrize("ci, outcome", [("true", pytest.fail.Exception), ("", pytest.skip.Exception)])
def test_missing_browser_skips_locally_and_fails_under_ci(monkeypatch, ci, outcome):
    import browser as helper

    monkeypatch.setattr(helper, "_which", lambda names, extra=(): None)
    monkeypatch.setenv("CI", ci)
    with pytest.raises(outcome, match="chromium"):
        require_browser()


def test_console_errors_are_caught(browser, tmp_path):
    path = save_page(plot.ic_decay(DECAY), tmp_path / "broken.html")
    path.write_text(
        path.read_text(encoding="utf-8").replace(
            "</body>", "<script>throw new Error('chart page broke')</script></body>"
        ),
        encoding="utf-8",
    )
    page = browser.open(path)
    assert any("chart page broke" in message for message in page.console_errors())


def test_an_offline_browser_draws_only_self_contained_pages(tmp_path):
    from bokeh.embed import file_html
    from bokeh.resources import CDN

    require_browser()
    fig = plot.ic_decay(DECAY)
    network = tmp_path / "cdn.html"
    network.write_text(file_html(fig, CDN, "cdn"), encoding="utf-8")
    with Browser(offline=True, timeout=3) as b:
        with pytest.raises(TimeoutError):
            b.open(network)
        assert b.open(save_page(fig, tmp_path / "inline.html")).console_errors() == []
