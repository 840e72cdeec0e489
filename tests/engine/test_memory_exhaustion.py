"""Helper threads out of memory: their failures reach the caller as MemoryError, or the
caller does the work alone, and the process never ends on its own.

Each case runs in a process of its own, with a time limit, under a small malloc shim
(LD_PRELOAD) that refuses every allocation of the threads other than the main one while it
is armed; the runtime's per-thread storage that a first exception needs is allocated
through the same malloc, so a helper that had not set it up beforehand ends the process.
A case can spare the threads already running before it starts the helpers under test: the
store's database engine keeps threads of its own, and glibc ends the process when one of
them finds no memory for its thread-local storage (which grows when a later module brings
some), however our helpers behave."""

import os
import platform
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(
    sys.platform != "linux" or platform.libc_ver()[0] != "glibc" or not shutil.which("cc") or os.cpu_count() < 2,
    reason="the shim needs glibc and a C compiler, and helper threads a second core",
)

SHIM = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static volatile int armed;
static volatile long spared[256];
static volatile int nspared;

void refuse_helper_allocations(int on) { armed = on; }

/* a thread whose allocations are never refused */
void spare_thread(long tid) {
    if (nspared < 256) spared[nspared++] = tid;
}

static int refused(void) {
    if (!armed) return 0;
    const long tid = syscall(SYS_gettid);
    if (tid == getpid()) return 0;
    for (int i = 0; i < nspared; ++i) {
        if (spared[i] == tid) return 0;
    }
    errno = ENOMEM;
    return 1;
}

void* malloc(size_t n) { return refused() ? NULL : __libc_malloc(n); }
void* calloc(size_t a, size_t b) { return refused() ? NULL : __libc_calloc(a, b); }
void* realloc(void* p, size_t n) { return refused() ? NULL : __libc_realloc(p, n); }
void* memalign(size_t al, size_t n) { return refused() ? NULL : __libc_memalign(al, n); }
void* aligned_alloc(size_t al, size_t n) { return memalign(al, n); }
int posix_memalign(void** out, size_t al, size_t n) {
    void* p = memalign(al, n);
    if (p == NULL) return ENOMEM;
    *out = p;
    return 0;
}
"""

PRELUDE = """
import ctypes
import os
import numpy as np
import pandas as pd
arm = ctypes.CDLL(None).refuse_helper_allocations
spare = ctypes.CDLL(None).spare_thread


def spare_running_threads():
    for tid in os.listdir("/proc/self/task"):
        spare(ctypes.c_long(int(tid)))


def armed(call):
    arm(1)
    try:
        return call()
    except MemoryError:
        return "MemoryError"
    finally:
        arm(0)
"""

CASES = {
    # the pool's helpers started with memory to spare, and fail later
    "a kernel's helpers fail": """
        import tavrik.transverse as T
        table = pd.DataFrame(np.random.default_rng(0).random((400, 3000)))
        T.rank(table)
        print(armed(lambda: T.rank(table)))
    """,
    # no helper can even start: the caller does the work alone
    "a kernel's helpers cannot start": """
        import tavrik.transverse as T
        table = pd.DataFrame(np.random.default_rng(0).random((400, 3000)))
        got = armed(lambda: T.rank(table))
        print("same" if got.equals(T.rank(table)) else got)
    """,
    # another formula on the data the first one loaded (the client answers it from memory)
    "an evaluation": """
        import korvane
        from tavrik import MA, RANK, TS_RANK, Factor
        from tavrik.engine_v2 import execute_factor
        ids = korvane.index_components("000300.XSHG", "2019-01-02")
        execute_factor(RANK(TS_RANK(Factor("close"), 20)) + MA(Factor("volume"), 5), ids, "2019-01-02", "2019-12-31")
        f = RANK(TS_RANK(Factor("close"), 10)) * MA(Factor("volume"), 3)
        expected = execute_factor(f, ids, "2019-01-02", "2019-12-31")
        got = armed(lambda: execute_factor(f, ids, "2019-01-02", "2019-12-31"))
        print(got if isinstance(got, str) else "same" if got.equals(expected) else got)
    """,
    "a factor analysis": """
        import korvane
        from tavrik import Factor
        from tavrik.engine_v2 import execute_factor
        from tavrik.notebook import factor_analysis
        ids = korvane.index_components("000300.XSHG", "2019-01-02")
        table = execute_factor(Factor("close") / Factor("open"), ids, "2019-01-02", "2019-12-31")
        spare_running_threads()  # the store's own threads, before the analysis starts its helpers
        factor_analysis(table, 1)
        print(armed(lambda: factor_analysis(table, 1)))
    """,
}

# What each case may print.  An evaluation is small enough that on a busy machine the
# calling thread can claim every piece of it before a helper wakes: then the caller has
# done the work alone, which is as sound as the helpers' MemoryError reaching it.
EXPECTED = {
    "a kernel's helpers fail": {"MemoryError"},
    "a kernel's helpers cannot start": {"same"},
    "an evaluation": {"MemoryError", "same"},
    "a factor analysis": {"MemoryError"},
}


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    folder = tmp_path_factory.mktemp("shim")
    (folder / "shim.c").write_text(SHIM)
    subprocess.run(
        ["cc", "-shared", "-fPIC", "-O1", "-o", str(folder / "shim.so"), str(folder / "shim.c")],
        check=True,
        timeout=120,
    )
    return str(folder / "shim.so")


@pytest.mark.parametrize("case", list(CASES))
def test_helper_threads_out_of_memory(shim, case):
    env = dict(os.environ, LD_PRELOAD=shim)
    script = PRELUDE + textwrap.dedent(CASES[case])
    proc = subprocess.Popen(
        [sys.executable, "-c", script],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        out, err = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail("no end within 120 s")
    assert proc.returncode == 0, err[-3000:]
    assert out.strip().splitlines()[-1] in EXPECTED[case]
