"""Open saved bokeh pages in a real headless Chromium (selenium + Debian's chromium-driver).

Usage in a test::

    from browser import Browser, require_browser, save_page   # tests/analysis is on sys.path

    require_browser()                 # skips locally without a browser; fails under CI=true
    with Browser() as browser:
        page = browser.open(save_page(fig, tmp_path / "chart.html"))   # waits until drawn
        assert page.console_errors() == []
        page.screenshot("my_chart")             # test-artifacts/my_chart.png
        bar = page.glyphs("VBar")[0]            # screen boxes of one glyph renderer's items
        page.hover(bar.items[0].cx, bar.items[0].cy)
        assert "IC" in page.tooltip_text()

Pages must carry their bokeh resources inline (save_page, or bokeh's save with
resources=INLINE): a page that loads them from the network fails offline, and
Browser(offline=True) cuts the network off, so that such a page never draws there.  Screen
coordinates are CSS pixels relative to the page's viewport.  Screenshots go to
$TAVRIK_TEST_ARTIFACTS, or test-artifacts/ at the repository root.
"""

from __future__ import annotations

import os
import shutil
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
ARTIFACTS = Path(os.environ.get("TAVRIK_TEST_ARTIFACTS", REPO / "test-artifacts"))

_CHROMIUM = ("chromium", "chromium-browser", "google-chrome")
_DRIVER = ("chromedriver",)
_DRIVER_EXTRA = ("/usr/lib/chromium/chromedriver",)


def _which(names, extra=()):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    for path in extra:
        if os.access(path, os.X_OK):
            return path
    return None


def missing_browser() -> str | None:
    """Why the browser tests cannot run here, or None when they can."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "selenium is not installed (pip install '.[test]')"
    if _which(_CHROMIUM) is None:
        return "no chromium on PATH (apt-get install chromium chromium-driver fonts-noto-cjk)"
    if _which(_DRIVER, _DRIVER_EXTRA) is None:
        return "no chromedriver (apt-get install chromium-driver)"
    return None


def require_browser() -> None:
    """Skip the calling test when no browser is available; under CI (CI=true) fail instead."""
    reason = missing_browser()
    if reason is None:
        return
    if os.environ.get("CI", "").lower() in ("1", "true", "yes"):
        pytest.fail(f"browser test cannot run under CI: {reason}", pytrace=False)
    pytest.skip(reason)


@dataclass
class Box:
    """One glyph item on screen: its box in viewport CSS pixels."""

    left: float
    top: float
    right: float
    bottom: float

    @property
    def cx(self) -> float:
        return (self.left + self.right) / 2

    @property
    def cy(self) -> float:
        return (self.top + self.bottom) / 2


@dataclass
class GlyphItems:
    """A glyph renderer's items on screen, with the x-range factor each item sits in (if any)."""

    kind: str
    items: list[Box]
    factors: list[str | None]


# Walks bokeh's view tree.  For each glyph renderer of the given glyph type it returns the
# screen box of every item, from the glyph view's own screen arrays, and the categorical
# factor whose band holds the item's centre (null on a continuous x range).
_GLYPHS_JS = r"""
const kind = arguments[0];
const out = [];
for (const view of Bokeh.index.all_views()) {
  if (view.model.type !== "GlyphRenderer" || view.model.glyph.type !== kind) continue;
  const glyph = view.glyph;
  const canvas = view.parent.canvas_view.el.getBoundingClientRect();
  const frame = view.parent.frame;
  const n = glyph.data_size;
  const items = [];
  const factors = [];
  for (let i = 0; i < n; i++) {
    let l, r, t, b;
    if (glyph.sleft !== undefined && glyph.sright !== undefined) {
      l = glyph.sleft[i]; r = glyph.sright[i];
    } else if (glyph.sw !== undefined) {
      l = glyph.sx[i] - glyph.sw[i] / 2; r = glyph.sx[i] + glyph.sw[i] / 2;
    } else {
      l = r = glyph.sx[i];
    }
    if (glyph.stop !== undefined && glyph.sbottom !== undefined) {
      t = Math.min(glyph.stop[i], glyph.sbottom[i]); b = Math.max(glyph.stop[i], glyph.sbottom[i]);
    } else if (glyph.sh !== undefined) {
      t = glyph.sy[i] - glyph.sh[i] / 2; b = glyph.sy[i] + glyph.sh[i] / 2;
    } else {
      t = b = glyph.sy[i];
    }
    items.push([canvas.left + l, canvas.top + t, canvas.left + r, canvas.top + b]);
    const range = frame.x_range;
    let factor = null;
    if (range.factors !== undefined) {
      const x = frame.x_scale.invert((l + r) / 2);
      for (const f of range.factors) {
        const c = range.synthetic(f);
        if (Math.abs(x - c) < 0.5) { factor = String(f); break; }
      }
    }
    factors.push(factor);
  }
  out.push({items: items, factors: factors});
}
return out;
"""

