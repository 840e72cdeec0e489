"""The examples as a researcher runs them: every notebook in examples/ executed headless
through a Jupyter kernel, and the README's main-job command, whose pages then open in a
browser without network."""

import importlib.util
import os
import pathlib
import re
import subprocess
import sys

import nbclient
import nbformat
import numpy as np
import pytest
from jupyter_client.kernelspec import NATIVE_KERNEL_NAME
from jupyter_client.manager import KernelManager

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
NOTEBOOKS = sorted(EXAMPLES.glob("*.ipynb"))
BOKEH_OUTPUT = "application/vnd.bokehjs_exec.v0+json"
COMPOUNDED = re.compile(r"compounded return ([+-]?\d+\.\d\d)%")

# put after a notebook's cell that prints the compounded return: the same, as numpy computes it
CHECK_CELL = (
    "import numpy as np\nprint('check {:.2%}'.format(np.prod(1 + result.total_return.dropna().to_numpy()) - 1))\n"
)


@pytest.mark.parametrize("path", NOTEBOOKS, ids=[p.name for p in NOTEBOOKS])
def test_notebook_runs_and_draws(path, tmp_path):
    nb = nbformat.read(path, as_version=4)
    for i, cell in enumerate(nb.cells):
        if cell.cell_type == "code" and "compounded return" in cell.source:
            nb.cells.insert(i + 1, nbformat.v4.new_code_cell(CHECK_CELL))
            break
    # the kernel runs in this interpreter, so it sees the installed package
    km = KernelManager(kernel_name=NATIVE_KERNEL_NAME, transport="ipc", ip=str(tmp_path / "kernel"))
    km.kernel_cmd = [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"]
    client = nbclient.NotebookClient(nb, km=km, timeout=600, resources={"metadata": {"path": str(tmp_path)}})
    client.execute()  # raises CellExecutionError when a cell fails
    outputs = [o for cell in nb.cells if cell.cell_type == "code" for o in cell.outputs]
    assert not [o for o in outputs if o.output_type == "error"]
    assert any(BOKEH_OUTPUT in o.get("data", {}) for o in outputs), "no bokeh output"
    text = "".join(o.get("text", "") for o in outputs if o.output_type == "stream")
    printed = COMPOUNDED.findall(text)
    assert printed == re.findall(r"check ([+-]?\d+\.\d\d)%", text)  # none in a notebook without it


@pytest.fixture(scope="module")
def main_job(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("main_job")
    out = tmp / "charts"
    env = {k: v for k, v in os.environ.items() if k != "BOKEH_RESOURCES"}
    run = subprocess.run(
        [sys.executable, str(EXAMPLES / "main.py"), "--out", str(out)],
        capture_output=True,
        text=True,
        timeout=600,
        cwd=tmp,
        env=env,
    )
    assert run.returncode == 0, run.stderr[-3000:]
    return run.stdout, out


def test_main_job(main_job):
    stdout, out = main_job
    assert "charts written to {}".format(out) in stdout
    pages = sorted(p.name for p in out.glob("*.html"))
    assert pages and all(p.stat().st_size > 10_000 for p in out.glob("*.html")), pages
    # every page carries bokeh's scripts itself: no script loaded from elsewhere
    assert not [p for p in out.glob("*.html") if re.search(r"<script[^>]*\bsrc=", p.read_text(encoding="utf-8"))]
    assert stdout.count("compounded return") == 4


def load_module(name, path):
    """The module of the file at `path`, registered as `name` before its body runs (the chart
    browser's dataclasses look their module up)."""
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    sys.modules[name] = module
    found.loader.exec_module(module)
    return module


def test_main_job_prints_the_compounded_return(main_job, monkeypatch):
    job = load_module("main_job_module", EXAMPLES / "main.py")
    monkeypatch.setattr(sys, "argv", ["main.py"])
    args = job.arguments()
    printed = {
        line.split()[0]: COMPOUNDED.search(line).group(1)
        for line in main_job[0].splitlines()
        if COMPOUNDED.search(line)
    }
    assert sorted(printed) == sorted(job.factors())
    for name, factor in job.factors().items():
        result = job.factor_analysis(
            factor, args.period, start_date=args.start, end_date=args.end, universe=args.universe
        )
        periods = result.total_return.dropna().to_numpy()
        assert printed[name] == "{:+.2f}".format(100 * (np.prod(1 + periods) - 1)), name


def chart_browser():
    """The chart tests' browser helper (tests/analysis/browser.py)."""
    if "browser" not in sys.modules:
        load_module("browser", EXAMPLES.parent / "tests" / "analysis" / "browser.py")
    return sys.modules["browser"]


def test_main_job_pages_render_without_network(main_job):
    browser = chart_browser()
    browser.require_browser()
    pages = sorted(main_job[1].glob("*.html"))
    with browser.Browser(offline=True) as b:
        for path in pages:
            page = b.open(path)  # waits until bokeh has drawn every chart
            assert page.console_errors() == [], path.name
            assert len(page.glyphs("VBar")) >= 2 and len(page.glyphs("Line")) >= 6, path.name
            page.screenshot("main_job_" + path.stem)
