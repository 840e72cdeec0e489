"""Slow, plain numpy/pandas/scipy/statsmodels versions of tavrik's kernels.

Each function states a kernel's definition the obvious way (a window matrix, a pandas
expression, a row-by-row loop), written apart from tavrik's own code.  The tests check
the kernels against them and the benchmarks time the kernels against them, so both
compare with the same reference.  Nothing here imports tavrik.

    rolling     the time-series window kernels (tavrik.rolling)
    transverse  the cross-sectional table kernels (tavrik.transverse)
    func        the series helpers of tavrik.func
    tecnik      the TA-Lib window operators on one instrument's series
    analysis    winsorize, neutralize and the factor-analysis support helpers

The package is not installed: tests/conftest.py and benchmarks/harness.py put the
repository root on sys.path.  Import a submodule by name (`import slow.rolling`).
"""
