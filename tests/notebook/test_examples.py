"""The examples as a researcher runs them: every notebook in examples/ executed headless
through a Jupyter kernel, and the README's main-job command."""

import pathlib
import subprocess
import sys

import nbclient
import nbformat
import pytest
from jupyter_client.kernelspec import NATIVE_KERNEL_NAME
from jupyter_client.manager import KernelManager

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
NOTEBOOKS = sorted(EXAMPLES.glob("*.ipynb"))
BOKEH_OUTPUT = "application/vnd.bokehjs_exec.v0+json"


@pytest.mark.parametrize("path", NOTEBOOKS, ids=[p.name for p in NOTEBOOKS])
def test_notebook_runs_and_draws(path, tmp_path):
    nb = nbformat.read(path, as_version=4)
    # the kernel runs in this interpreter, so it sees the installed package
    km = KernelManager(kernel_name=NATIVE_KERNEL_NAME, transport="ipc", ip=str(tmp_path / "kernel"))
    km.kernel_cmd = [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"]
    client = nbclient.NotebookClient(nb, km=km, timeout=600, resources={"metadata": {"path": str(tmp_path)}})
    client.execute()  # raises CellExecutionError when a cell fails
    outputs = [o for cell in nb.cells if cell.cell_type == "code" for o in cell.outputs]
    assert not [o for o in outputs if o.output_type == "error"]
    assert any(BOKEH_OUTPUT in o.get("data", {}) for o in outputs), "no bokeh output"


def test_main_job(tmp_path):
    out = tmp_path / "charts"
    run = subprocess.run(
        [sys.executable, str(EXAMPLES / "main.py"), "--out", str(out)],
        capture_output=True,
        text=True,
        timeout=600,
        cwd=tmp_path,
    )
    assert run.returncode == 0, run.stderr[-3000:]
    assert "charts written to {}".format(out) in run.stdout
    pages = sorted(p.name for p in out.glob("*.html"))
    assert pages and all(p.stat().st_size > 10_000 for p in out.glob("*.html")), pages
    assert run.stdout.count("total return") == 4