# Collects the visible text of bokeh's tooltips, which live in shadow roots.
_TOOLTIP_JS = r"""
const texts = [];
function walk(root) {
  for (const el of root.querySelectorAll("*")) {
    const cls = el.getAttribute && el.getAttribute("class") || "";
    if (/\bbk-tooltip-content\b/.test(cls) && el.getClientRects().length > 0) {
      const text = (el.innerText || el.textContent || "").replace(/[ \t]+/g, " ").trim();
      if (text) texts.push(text);
    }
    if (el.shadowRoot) walk(el.shadowRoot);
  }
}
walk(document);
return texts;
"""

_READY_JS = r"""
if (typeof Bokeh === "undefined" || Bokeh.index === undefined) return false;
const roots = [...Bokeh.index];
if (roots.length === 0) return false;
return roots.every((v) => v.is_idle === undefined || v.is_idle);
"""


def save_page(obj, path, title: str = "tavrik") -> Path:
    """Writes a bokeh figure or layout as a standalone page with inline resources (no network)."""
    from bokeh.embed import file_html
    from bokeh.resources import INLINE

    path = Path(path)
    path.write_text(file_html(obj, INLINE, title), encoding="utf-8")
    return path


class Page:
    def __init__(self, driver, path: Path):
        self.driver = driver
        self.path = Path(path)

    def run(self, script: str, *args):
        return self.driver.execute_script(script, *args)

    def console_errors(self) -> list[str]:
        """Console messages of level error (uncaught exceptions and failed loads included)."""
        return [e["message"] for e in self.driver.get_log("browser") if e.get("level") == "SEVERE"]

    def glyphs(self, kind: str) -> list[GlyphItems]:
        """The glyph renderers of bokeh glyph type `kind` ("VBar", "Line", "Rect", ...)."""
        out = []
        for r in self.run(_GLYPHS_JS, kind):
            out.append(GlyphItems(kind, [Box(*b) for b in r["items"]], r["factors"]))
        return out

    def hover(self, x: float, y: float, settle: float = 0.3) -> None:
        """Moves the mouse to viewport point (x, y) and lets the tooltip draw."""
        # Leave first, so that moving onto the same point again fires a fresh hover.
        for px, py in ((0, 0), (x, y)):
            self.driver.execute_cdp_cmd("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": px, "y": py})
        time.sleep(settle)

    def tooltip_text(self) -> str:
        return "\n".join(self.run(_TOOLTIP_JS))

    def screenshot(self, name: str) -> Path:
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / f"{name}.png"
        self.driver.save_screenshot(str(path))
        return path


class Browser:
    """A headless Chromium session; `open` loads one local HTML file at a time.  With
    `offline`, every network request of the pages fails (local files still load)."""

    def __init__(self, width: int = 1000, height: int = 700, timeout: float = 20.0, offline: bool = False):
        self.width, self.height, self.timeout, self.offline = width, height, timeout, offline
        self.driver = None

    def __enter__(self) -> "Browser":
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        options = webdriver.ChromeOptions()
        options.binary_location = _which(_CHROMIUM)
        for arg in (
            "--headless=new",
            "--no-sandbox",
            "--disable-dev-shm-usage",
            "--disable-gpu",
            f"--window-size={self.width},{self.height}",
            "--force-device-scale-factor=1",
            "--lang=zh-CN",
        ):
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        service = Service(executable_path=_which(_DRIVER, _DRIVER_EXTRA))
        self.driver = webdriver.Chrome(options=options, service=service)
        self.driver.set_page_load_timeout(self.timeout)
        if self.offline:
            self.driver.execute_cdp_cmd("Network.enable", {})
            self.driver.execute_cdp_cmd(
                "Network.emulateNetworkConditions",
                {"offline": True, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1},
            )
        return self

    def __exit__(self, *exc) -> None:
        if self.driver is not None:
            self.driver.quit()
            self.driver = None

    def open(self, path) -> Page:
        """Loads the file and waits until every bokeh root view has finished drawing."""
        self.driver.get_log("browser")  # drop what earlier pages left
        self.driver.get(Path(path).resolve().as_uri())
        deadline = time.monotonic() + self.timeout
        while not self.driver.execute_script(_READY_JS):
            if time.monotonic() > deadline:
                raise TimeoutError(f"bokeh did not finish drawing {path}")
            time.sleep(0.1)
        return Page(self.driver, Path(path))
