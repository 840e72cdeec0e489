#!/usr/bin/env bash
# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   scripts/sanitize.sh [pytest arguments]        (default: the whole suite)
#
# Builds the package with TAVRIK_SANITIZE=ON into a virtual environment of its own,
# .venv-sanitize, through a build directory of its own, build/sanitize (a second run
# rebuilds only what changed).  The build keeps the usual optimisation and adds debug
# information (RelWithDebInfo, which also leaves the modules unstripped), so that reports
# name file and line.  It does without the precompiled headers and the unity builds, so
# every file is also compiled with only the headers it includes itself.  Python itself is
# not instrumented, so the ASan runtime is preloaded into it.
#
# Instrumented code takes several times the stack per call, so the tests run with a larger
# stack: with the usual 8 MB, the guard that turns a nearly full C stack into RecursionError
# (src/common/recursion.h) trips before a formula 3000 operators deep is evaluated, which
# the tests require.
#
# Reports go to build/sanitize-reports/, one file per process that found something.  ASan
# stops the process at its first error (the test run ends there); UBSan reports and goes
# on, so one run lists every finding.  The script ends with a summary of the reports and
# fails when there is one, or when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
venv=$root/.venv-sanitize
reports=$root/build/sanitize-reports

if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv"
fi
# The build requirements are installed into the environment (no isolated build), so that
# the build directory stays valid from one run to the next.
"$venv/bin/pip" install -q scikit-build-core "pybind11>=3.0"
"$venv/bin/pip" install -q --no-build-isolation ".[test]" -Cbuild-dir=build/sanitize \
    -Ccmake.build-type=RelWithDebInfo -Ccmake.define.TAVRIK_SANITIZE=ON \
    -Ccmake.define.CMAKE_DISABLE_PRECOMPILE_HEADERS=ON -Ccmake.define.TAVRIK_UNITY_BUILD=OFF

# The ASan runtime comes first; libstdc++ is loaded with it, because Python does not link it
# and ASan finds the C++ functions it intercepts (__cxa_throw) only in libraries loaded at
# start-up.
preload=""
for library in libasan.so libstdc++.so.6; do
    path=$("${CXX:-g++}" -print-file-name="$library")
    if [ ! -e "$path" ]; then
        echo "sanitize.sh: no $library next to ${CXX:-g++}" >&2
        exit 1
    fi
    preload="$preload${preload:+ }$path"
done

rm -rf "$reports"
mkdir -p "$reports"

# Chromium (the chart tests' browser) does not start with the ASan runtime preloaded: it and
# its driver are started through wrappers that drop it.
wrappers=$(mktemp -d)
trap 'rm -rf "$wrappers"' EXIT
for program in chromium chromedriver; do
    real=$(command -v "$program" || true)
    if [ -z "$real" ] && [ "$program" = chromedriver ] && [ -x /usr/lib/chromium/chromedriver ]; then
        real=/usr/lib/chromium/chromedriver
    fi
    if [ -n "$real" ]; then
        printf '#!/bin/sh\nunset LD_PRELOAD\nexec %s "$@"\n' "$real" >"$wrappers/$program"
        chmod +x "$wrappers/$program"
    fi
done

ulimit -s 65536 2>/dev/null || echo "sanitize.sh: could not raise the stack limit to 64 MB" >&2

status=0
# detect_leaks=0: CPython keeps much of what it allocates until exit, which LeakSanitizer
# would report as leaks.  allocator_may_return_null=1: an impossible allocation fails as it
# does without ASan (numpy raises MemoryError) instead of ending the process.
# PYTHONMALLOC=malloc: Python objects come from malloc too, so ASan sees accesses past them.
env PATH="$wrappers:$PATH" \
    LD_PRELOAD="$preload" \
    PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=0:log_path=$reports/ubsan" \
    "$venv/bin/python" -m pytest -q "$@" || status=$?

echo
if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports in $reports:"
    # one line per distinct finding: UBSan's "file:line:col: runtime error: ..." and ASan's
    # error line with the first frame in our sources
    grep -h "runtime error" "$reports"/* | sort | uniq -c || true
    for report in "$reports"/asan.*; do
        [ -e "$report" ] || continue
        grep -m1 -E "^(==[0-9]+==)?(ERROR: )?AddressSanitizer" "$report" || true
        grep -m1 -E "/src/(core|common|compiled|tavrik)/" "$report" || true
    done
    [ "$status" -ne 0 ] || status=1
else
    echo "no sanitizer reports"
fi
exit "$status"
