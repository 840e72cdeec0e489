"""factor_analysis against alphalens-reloaded on one daily factor test.

Run: python benchmarks/bench_analysis.py [--dates 1000] [--stocks 4000] [--repeat 3]

A generated market without suspensions, one continuous factor, daily rebalancing (period
1, shift 1), no winsorisation, normalisation or neutralisation, ST and new stocks
included, 5 groups.  alphalens-reloaded 0.5.1 runs in its own virtual environment
(benchmarks/.venv-alphalens, created on first use) on the same factor (lagged as the
driver lags it) and prices, computing the daily IC, per-date quantile mean returns and
quantile turnover with periods=(1,), filter_zscore=None, max_loss=1.0, demeaned=False.

First both answers are checked to agree to 1e-12 on what they share (daily IC; per-date
quantile means, which our cumulative quantile returns unroll to; turnover), then each side
is timed `repeat` times in this run (alphalens' repeats in one process of its own
environment): the table gives the medians and their ratio, the lines under it the best
runs and the driver's phases in its best run.  The data source is an in-memory stand-in,
so the figure is the driver's own cost.
"""

import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
import types

import numpy as np
import pandas as pd

import tavrik.analysis.assay as assay
from harness import RatioTable, arguments

HERE = pathlib.Path(__file__).resolve().parent
PEER_VENV = HERE / ".venv-alphalens"
PEER_PACKAGES = ["alphalens-reloaded==0.5.1", "pandas<3", "numpy<2.3"]

PEER_SCRIPT = textwrap.dedent("""
    import sys, time, warnings
    import numpy as np, pandas as pd
    import alphalens.performance as perf
    from alphalens.utils import get_clean_factor_and_forward_returns
    warnings.simplefilter("ignore")
    d = np.load(sys.argv[1], allow_pickle=True)
    dates = pd.DatetimeIndex(d["dates"])
    ids = list(d["ids"])
    prices = pd.DataFrame(d["close"], index=dates, columns=ids)
    fdates = pd.DatetimeIndex(d["factor_dates"])
    factor = pd.DataFrame(d["factor"], index=fdates, columns=ids).stack()
    factor.index.names = ["date", "asset"]
    elapsed = []
    for _ in range(int(sys.argv[3])):
        t0 = time.perf_counter()
        fd = get_clean_factor_and_forward_returns(factor, prices, quantiles=5, periods=(1,),
                                                  filter_zscore=None, max_loss=1.0)
        ic = perf.factor_information_coefficient(fd)
        qm, _ = perf.mean_return_by_quantile(fd, by_date=True, demeaned=False)
        turn = {q: perf.quantile_turnover(fd["factor_quantile"], q, period=1) for q in range(1, 6)}
        elapsed.append(time.perf_counter() - t0)
    qm = qm.iloc[:, 0].unstack(level=0)  # dates x quantile
    tv = pd.DataFrame(turn)
    np.savez(sys.argv[2], elapsed=np.array(elapsed), ic_dates=ic.index.values, ic=ic.iloc[:, 0].values,
             qm_dates=qm.index.values, qm=qm.values, tv_dates=tv.index.values, tv=tv.values)
""")


def peer_python():
    py = PEER_VENV / "bin" / "python"
    if not py.exists():
        subprocess.run([sys.executable, "-m", "venv", str(PEER_VENV)], check=True)
        subprocess.run([str(py), "-m", "pip", "install", "-q", *PEER_PACKAGES], check=True)
    return py


def market(n_dates, n_stocks, seed=0):
    rng = np.random.default_rng(seed)
    dates = pd.bdate_range("2016-01-04", periods=n_dates + 2)
    ids = [f"{i:06d}.XSHE" for i in range(n_stocks)]
    close = 10.0 * np.exp(np.cumsum(rng.normal(0.0, 0.02, size=(len(dates), n_stocks)), axis=0))
    factor = rng.normal(size=(n_dates + 1, n_stocks))
    return dates, ids, close, factor


class Source:
    """In-memory data source: no suspensions, fixed industries."""

    def __init__(self, dates, ids, close):
        self.dates = dates
        self.close = pd.DataFrame(close, index=dates, columns=ids)
        n = len(ids)
        self.industry = pd.Series(
            np.array([f"ind{i % 30:02d}" for i in range(n)], dtype=object), index=pd.Index(ids, dtype=object)
        )

    def get_trading_dates(self, start, end):
        d = self.dates
        return d[(d >= pd.Timestamp(start)) & (d <= pd.Timestamp(end))]

    def get_close_price(self, ids, start, end):
        c = self.close.loc[:end]
        if ids == ["bench"]:
            return pd.DataFrame({"bench": c.mean(axis=1)})
        return c[ids]

    def is_suspended(self, ids, date):
        return np.zeros(len(ids), dtype=bool)

    def get_industry_tag(self, ids, date):
        return self.industry


