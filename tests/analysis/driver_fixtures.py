"""A small market, a recording data source and a plain pandas/scipy run of the analysis
steps, for the driver tests and the benchmark's agreement check."""

import logging
import types
from collections import defaultdict

import numpy as np
import pandas as pd
from scipy import stats

INDUSTRIES = ["银行", "医药", "电子", "Energy"]


class Market:
    """Prices, listing, status and industries of `n` stocks over `days` business days."""

    def __init__(self, n=40, days=70, seed=7, start="2021-01-04"):
        rng = np.random.default_rng(seed)
        self.dates = pd.bdate_range(start, periods=days)
        self.ids = [f"{600000 + 3 * i:06d}.XSHG" if i % 2 else f"{i + 1:06d}.XSHE" for i in range(n)]
        steps = rng.normal(0.0, 0.02, size=(days, n))
        self.close = pd.DataFrame(10.0 * np.exp(np.cumsum(steps, axis=0)), index=self.dates, columns=self.ids)
        listed = ["2015-03-02"] * n
        delisted = ["0000-00-00"] * n
        # one stock listed inside the period, one delisted inside it
        if n > 5:
            listed[3] = (self.dates[10] - pd.Timedelta(days=150)).strftime("%Y-%m-%d")
            delisted[5] = self.dates[40].strftime("%Y-%m-%d")
        self.instruments = pd.DataFrame(
            {
                "order_book_id": self.ids,
                "listed_date": listed,
                "de_listed_date": delisted,
                "symbol": [f"S{i}" for i in range(n)],
            }
        )
        # a stock not yet listed is left out of the listing table
        self.instruments.loc[len(self.instruments)] = ["999999.XSHE", "2999-12-31", "0000-00-00", "X"]
        self.st = pd.DataFrame(False, index=self.dates, columns=self.ids)
        self.suspended = pd.DataFrame(False, index=self.dates, columns=self.ids)
        if n > 13:
            self.st.iloc[20:30, 7] = True
            self.suspended.iloc[15:18, 9] = True
            self.suspended.iloc[:, 11] = rng.random(days) < 0.2
        self.industry = pd.Series([INDUSTRIES[i % len(INDUSTRIES)] for i in range(n)], index=self.ids)
        if n > 13:
            self.industry.iloc[13] = np.nan  # a stock without industry
        self.market_cap = pd.DataFrame(rng.uniform(1e9, 1e11, size=(days, n)), index=self.dates, columns=self.ids)
        self.style = {
            name: pd.DataFrame(rng.normal(size=(days, n)), index=self.dates, columns=self.ids)
            for name in ("size", "beta")
        }
        self.index_members = {
            d: sorted(rng.choice(self.ids, size=n * 3 // 4, replace=False), reverse=True) for d in self.dates
        }

    def factor(self, seed=1, nan_share=0.1):
        rng = np.random.default_rng(seed)
        values = rng.normal(size=self.close.shape)
        values[rng.random(values.shape) < nan_share] = np.nan
        return pd.DataFrame(values, index=self.dates, columns=self.ids)

    def korvane(self, calls=None):
        """A stand-in for the client module: the calls the driver makes itself."""
        last = self.dates[-1]

        def get_previous_trading_date(date):
            if calls is not None:
                calls.append(("get_previous_trading_date", date))
            return last

        def all_instruments(kind):
            if calls is not None:
                calls.append(("all_instruments", kind))
            return self.instruments.copy()

        def get_trading_dates(start, end):
            return [d for d in self.dates if pd.Timestamp(start) <= d <= pd.Timestamp(end)]

        return types.SimpleNamespace(
            get_previous_trading_date=get_previous_trading_date,
            all_instruments=all_instruments,
            get_trading_dates=get_trading_dates,
        )


class Source:
    """The data source: answers from the market, every call recorded."""

    def __init__(self, market, calls=None):
        self.m = market
        self.calls = [] if calls is None else calls

    def _note(self, *call):
        self.calls.append(call)

    def get_trading_dates(self, start, end):
        self._note("get_trading_dates", start, end)
        d = self.m.dates
        return d[(d >= pd.Timestamp(start)) & (d <= pd.Timestamp(end))]

    def get_close_price(self, ids, start, end):
        self._note("get_close_price", list(ids), start, end)
        c = self.m.close
        if start is not None:
            c = c[c.index >= pd.Timestamp(start)]
        c = c[c.index <= pd.Timestamp(end)]
        cols = [i for i in ids if i in c.columns]
        if "bench" in ids:
            return pd.DataFrame({"bench": c.mean(axis=1)}, index=c.index)
        return c[cols]

    def index_components(self, universe, date):
        self._note("index_components", universe, date)
        return self.m.index_members.get(date)

    def is_st_stock(self, ids, date):
        self._note("is_st_stock", list(ids), date)
        return np.array([bool(self.m.st.at[date, i]) for i in ids], dtype=bool)

    def is_suspended(self, ids, date):
        self._note("is_suspended", list(ids), date)
        return np.array([bool(self.m.suspended.at[date, i]) for i in ids], dtype=bool)

    def get_industry_tag(self, ids, date):
        self._note("get_industry_tag", list(ids), date)
        tags = self.m.industry.reindex(ids)
        return tags.iloc[::-1]  # any order: the driver matches by id

    def get_market_cap(self, ids, date):
        self._note("get_market_cap", list(ids), date)
        return self.m.market_cap.loc[date].reindex(ids)

    def get_style_factor(self, ids, date, factors):
        self._note("get_style_factor", list(ids), date, factors)
        names = factors or list(self.m.style)
        return pd.DataFrame({n: self.m.style[n].loc[date].reindex(ids) for n in names})


def reference_run(
    assay,
    table,
    source,
    interval,
    frequency="D",
    universe=None,
    shift=1,
    start_date=None,
    end_date=None,
    rank_ic=True,
    quantile=5,
    ascending=True,
    winzorization="mad",
    normalization=True,
    neutralization="none",
    include_st=False,
    include_new=False,
    benchmark=None,
    today_last=None,
    instruments=None,
):
    """The analysis steps written plainly with pandas and scipy, date by date.

    It uses the module's support helpers (returns loader, calendar rule, winsorize,
    normalize, neutralize, IC summary) and writes out the driver's own steps."""
    ids = list(table.columns)
    table = table.copy()
    finite = table.to_numpy()[np.isfinite(table.to_numpy())]
    table = table.replace(np.inf, finite.max()).replace(-np.inf, finite.min())
    shifted = table.shift(shift).iloc[shift:]
    date_start = shifted.index[0]
    if frequency == "W":
        date_start = date_start.to_period("W").start_time
    elif frequency == "M":
        date_start = date_start.to_period("M").start_time
    ori_index = source.get_trading_dates(date_start, today_last)
    value_index = assay.adjust_index_by_frequency(ori_index, interval, frequency)
    if value_index[0] < shifted.index[0]:
        value_index = value_index[1:]
    pos = value_index.searchsorted(shifted.index[-1], side="right")
    if pos >= len(value_index):
        pos -= 1
    more_index = value_index[: pos + 1]
    value_index = value_index[:pos]
    target = shifted.reindex(value_index)
    end_date = more_index[-1]
    returns = assay.load_returns_v2(ids, start_date, end_date, more_index, data_source=source)
    returns = returns.iloc[:-1]

    corr = stats.spearmanr if rank_ic else stats.pearsonr

    def ic_func(x, y):
        x = np.asarray(x, dtype=float)
        y = np.asarray(y, dtype=float)
        keep = ~np.isnan(x)
        if not keep.any():
            return 0, 0
        r = corr(x[keep], y[keep])
        return float(r[0]), float(r[1])

    method, style = assay._parse_neutralization(neutralization)
    if universe == "all":
        universe = None
    inst = source.m.instruments if instruments is None else instruments
    inst = inst[inst.listed_date != "2999-12-31"].copy()
    inst["listed_date"] = inst["listed_date"].astype("datetime64[ns]")
    inst["de_listed_date_int"] = inst.de_listed_date.apply(lambda s: int(s.replace("-", "")))
    inst["is_living"] = inst.de_listed_date == "0000-00-00"
    inst = inst.set_index("order_book_id", drop=False)
    tags = [f"q{i}" for i in range(quantile)]

    ic, ic_p, decay = {}, {}, defaultdict(list)
    ind_f, ind_r = defaultdict(list), defaultdict(list)
    q_ret, turnover, total = {}, {}, {}
    last_tag = None
    for index, date in enumerate(target.index):
        series = target.iloc[index]
        if series.isna().all():
            continue
        if universe is None:
            cand = inst
        else:
            comps = source.index_components(universe, date)
            if comps is None:
                continue
            cand = inst.reindex(comps)
        di = date.year * 10000 + date.month * 100 + date.day
        cand = cand[(cand.is_living == True) | (cand.de_listed_date_int > di)]  # noqa: E712
        if not include_new:
            cand = cand[(date - cand.listed_date) >= pd.Timedelta(days=180)]
        stocks = list(cand.order_book_id)
        if not include_st:
            stocks = list(np.array(stocks, dtype=object)[~source.is_st_stock(stocks, date)])
        stocks = list(np.array(stocks, dtype=object)[~source.is_suspended(stocks, date)])
        stocks.sort()
        series = series.reindex(stocks)
        if series.notna().sum() <= 1:
            continue
        tag = source.get_industry_tag(stocks, date)
        w = assay.winsorize(series, winzorization)
        nz = assay.normalize(w) if normalization else w
        data = None
        if method in ("style", "industry_style"):
            data = source.get_style_factor(stocks, date, style)
            if data is None and method == "style":
                continue
        elif method in ("market", "industry_market"):
            data = source.get_market_cap(stocks, date)
            if data.isna().all():
                continue
        f_s = assay.neutralize(nz, method, tag, data).reindex(stocks)
        r_s = returns.iloc[index].reindex(f_s.index)
        # portfolio
        dm = f_s - f_s.mean()
        wt = dm / dm.abs().sum()
        if ascending:
            wt = -wt
        wt = wt.dropna()
        rt = returns.loc[date].reindex(wt.index)
        total[date] = ((wt.values * (rt.values + 1)).sum() + 1) / (wt.values.sum() + 1) - 1
        # IC
        ic[date], ic_p[date] = ic_func(f_s, r_s)
        # industries
        key = tag.reindex(stocks)
        for name, grp in f_s.groupby(key, observed=True):
            ind_f[name].extend(grp.values)
            ind_r[name].extend(r_s.reindex(grp.index).values)
        # quantiles
        ranks = f_s.rank(method="first", ascending=ascending)
        qt = pd.qcut(ranks, quantile, tags).dropna()
        qr, comp = {}, {}
        for label, grp in qt.groupby(qt, observed=True):
            qr[label] = r_s.reindex(grp.index).mean()
            comp[label] = set(grp.index)
        q_ret[date] = qr
        if last_tag is not None:
            turnover[date] = {k: len(v - last_tag.get(k, set())) / len(v) for k, v in comp.items()}
        last_tag = comp
        # decay
        window = returns.iloc[index : index + 20]
        dr = ((window + 1).cumprod() - 1).reindex(columns=f_s.index)
        for k in range(1, min(len(dr), 20)):
            decay[k].append(ic_func(f_s.values, dr.values[k])[0])

    out = {}
    out["ic"] = pd.Series(ic, dtype=float).sort_index()
    out["ic_p"] = pd.Series(ic_p, dtype=float).sort_index()
    dres = {k: np.mean(v) for k, v in decay.items()}
    dres[0] = np.mean(list(ic.values())) if ic else np.nan
    out["ic_decay"] = pd.Series(dres).sort_index()
    out["ic_industry_distribute"] = pd.Series(
        {k: ic_func(ind_f[k], ind_r[k])[0] for k in sorted(ind_f, key=str)}, dtype=float
    )
    qdf = pd.DataFrame(q_ret).sort_index()
    qdf = qdf.T.reindex(target.index).shift(1, fill_value=0).T
    out["quantile_factor_returns"] = (qdf + 1).cumprod(axis=1) - 1
    tdf = pd.DataFrame(turnover)
    out["quantile_turnover"] = tdf.sort_index().sort_index(axis=1).fillna(0.0)
    bench = assay.load_returns_v2(benchmark, start_date, end_date, ori_index, shift=0, data_source=source)
    bench = bench[benchmark] if isinstance(bench, pd.DataFrame) else bench
    bench = ((bench + 1).cumprod() - 1).reindex(target.index)
    bench.iloc[0] = 0.0
    out["benchmark_return"] = bench
    tr = pd.Series(total, dtype=float).sort_index().shift(1, fill_value=0)
    out["total_return"] = tr
    cum = np.exp(np.log1p(tr).cumsum())
    peak = np.maximum.accumulate(cum)
    mdd = ((peak - cum) / peak).max()
    out["max_drawdown"] = 0 if np.isnan(mdd) else mdd
    period = interval if frequency == "D" else (5 if frequency == "W" else 22)
    out["volatility"] = tr.std() * (252 / period) ** 0.5 if len(tr) > 1 else 0
    out["dates"] = target.index
    return out


def quiet_logging():
    logging.getLogger().setLevel(logging.WARNING)
