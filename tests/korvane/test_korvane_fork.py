"""The client in forked children: a child queries, switches stores and exits
cleanly whatever its parent did before the fork.  Each case runs in a
process of its own with a time limit, so a crash or a hang fails the case."""

import json
import os
import signal
import subprocess
import sys

import pytest

import korvane

PYTHON_PATH = os.path.dirname(os.path.dirname(korvane.__file__))
TESTS_PATH = os.path.dirname(__file__)

_PRELUDE = r"""
import json, multiprocessing, os, sys, threading
import korvane, korvane.memo
from korvane_fixtures import A, tiny_tables

folder = sys.argv[1]
paths = []
for k in range(3):
    tables = tiny_tables()
    tables["prices"] = tables["prices"].assign(close=float(k))
    paths.append(korvane.build_store(os.path.join(folder, "s{}.duckdb".format(k)), overwrite=True, **tables))
korvane.init(paths[0])
fork = multiprocessing.get_context("fork")


def answer():
    return int(korvane.get_price(A, "2018-01-02", "2018-01-02", fields="close", adjust_type="none").iloc[0])


def in_child(func, *args):
    # func's answer from a forked child, which exits through the interpreter's own end
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        with os.fdopen(write, "w") as out:
            json.dump(func(*args), out)
        sys.exit(0)
    os.close(write)
    with os.fdopen(read) as got:
        text = got.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
    return json.loads(text)


def switching():
    seen = [answer()]
    korvane.init(paths[1])
    seen.append(answer())
    with korvane.use_store(paths[2]):
        seen.append(answer())
    seen.append(answer())
    korvane.init(None)
    korvane.init(paths[0])
    seen.append(answer())
    return seen


def job(k):
    with korvane.use_store(paths[k % 3]):
        return answer()
"""

CASES = {
    # the parent evaluated a factor (DuckDB's threads and the engine's pools running)
    "after an evaluation": r"""
from tavrik import Factor
from tavrik.engine_v2 import execute_factor
execute_factor(Factor("close") / Factor("open"), [A], "2018-01-03", "2018-01-12")
print(json.dumps(in_child(switching)))
""",
    "a fork pool whose jobs switch stores": r"""
answer()
with fork.Pool(2) as pool:
    print(json.dumps(pool.map(job, range(6))))
""",
    "a pool started inside a block": r"""
with korvane.use_store(paths[2]), fork.Pool(2) as pool:
    print(json.dumps(pool.map(job, range(3)) + [pool.apply(answer)]))
""",
    "a child that queried exits": r"""
answer()
print(json.dumps(in_child(lambda: [answer(), answer()])))
""",
    # another thread holds the status tables' lock (building them) when the fork is taken
    "a fork while another thread builds the status tables": r"""
building, go_on = threading.Event(), threading.Event()
traded = korvane.memo._traded


def slow(store):
    def build():
        building.set()
        go_on.wait(60)
        return traded(store)
    return store.derived("traded", build)


korvane.memo._traded = slow
busy = threading.Thread(target=korvane.client.get_client().execute, args=("get_suspended_days", [A], 20180102, 20180112))
busy.start()
building.wait(60)
korvane.memo._traded = traded
got = in_child(lambda: [answer(), korvane.client.get_client().execute("get_suspended_days", [A], 20180102, 20180112)])
go_on.set()
busy.join()
print(json.dumps(got))
""",
    "a fork while another thread is inside a block": r"""
entered, leave = threading.Event(), threading.Event()


def inside():
    with korvane.use_store(paths[1]):
        entered.set()
        leave.wait(60)


other = threading.Thread(target=inside)
other.start()
entered.wait(60)
got = in_child(switching)
leave.set()
other.join()
print(json.dumps(got))
""",
}

EXPECTED = {
    "after an evaluation": [0, 1, 2, 1, 0],
    "a fork pool whose jobs switch stores": [0, 1, 2, 0, 1, 2],
    "a pool started inside a block": [0, 1, 2, 2],
    "a child that queried exits": [0, 0],
    "a fork while another thread builds the status tables": [0, {"000001.XSHE": [20180105, 20180110]}],
    # the child keeps the store its forking thread followed (the other thread's block)
    "a fork while another thread is inside a block": [1, 1, 2, 1, 0],
}


def run_limited(args, env, seconds=60):
    """(exit code, stdout, stderr) of a process run in a session of its own;
    the whole session (forked children too) is killed past ``seconds``."""
    proc = subprocess.Popen(
        args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True
    )
    try:
        out, err = proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail("no end within {} s".format(seconds))
    return proc.returncode, out, err


@pytest.mark.parametrize("case", list(CASES))
def test_the_client_in_a_forked_child(tmp_path, case):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_PATH, TESTS_PATH]))
    code, out, err = run_limited([sys.executable, "-c", _PRELUDE + CASES[case], str(tmp_path)], env)
    assert code == 0, err[-3000:]
    assert json.loads(out.strip().splitlines()[-1]) == EXPECTED[case]