def main(n_dates=1000, n_stocks=4000, repeat=3):
    dates, ids, close, factor = market(n_dates, n_stocks)
    table = pd.DataFrame(factor, index=dates[: n_dates + 1], columns=ids)
    instruments = pd.DataFrame({"order_book_id": ids, "listed_date": "2010-01-04", "de_listed_date": "0000-00-00"})
    assay.korvane = types.SimpleNamespace(
        get_previous_trading_date=lambda today: dates[-1], all_instruments=lambda kind: instruments.copy()
    )
    source = Source(dates, ids, close)

    def ours():
        # the table holds no infinities, so the run leaves it as it is
        return assay.factor_analysis(
            table,
            source,
            1,
            shift=1,
            winzorization="none",
            normalization=False,
            neutralization="none",
            include_st=True,
            include_new=True,
            quantile=5,
            benchmark="bench",
        )

    with tempfile.TemporaryDirectory() as tmp:
        data, answer = os.path.join(tmp, "in.npz"), os.path.join(tmp, "out.npz")
        script = os.path.join(tmp, "peer.py")
        pathlib.Path(script).write_text(PEER_SCRIPT)
        # alphalens gets the factor as the driver lags it: row k on date k + 1
        np.savez(
            data,
            dates=dates.values,
            ids=np.array(ids, dtype=object),
            close=close,
            factor_dates=dates[1 : n_dates + 1].values,
            factor=factor[:n_dates],
        )
        subprocess.run([str(peer_python()), script, data, answer, "1"], check=True)
        peer = np.load(answer, allow_pickle=True)

        res = ours()
        # daily IC
        peer_ic = pd.Series(peer["ic"], index=pd.DatetimeIndex(peer["ic_dates"]))
        common = res.ic.index.intersection(peer_ic.index)
        assert len(common) >= n_dates - 1, (len(common), n_dates)
        d_ic = np.max(np.abs(res.ic[common].to_numpy(float) - peer_ic[common].to_numpy()))
        # per-date quantile means: unroll the cumulative returns (column j holds date j-1)
        cum = res.quantile_factor_returns.sort_index().to_numpy() + 1.0
        means = (cum[:, 1:] / cum[:, :-1] - 1.0).T  # dates[:-1] x groups
        ours_qm = pd.DataFrame(means, index=res.quantile_factor_returns.columns[:-1])
        peer_qm = pd.DataFrame(peer["qm"], index=pd.DatetimeIndex(peer["qm_dates"]))
        common = ours_qm.index.intersection(peer_qm.index)
        d_qm = np.max(np.abs(ours_qm.loc[common].to_numpy() - peer_qm.loc[common].to_numpy()))
        # turnover
        peer_tv = pd.DataFrame(peer["tv"], index=pd.DatetimeIndex(peer["tv_dates"])).dropna()
        ours_tv = res.quantile_turnover.sort_index().T
        common = ours_tv.index.intersection(peer_tv.index)
        d_tv = np.max(np.abs(ours_tv.loc[common].to_numpy() - peer_tv.loc[common].to_numpy()))
        print(f"agreement (max abs difference): IC {d_ic:.2e}, quantile means {d_qm:.2e}, turnover {d_tv:.2e}")
        if max(d_ic, d_qm, d_tv) > 1e-12:
            raise SystemExit("the two answers differ by more than 1e-12")

        times, phases = [], []
        for _ in range(max(1, repeat)):
            assay._driver_profile = []
            t0 = time.perf_counter()
            ours()
            times.append(time.perf_counter() - t0)
            phases.append(assay._driver_profile)
        assay._driver_profile = None
        subprocess.run([str(peer_python()), script, data, answer, str(max(1, repeat))], check=True)
        peer_times = [float(t) for t in np.load(answer)["elapsed"]]
    best = min(times)
    print(f"{n_dates} dates x {n_stocks} stocks, {len(times)} runs each")
    table = RatioTable("factor analysis", "tavrik ms", "alphalens ms", width=14)
    table.row("median", statistics.median(times) * 1e3, statistics.median(peer_times) * 1e3)
    table.row("best", best * 1e3, min(peer_times) * 1e3)
    print(
        f"  tavrik factor_analysis : {best:8.3f} s (best of {len(times)}; "
        + ", ".join(f"{p} {t:.3f}" for p, t in phases[times.index(best)])
        + ")"
    )
    print(f"  alphalens-reloaded     : {min(peer_times):8.3f} s (best of {len(peer_times)}; IC, quantile means, turnover)")
    print(f"  ratio alphalens / tavrik: {min(peer_times) / best:6.1f}x (best), "
          f"{statistics.median(peer_times) / statistics.median(times):6.1f}x (median)")


if __name__ == "__main__":
    args = arguments(__doc__, dates=1000, stocks=4000).parse_args()
    main(args.dates, args.stocks, args.repeat)
