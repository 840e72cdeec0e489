"""The harness every benchmark script runs on: its command line, its timing, its ratio
table, peak memory, and the separate processes a benchmark runs peers in.

    args = arguments(__doc__, rows=2500, cols=4000)   # --rows, --cols, --repeat
    seconds, result = median_time(fn, args.repeat)
    seconds, result = median_time(fn, args.repeat, warmup=1)   # after one untimed call
    with Stopwatch() as first: ...                              # one block: first.seconds
    table = RatioTable("kernel", "tavrik ms", "pandas ms")
    table.row(name, ours_seconds * 1e3, reference_seconds * 1e3)  # ratio = reference / ours

Ratios above 1 mean tavrik is faster.  Times are medians of `repeat` runs, so one slow
run (a page fault, another process) does not decide a figure (`best_time` gives the
shortest run, for the figures a script reports as a best).  Slow references that
would take minutes are timed on part of the work and scaled (`budgeted_time`,
`scaled_time`); the scripts print how much was measured.

The harness imports nothing outside the standard library, so that a peer's script
imports it too in the peer's own virtual environment (`peer_python`, `run_json`).

Importing the harness puts the repository root on sys.path, so that a script imports
the slow references the tests check against (`import slow.rolling`) after it.
"""

import argparse
import gc
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.append(ROOT)


def arguments(doc, repeat=3, **sizes):
    """Parses the command line: one integer option per keyword (its default the value),
    and --repeat."""
    parser = argparse.ArgumentParser(description=(doc or "").strip().splitlines()[0] if doc else None)
    for name, default in sizes.items():
        kind = type(default) if default is not None else str
        parser.add_argument("--" + name.replace("_", "-"), type=kind, default=default)
    parser.add_argument("--repeat", type=int, default=repeat, help="runs per measurement (median)")
    return parser


def cache_dir():
    """korvane's cache directory (KORVANE_CACHE_DIR, else ~/.cache/korvane): where the
    generated markets and the peers' virtual environments are kept."""
    return os.environ.get("KORVANE_CACHE_DIR", os.path.join(os.path.expanduser("~"), ".cache", "korvane"))


def market_store(stocks, days):
    """The path of the generated market of `stocks` x `days` trading days from 2014 (korvane's
    sample generator) in korvane's cache directory, built on first use and shared by the
    benchmarks that read a market, and its first and last trading days.  A store written
    before korvane kept whole columns beside the rows is built again, so that the figures
    are those of today's layout."""
    import duckdb

    from korvane import columns, sample

    calendar = sample.trading_calendar("2014-01-01", "2030-12-31")
    start, end = calendar[0], calendar[days - 1]
    path = os.path.join(cache_dir(), "bench-engine-{}x{}.duckdb".format(stocks, days))
    if os.path.isfile(path):
        with duckdb.connect(path, read_only=True) as con:
            current = bool(columns.present(con))
        if not current:
            print("the market store {} predates whole columns: building it again ...".format(path), flush=True)
            os.remove(path)
    if not os.path.isfile(path):
        print("building the market store {} (once) ...".format(path), flush=True)
    return sample.ensure_sample(path, n_stocks=stocks, start=start, end=end), start, end


# ---------------------------------------------------------------------------------------
# Timing
# ---------------------------------------------------------------------------------------


def run_times(fn, repeat=3, warmup=0, setup=None):
    """Wall times of `repeat` calls of fn() (at least one), after `warmup` untimed calls,
    and the last call's result.  With `setup`, every call is fn(setup()), setup's time
    not counted."""
    for _ in range(warmup):
        if setup:
            fn(setup())
        else:
            fn()
    times = []
    out = None
    for _ in range(max(1, repeat)):
        given = (setup(),) if setup else ()
        t0 = time.perf_counter()
        out = fn(*given)
        times.append(time.perf_counter() - t0)
        del given  # setup's answer goes before the next setup runs
    return times, out


def median_time(fn, repeat=3, warmup=0, setup=None):
    """Median wall time of `repeat` calls of fn(), and the last call's result (`warmup`
    and `setup` as for run_times)."""
    times, out = run_times(fn, repeat, warmup, setup)
    return statistics.median(times), out


def best_time(fn, repeat=3, warmup=0, setup=None):
    """Shortest wall time of `repeat` calls of fn(), and the last call's result."""
    times, out = run_times(fn, repeat, warmup, setup)
    return min(times), out


class Stopwatch:
    """Wall time summed over what it times: each `with watch:` block and each
    watch.call(fn, *args), which returns fn's result; blocks and calls may nest.
    `seconds` is the total so far."""

    def __init__(self):
        self.seconds = 0.0
        self._starts = []

    def __enter__(self):
        self._starts.append(time.perf_counter())
        return self

    def __exit__(self, *exc):
        self.seconds += time.perf_counter() - self._starts.pop()

    def call(self, fn, *args, **kwargs):
        t0 = time.perf_counter()
        try:
            return fn(*args, **kwargs)
        finally:
            self.seconds += time.perf_counter() - t0


