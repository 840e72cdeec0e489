"""Rolling kernels of tavrik.rolling against the numpy window-matrix formulas and
pandas' rolling equivalents, measured in the same run.

Each kernel runs on 4000 series of 2500 days (windows 5, 20, 250), one call per
series as the engine makes them.  The numpy formulas (slow.rolling, the references
the tests check against: one whole-array chain per series over the window matrix)
and the pandas equivalents (one call over a 2500 x k table) are timed on as many
series as fit in a time budget and scaled to 4000 series; the output says how many
were measured.  Each kernel is checked against its reference on the first series
before the timing.  Ratios above 1 mean tavrik is faster.

    python benchmarks/bench_rolling.py [--series 4000] [--days 2500] [--budget 1.0]
"""

import warnings

import numpy as np
import pandas as pd
from harness import Stopwatch, arguments, budgeted_time, scaled_time

import slow.rolling
from slow.rolling import PAIR, SINGLE
from tavrik import rolling as R

warnings.filterwarnings("ignore")
np.seterr(all="ignore")


# pandas' rolling equivalents over a (days x series) table.
def pd_apply(fn):
    return lambda df, w: df.rolling(w).apply(fn, raw=True)


PANDAS = {
    "count": lambda df, w: df.astype(bool).rolling(w).sum(),
    "ts_rank": lambda df, w: (df.rolling(w).rank(method="max") - 1) / w,
    "product": pd_apply(np.prod),
    "zscore": lambda df, w: (df - df.rolling(w).mean()) / df.rolling(w).std(ddof=0),
    "avedev": pd_apply(lambda v: np.abs(v - v.mean()).mean()),
    "ts_argmax": pd_apply(np.argmax),
    "ts_argmin": pd_apply(np.argmin),
    "skew": lambda df, w: df.rolling(w).skew(),
    "kurt": lambda df, w: df.rolling(w).kurt(),
    "covariance": lambda df, df2, w: df.rolling(w).cov(df2, ddof=0),
    "correlation": lambda df, df2, w: df.rolling(w).corr(df2),
    "regression": lambda df, df2, w: df.rolling(w).cov(df2) / df.rolling(w).var(),
}


def agree(got, want, name, w):
    """The kernel and its reference on the first series, before the timing."""
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9, err_msg=f"{name} window {w}")


def main():
    ap = arguments(__doc__, series=4000, days=2500)
    ap.add_argument("--budget", type=float, default=1.0, help="seconds per slow reference measurement")
    ap.add_argument("--windows", default="5,20,250")
    args = ap.parse_args()
    n, d = args.series, args.days
    rng = np.random.default_rng(0)
    X = rng.standard_normal((n, d))
    Y = 0.3 * X + rng.standard_normal((n, d))
    P = 1 + 0.01 * X  # products stay representable over 250 days
    Bool = X > 0
    inputs = {"count": Bool, "product": P}
    print(f"{n} series x {d} days; numpy / pandas timed on the measured count of series and scaled to {n}")
    print(
        f"{'kernel':12} {'w':>4} {'tavrik s':>9} {'numpy s':>9} {'(meas)':>7} {'np/tav':>8} {'pandas s':>9} {'(meas)':>7} {'pd/tav':>8}"
    )
    for w in [int(v) for v in args.windows.split(",")]:
        for name in SINGLE + PAIR:
            kern, ref = getattr(R, name), getattr(slow.rolling, name)
            if name in PAIR:
                rows_x, rows_y = X, Y
                agree(kern(w, rows_x[0], rows_y[0]), ref(w, rows_x[0], rows_y[0]), name, w)
                with Stopwatch() as tav:
                    for i in range(n):
                        kern(w, rows_x[i], rows_y[i])
                t_np, k_np = budgeted_time(lambda i: ref(w, rows_x[i], rows_y[i]), n, args.budget)
                t_pd, k_pd = scaled_time(
                    lambda k: PANDAS[name](pd.DataFrame(rows_x[:k].T), pd.DataFrame(rows_y[:k].T), w), n, args.budget
                )
            else:
                rows = inputs.get(name, X)
                agree(kern(rows[0], w), ref(rows[0], w), name, w)
                with Stopwatch() as tav:
                    for i in range(n):
                        kern(rows[i], w)
                t_np, k_np = budgeted_time(lambda i: ref(rows[i], w), n, args.budget)
                t_pd, k_pd = scaled_time(lambda k: PANDAS[name](pd.DataFrame(rows[:k].T), w), n, args.budget)
            t_tav = tav.seconds
            print(
                f"{name:12} {w:>4} {t_tav:9.3f} {t_np:9.2f} {k_np:>7} {t_np / t_tav:8.1f} "
                f"{t_pd:9.2f} {k_pd:>7} {t_pd / t_tav:8.1f}",
                flush=True,
            )


if __name__ == "__main__":
    main()
