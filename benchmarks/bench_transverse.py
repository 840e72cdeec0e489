"""Cross-sectional kernels against the pandas/numpy expression of the same statistic.

Run: python benchmarks/bench_transverse.py [--rows 2500] [--cols 4000] [--repeat 3]
Prints, per kernel, the median of a few runs of each side on the same table and the
ratio pandas / tavrik (above 1: the kernel is faster).  The slow references
(quantile's per-date qcut, regression's per-date pinv) are timed once.
"""

import numpy as np
import pandas as pd
from harness import RatioTable, arguments, median_time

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
    fin = df.where(np.isfinite(df))
    ind = pd.Series(rng.integers(0, 30, cols).astype(str), index=df.columns)
    answer = pd.DataFrame(
        {"first_industry_name": ind.to_numpy()[::-1]}, index=pd.Index(df.columns[::-1], name="order_book_id")
    )
    T.korvane = Client(answer)
    X1, X2 = (pd.DataFrame(rng.standard_normal((rows, cols)), index=df.index, columns=df.columns) for _ in range(2))

    def group_mean():
        return fin.T.groupby(ind).transform("mean").T

    def pinv_residuals():
        y_all, x1, x2 = plain.to_numpy(), X1.to_numpy(), X2.to_numpy()
        out = np.full(y_all.shape, np.nan)
        for i in range(rows):
            mask = np.isfinite(y_all[i]) & np.isfinite(x1[i]) & np.isfinite(x2[i])
            x = np.vstack([x1[i][mask], x2[i][mask], np.ones(mask.sum())]).T
            y = y_all[i][mask]
            coef = np.dot(np.linalg.pinv(np.dot(x.T, x)), np.dot(x.T, y))
            out[i, mask] = y - np.dot(x, coef)
        return pd.DataFrame(out, index=plain.index, columns=plain.columns)

    labels = [1, 2, 3, 4, 5]
    cases = [
        ("rank", lambda: T.rank(df, method="average", ascending=True), lambda: df.rank(axis=1, pct=True), 3),
        (
            "rank first desc",
            lambda: T.rank(df, method="first", ascending=False),
            lambda: df.rank(axis=1, pct=True, method="first", ascending=False),
            3,
        ),
        ("scale", lambda: T.scale(df), lambda: df.divide(fin.abs().sum(axis=1), axis="index") * 1, 3),
        ("demean", lambda: T.demean(df), lambda: df.subtract(fin.mean(axis=1), axis="index"), 3),
        (
            "zscore",
            lambda: T.zscore(df),
            lambda: df.subtract(fin.mean(axis=1), axis="index").divide(fin.std(axis=1), axis="index"),
            3,
        ),
        (
            "quantile",
            lambda: T.quantile(plain),
            lambda: plain.apply(lambda r: pd.qcut(r, 5, labels), axis="columns").astype(float),
            1,
        ),
        (
            "top",
            lambda: T.top(df, 50),
            lambda: (df.rank(axis=1, method="first", ascending=False) <= 50).astype(np.int64),
            3,
        ),
        (
            "bottom pct",
            lambda: T.bottom(df, 10, True),
            lambda: (df.rank(axis=1, method="first", pct=True) <= 0.1).astype(np.int64),
            3,
        ),
        ("industry_neutralize", lambda: T.industry_neutralize(df), lambda: fin - group_mean(), 3),
        ("fillna", lambda: T.fillna(df), lambda: fin.fillna(group_mean()), 3),
        ("regression", lambda: T.regression(plain, X1, X2), pinv_residuals, 1),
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