def budgeted_time(call, count, budget):
    """Seconds for call(0) .. call(count - 1), timing the calls in order until `budget`
    seconds have passed and scaling the time to `count` calls; (seconds, calls timed)."""
    t0 = time.perf_counter()
    k = 0
    while k < count:
        call(k)
        k += 1
        if time.perf_counter() - t0 > budget:
            break
    return (time.perf_counter() - t0) * count / k, k


def scaled_time(call, size, budget, first=50):
    """Seconds for call(size): call(first) is timed first, and call(size) only when the
    first time scaled to `size` is at most four budgets (else that scaled time is the
    answer); (seconds, size timed)."""
    with Stopwatch() as small:
        call(first)
    if small.seconds * size / first <= budget * 4:
        with Stopwatch() as full:
            call(size)
        return full.seconds, size
    return small.seconds * size / first, first


# ---------------------------------------------------------------------------------------
# Peak memory
# ---------------------------------------------------------------------------------------


def _status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def process_memory():
    """(resident bytes now, peak resident bytes since the start or the last reset by
    peak_memory) of this process, from Linux's /proc."""
    return _status("VmRSS"), _status("VmHWM")


def peak_memory(fn):
    """Bytes by which this process's peak resident memory rises above its resident memory
    before fn() (Linux's /proc: the peak is reset first), and fn's result.  Garbage is
    collected before; run it in a fresh process (`run_json`) so that earlier work does not
    leave freed memory the call reuses."""
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = _status("VmRSS")
    out = fn()
    return _status("VmHWM") - base, out


# ---------------------------------------------------------------------------------------
# Separate processes: peers in their own virtual environments
# ---------------------------------------------------------------------------------------


def run_json(command):
    """Runs `command` (a list) in a separate process and returns the JSON value its last
    line of output holds; a failed run raises RuntimeError with the end of its errors."""
    out = subprocess.run(command, capture_output=True, text=True)
    if out.returncode:
        name = os.path.basename(command[1] if len(command) > 1 else command[0])
        raise RuntimeError("{} failed:\n{}".format(name, out.stderr[-3000:]))
    return json.loads(out.stdout.strip().splitlines()[-1])


def _python_versions(version):
    """Interpreters of `version` ("3.12"): pyenv's installed versions, then pythonX.Y on
    the PATH; those that run (a pyenv shim without that version installed does not)."""
    candidates = []
    try:
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True, check=True).stdout.strip()
        versions = os.path.join(root, "versions")
        candidates += [
            os.path.join(versions, v, "bin", "python") for v in sorted(os.listdir(versions)) if v.startswith(version)
        ]
    except (OSError, subprocess.CalledProcessError):
        pass
    candidates.append(shutil.which("python" + version))
    return [
        python
        for python in candidates
        if python
        and os.path.isfile(python)
        and subprocess.run([python, "-c", "import venv"], capture_output=True).returncode == 0
    ]


def peer_python(name, venv, packages, version=None, note=""):
    """The interpreter of the peer `name`'s own virtual environment in the folder `venv`,
    made on first use with `packages` installed: on an interpreter of `version` ("3.12")
    when given, else on this one.  None, with the reason printed (and `note` after a
    missing version), when no such interpreter is found or the environment cannot be
    made; peers never go into the package's environment."""
    python = os.path.join(venv, "bin", "python")
    if os.path.isfile(python):
        return python
    base = sys.executable
    if version:
        found = _python_versions(version)
        if not found:
            note = " ({})".format(note) if note else ""
            print("{}: skipped, no Python {} interpreter found{}".format(name, version, note))
            return None
        base = found[0]
    print("{}: making its virtual environment {} on {} ...".format(name, venv, base), flush=True)
    try:
        subprocess.run([base, "-m", "venv", venv], check=True)
        subprocess.run([python, "-m", "pip", "install", "-q"] + list(packages), check=True)
    except (OSError, subprocess.CalledProcessError) as e:
        shutil.rmtree(venv, ignore_errors=True)
        print("{}: skipped, its environment could not be made ({})".format(name, e))
        return None
    return python


# ---------------------------------------------------------------------------------------
# Tables
# ---------------------------------------------------------------------------------------


class RatioTable:
    """Prints a header, then one row per case: its name, the figures given (`digits`
    decimals; a text stands as it is) and the ratio of the last number to the first
    (reference / ours, `ratio_digits` decimals; NaN with fewer than two numbers)."""

    def __init__(self, name, *figures, name_width=22, width=12, digits=1, ratio_digits=1):
        self.name_width, self.width, self.digits, self.ratio_digits = name_width, width, digits, ratio_digits
        print(f"{name:<{name_width}}" + "".join(f"{f:>{width}}" for f in figures) + f"{'ratio':>9}")

    def row(self, name, *figures, notes=()):
        cells = "".join(
            f"{f:>{self.width}.{self.digits}f}" if isinstance(f, (int, float)) else f"{f:>{self.width}}"
            for f in figures
        )
        numbers = [f for f in figures if isinstance(f, (int, float))]
        ratio = numbers[-1] / numbers[0] if len(numbers) > 1 and numbers[0] else float("nan")
        print(f"{name:<{self.name_width}}{cells}{ratio:>9.{self.ratio_digits}f}" + "".join(f"  {n}" for n in notes))
