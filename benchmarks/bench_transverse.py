"""Cross-sectional kernels against the pandas/numpy expression of the same statistic
(slow.transverse, the references the tests check against).

Run: python benchmarks/bench_transverse.py [--rows 2500] [--cols 4000] [--repeat 3]
Prints, per kernel, the median of a few runs of each side on the same table and the
ratio pandas / tavrik (above 1: the kernel is faster).  The slow references
(quantile's per-date qcut, regression's per-date pinv) are timed once.
"""

import numpy as np
import pandas as pd
from harness import RatioTable, arguments, median_time

import slow.transverse as S
import tavrik.transverse as T


class Client:
    def __init__(self, answer):
        self.answer = answer

    def get_instrument_industry(self, ids, source=None, date=None):
        return self.answer


def main(rows=2500, cols=4000, repeat=3):
    rng = np.random.default_rng(0)
    a = rng.standard_normal((rows, cols))
    a[rng.random(a.shape) < 0.1] = np.nan
    plain = pd.DataFrame(
        a.copy(), index=pd.bdate_range("2012-01-04", periods=rows), columns=["%06d.XSHE" % i for i in range(cols)]
    )
    a[rng.random(a.shape) < 0.002] = np.inf
    a[rng.random(a.shape) < 0.002] = -np.inf
    a[:20] = np.nan  # warm-up rows
    df = pd.DataFrame(a, index=plain.index, columns=plain.columns)
    ind = pd.Series(rng.integers(0, 30, cols).astype(str), index=df.columns)
    answer = pd.DataFrame(
        {"first_industry_name": ind.to_numpy()[::-1]}, index=pd.Index(df.columns[::-1], name="order_book_id")
    )
    T.korvane = Client(answer)
    X1, X2 = (pd.DataFrame(rng.standard_normal((rows, cols)), index=df.index, columns=df.columns) for _ in range(2))

    industries = ind.to_dict()
    cases = [
        ("rank", lambda: T.rank(df, method="average", ascending=True), lambda: S.rank(df), 3),
        (
            "rank first desc",
            lambda: T.rank(df, method="first", ascending=False),
            lambda: S.rank(df, method="first", ascending=False),
            3,
        ),
        ("scale", lambda: T.scale(df), lambda: S.scale(df), 3),
        ("demean", lambda: T.demean(df), lambda: S.demean(df), 3),
        ("zscore", lambda: T.zscore(df), lambda: S.zscore(df), 3),
        ("quantile", lambda: T.quantile(plain), lambda: S.quantile(plain), 1),
        ("top", lambda: T.top(df, 50), lambda: S.top(df, 50), 3),
        ("bottom pct", lambda: T.bottom(df, 10, True), lambda: S.bottom(df, 10, True), 3),
        ("industry_neutralize", lambda: T.industry_neutralize(df), lambda: S.industry_neutralize(df, industries), 3),
        ("fillna", lambda: T.fillna(df), lambda: S.fillna(df, industries), 3),
        ("regression", lambda: T.regression(plain, X1, X2), lambda: S.regression(plain, X1, X2), 1),
    ]
    print("table %d x %d, float64, 10%% NaN%s" % (rows, cols, ", 0.4% +-inf"))
    table = RatioTable("kernel", "tavrik ms", "pandas ms")
    for name, ours, ref, ref_repeat in cases:
        t_ours, got = median_time(ours, repeat)
        t_ref, want = median_time(ref, min(ref_repeat, repeat))
        np.testing.assert_allclose(
            got.to_numpy(dtype=float), want.to_numpy(dtype=float), rtol=1e-7, atol=1e-9, err_msg=name
        )
        table.row(name, t_ours * 1e3, t_ref * 1e3)


if __name__ == "__main__":
    args = arguments(__doc__, rows=2500, cols=4000).parse_args()
    main(args.rows, args.cols, args.repeat)
