"""factor_analysis against alphalens-reloaded on one daily factor test.

Run: python benchmarks/bench_analysis.py [--dates 1000] [--stocks 4000] [--repeat 3] [--mode driver|notebook]

A generated market without suspensions, one continuous factor, daily rebalancing (period
1, shift 1), 5 groups.  alphalens-reloaded 0.5.1 runs in its own virtual environment
(benchmarks/.venv-alphalens, created on first use) on the same factor (lagged as the
driver lags it) and prices, computing the daily IC, per-date quantile mean returns and
quantile turnover with periods=(1,), filter_zscore=None, max_loss=1.0, demeaned=False.

--mode driver (the default) times the driver alone against an in-memory stand-in data
source, with no winsorisation, normalisation or neutralisation and ST and new stocks
included: the figure is the driver's own cost.

--mode notebook times what a researcher runs: `tavrik.notebook.factor_analysis` on a
korvane store that `python -m korvane.importer` builds (once, in korvane's cache directory)
from Parquet files of the same market, with industries (some changing inside the range),
ST spells and the benchmark index 000300.XSHG (the mean close), and a factor table passed
in, so no factor evaluation is timed.  Three runs: the alphalens-matching arguments
(winzorization="none", normalization=False, include_st and include_new kept), every
argument at its default (MAD winsorisation and normalisation; the notebook's defaults keep
ST and new stocks), and the defaults with the ST and new-listing filters on
(include_st=False, include_new=False).  Each line splits the best run into the client
(time inside korvane's calls), the driver (tavrik.analysis.factor_analysis less its
client calls) and the notebook entry's own steps; no chart is drawn.  The first run on
the freshly opened store (which builds korvane's per-store tables) is shown apart.

In both modes, first both answers are checked to agree to 1e-12 on what they share (daily
IC; per-date quantile means, which our cumulative quantile returns unroll to; turnover),
then each side is timed `repeat` times in this run (alphalens' repeats in one process of
its own environment): the table gives the medians and their ratio, the lines under it the
best runs and their phases.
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
from harness import RatioTable, arguments

import tavrik.analysis.assay as assay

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


def peer_run(dates, ids, close, factor, n_dates, repeat, tmp):
    """alphalens-reloaded on the market in its own environment: (its answers of one run, the
    seconds of `repeat` runs)."""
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
    peer = dict(np.load(answer, allow_pickle=True))
    subprocess.run([str(peer_python()), script, data, answer, str(max(1, repeat))], check=True)
    return peer, [float(t) for t in np.load(answer)["elapsed"]]


def check_agreement(res, peer, n_dates):
    """Stops the run when our result and alphalens' differ by more than 1e-12 on what they
    share."""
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
        check_agreement(ours(), peer_run(dates, ids, close, factor, n_dates, 1, tmp)[0], n_dates)
        times, phases = [], []
        for _ in range(max(1, repeat)):
            assay._driver_profile = []
            t0 = time.perf_counter()
            ours()
            times.append(time.perf_counter() - t0)
            phases.append(assay._driver_profile)
        assay._driver_profile = None
        _, peer_times = peer_run(dates, ids, close, factor, n_dates, repeat, tmp)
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
    print(
        f"  alphalens-reloaded     : {min(peer_times):8.3f} s (best of {len(peer_times)}; IC, quantile means, turnover)"
    )
    print(
        f"  ratio alphalens / tavrik: {min(peer_times) / best:6.1f}x (best), "
        f"{statistics.median(peer_times) / statistics.median(times):6.1f}x (median)"
    )


# ---- the notebook entry on a korvane store --------------------------------------------

BENCHMARK = "000300.XSHG"
N_INDUSTRIES = 30


def store_tables(dates, ids, close, seed=1):
    """The market as korvane's table files: every stock listed in 2010 and trading every
    day; 30 industries in the citics_2019 source, about 2% of the stocks moving to another
    one inside the range; ST spells for about 3%; and the benchmark index priced at the mean
    close."""
    rng = np.random.default_rng(seed)
    n_days, n = close.shape
    instruments = pd.DataFrame(
        {
            "order_book_id": ids + [BENCHMARK],
            "symbol": ids + ["benchmark"],
            "type": ["CS"] * n + ["INDX"],
            "exchange": [i.split(".")[1] for i in ids] + ["XSHG"],
            "listed_date": ["2010-01-04"] * (n + 1),
            "de_listed_date": [""] * (n + 1),
        }
    )
    bench = close.mean(axis=1)
    volume = rng.integers(1_000, 1_000_000, size=(n_days, n)).astype(float)
    prices = pd.DataFrame(
        {
            "order_book_id": np.repeat(np.array(ids + [BENCHMARK], dtype=object), n_days),
            "date": np.tile(dates.values, n + 1),
            "close": np.concatenate([close.T.ravel(), bench]),
            "volume": np.concatenate([volume.T.ravel(), np.full(n_days, 1e9)]),
        }
    )
    first = [i % N_INDUSTRIES for i in range(n)]
    movers = rng.choice(n, size=max(1, n // 50), replace=False)
    moved_on = dates[rng.integers(1, n_days - 1, size=len(movers))]
    starts, ends, codes, oids = [], [], [], []
    for i in range(n):
        starts.append(pd.Timestamp("2010-01-04"))
        ends.append(pd.NaT)
        codes.append(first[i])
        oids.append(ids[i])
    for i, day in zip(movers, moved_on):
        ends[i] = day
        starts.append(day)
        ends.append(pd.NaT)
        codes.append((first[i] + 7) % N_INDUSTRIES)
        oids.append(ids[i])
    industries = pd.DataFrame(
        {
            "source": "citics_2019",
            "order_book_id": oids,
            "first_industry_code": [f"C{c:02d}" for c in codes],
            "first_industry_name": [f"ind{c:02d}" for c in codes],
            "start_date": starts,
            "end_date": ends,
        }
    )
    st = rng.choice(n, size=max(1, 3 * n // 100), replace=False)
    lo = rng.integers(0, n_days - 1, size=len(st))
    hi = np.minimum(lo + rng.integers(20, 250, size=len(st)), n_days - 1)
    st_periods = pd.DataFrame({"order_book_id": [ids[i] for i in st], "start_date": dates[lo], "end_date": dates[hi]})
    calendar = pd.DataFrame({"date": dates})
    return {
        "calendar": calendar,
        "instruments": instruments,
        "prices": prices,
        "industries": industries,
        "st_periods": st_periods,
    }


def korvane_store(dates, ids, close, n_dates, n_stocks):
    """The store of the market, built once by `python -m korvane.importer` from Parquet files
    in korvane's cache directory."""
    cache = os.environ.get("KORVANE_CACHE_DIR", os.path.join(os.path.expanduser("~"), ".cache", "korvane"))
    os.makedirs(cache, exist_ok=True)
    path = os.path.join(cache, f"bench-analysis-{n_stocks}x{n_dates}.duckdb")
    if os.path.isfile(path):
        return path
    print(f"building the market store {path} with the importer (once) ...", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, frame in store_tables(dates, ids, close).items():
            frame.to_parquet(os.path.join(tmp, name + ".parquet"), index=False)
        subprocess.run([sys.executable, "-m", "korvane.importer", tmp, path], check=True, stdout=subprocess.DEVNULL)
    return path


class Timed:
    """A korvane callable whose calls add their seconds to a clock.  Passed back into
    korvane (the client's own roads check which function the caller would have asked),
    it stands for the callable itself."""

    def __init__(self, clock, func):
        self.clock, self.__wrapped__ = clock, func

    def __call__(self, *args, **kwargs):
        args = [a.__wrapped__ if isinstance(a, Timed) else a for a in args]
        t0 = time.perf_counter()
        try:
            return self.__wrapped__(*args, **kwargs)
        finally:
            self.clock.seconds += time.perf_counter() - t0


class ClientClock:
    """Seconds spent inside korvane's calls: stands in for the `korvane` module (and its
    `ensure_date_int`) in the modules that ask it, timing each call."""

    def __init__(self, korvane):
        self.seconds = 0.0
        self._korvane = korvane

    def timed(self, func):
        return Timed(self, func)

    def __getattr__(self, name):
        value = getattr(self._korvane, name)
        if name == "client":
            clock = self

            class Remote:
                def __init__(self):
                    self.execute = clock.timed(value.get_client().execute)

            return types.SimpleNamespace(get_client=Remote)
        return self.timed(value) if callable(value) and not isinstance(value, type) else value


def notebook_main(n_dates=1000, n_stocks=4000, repeat=3):
    import korvane
    import tavrik.analysis
    import tavrik.analysis.almanac as almanac
    from tavrik.notebook import factor_analysis

    dates, ids, close, factor = market(n_dates, n_stocks)
    path = korvane_store(dates, ids, close, n_dates, n_stocks)
    korvane.init(path)
    table = pd.DataFrame(factor, index=dates[: n_dates + 1], columns=ids)
    runs = {
        "alphalens-matching": dict(winzorization="none", normalization=False, include_st=True, include_new=True),
        "defaults": {},
        "defaults, ST/new filters": dict(include_st=False, include_new=False),
    }

    clock = ClientClock(korvane)
    driver_seconds = [0.0]
    driver = assay.factor_analysis

    def timed_driver(*args, **kwargs):
        t0 = time.perf_counter()
        client0 = clock.seconds
        try:
            return driver(*args, **kwargs)
        finally:
            driver_seconds[0] += time.perf_counter() - t0 - (clock.seconds - client0)

    def run(kwargs):
        """(seconds, client, driver, entry, the driver's phases, result) of one notebook call."""
        clock.seconds, driver_seconds[0] = 0.0, 0.0
        assay._driver_profile = []
        t0 = time.perf_counter()
        res = factor_analysis(table, period=1, benchmark=BENCHMARK, **kwargs)
        total = time.perf_counter() - t0
        phases, assay._driver_profile = assay._driver_profile, None
        return total, clock.seconds, driver_seconds[0], total - clock.seconds - driver_seconds[0], phases, res

    load = os.getloadavg()[0]
    saved = (almanac.korvane, almanac.ensure_date_int, assay.korvane)
    almanac.korvane, assay.korvane = clock, clock
    almanac.ensure_date_int = clock.timed(almanac.ensure_date_int)
    tavrik.analysis.factor_analysis = timed_driver
    try:
        cold = run(runs["alphalens-matching"])
        with tempfile.TemporaryDirectory() as tmp:
            check_agreement(cold[-1], peer_run(dates, ids, close, factor, n_dates, 1, tmp)[0], n_dates)
            measured = {}
            for name, kwargs in runs.items():
                measured[name] = [run(kwargs)[:5] for _ in range(max(1, repeat))]
            _, peer_times = peer_run(dates, ids, close, factor, n_dates, repeat, tmp)
    finally:
        almanac.korvane, almanac.ensure_date_int, assay.korvane = saved
        del tavrik.analysis.factor_analysis

    print(
        f"{n_dates} dates x {n_stocks} stocks, daily, through tavrik.notebook.factor_analysis on "
        f"a korvane store; {repeat} runs each; machine load (1-minute average) {load:.1f} at the start, "
        f"{os.getloadavg()[0]:.1f} at the end"
    )
    table = RatioTable("notebook run", "tavrik ms", "alphalens ms", name_width=28, width=14)
    for name, times in measured.items():
        table.row(name, statistics.median(t[0] for t in times) * 1e3, statistics.median(peer_times) * 1e3)
    print(
        f"  alphalens-reloaded           : {min(peer_times):7.3f} s best, "
        f"{statistics.median(peer_times):7.3f} s median (IC, quantile means, turnover)"
    )
    for name, times in measured.items():
        total, client, drv, entry, phases = min(times, key=lambda t: t[0])
        print(
            f"  {name:<28} : {total:7.3f} s best (client {client:.3f} s = {client / total:.0%}, "
            f"driver {drv:.3f} s, entry {entry:.3f} s); 1/{min(peer_times) / total:.1f} of alphalens' best"
        )
        print(f"  {'':<28}   driver phases: " + ", ".join(f"{p} {t:.3f}" for p, t in phases))
    total, client, drv, entry, _, _ = cold
    print(
        f"  first run on the opened store: {total:7.3f} s (client {client:.3f} s, driver {drv:.3f} s, "
        f"entry {entry:.3f} s; alphalens-matching)"
    )


if __name__ == "__main__":
    parser = arguments(__doc__, dates=1000, stocks=4000)
    parser.add_argument("--mode", choices=("driver", "notebook"), default="driver")
    args = parser.parse_args()
    (notebook_main if args.mode == "notebook" else main)(args.dates, args.stocks, args.repeat)
