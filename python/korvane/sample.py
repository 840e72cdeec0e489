"""A sample market generated deterministically from a seed.

``generate_tables(n_stocks, start, end, seed)`` returns the store's tables as
DataFrames; ``generate_store(path, ...)`` writes them as a store, and
``ensure_default_sample()`` builds the default sample once into the cache
directory (KORVANE_CACHE_DIR, else ~/.cache/korvane).

The market: common stocks on both exchanges whose daily returns follow a
factor model (market with slowly changing volatility, industry, size and
idiosyncratic parts) within a 10% daily limit (5% while ST); cash dividends
and bonus shares (so post-adjusted and unadjusted prices differ); volume,
turnover and trade counts; suspensions; ST periods; listings inside the
period, delistings and stocks not yet listed; level-1 industries for four
classification sources; three indexes with semi-annual membership reviews and
their own cap-weighted daily prices; market caps and share capital; quarterly
financial reports with point-in-time announcement dates; daily valuation
ratios; and ten style-factor exposures.  Everything is vectorised numpy, so a
store of thousands of stocks over years of days builds in seconds.
"""

import datetime
import os
import sys
import threading
import warnings

try:
    import fcntl
except ImportError:  # no advisory locks on this platform
    fcntl = None

import numpy as np
import pandas as pd

from . import _financials, _fork
from .schema import FORMAT_VERSION, STYLE_FACTORS, VALUATION_FIELDS
from .store_write import default_cache_dir, tmp_owner, write_store
from .validators import ensure_date, ensure_int

GENERATOR_VERSION = "1"
DEFAULT_SEED = 20150105
DEFAULT_N_STOCKS = 300
DEFAULT_START = "2015-01-01"
DEFAULT_END = "2021-12-31"
MAX_STOCKS = 11988

_BUILD_LOCK = threading.Lock()
_fork.renew_lock(sys.modules[__name__], "_BUILD_LOCK")

_DAILY_LIMIT = 0.10
_ST_LIMIT = 0.05
_DAYS_PER_YEAR = 244

# Chinese New Year's day, for the spring-festival market holiday.
_NEW_YEAR = {
    2000: "02-05",
    2001: "01-24",
    2002: "02-12",
    2003: "02-01",
    2004: "01-22",
    2005: "02-09",
    2006: "01-29",
    2007: "02-18",
    2008: "02-07",
    2009: "01-26",
    2010: "02-14",
    2011: "02-03",
    2012: "01-23",
    2013: "02-10",
    2014: "01-31",
    2015: "02-19",
    2016: "02-08",
    2017: "01-28",
    2018: "02-16",
    2019: "02-05",
    2020: "01-25",
    2021: "02-12",
    2022: "02-01",
    2023: "01-22",
    2024: "02-10",
    2025: "01-29",
    2026: "02-17",
    2027: "02-06",
    2028: "01-26",
    2029: "02-13",
    2030: "02-03",
}

# Level-1 industries.  The generator draws a latent industry per stock (the
# first list); each source maps it to its own names.
_SWS = [
    "农林牧渔",
    "采掘",
    "化工",
    "钢铁",
    "有色金属",
    "电子",
    "家用电器",
    "食品饮料",
    "纺织服装",
    "轻工制造",
    "医药生物",
    "公用事业",
    "交通运输",
    "房地产",
    "商业贸易",
    "休闲服务",
    "综合",
    "建筑材料",
    "建筑装饰",
    "电气设备",
    "国防军工",
    "计算机",
    "传媒",
    "通信",
    "银行",
    "非银金融",
    "汽车",
    "机械设备",
]
_CITICS = [
    "农林牧渔",
    "煤炭",
    "基础化工",
    "钢铁",
    "有色金属",
    "电子元器件",
    "家电",
    "食品饮料",
    "纺织服装",
    "轻工制造",
    "医药",
    "电力及公用事业",
    "交通运输",
    "房地产",
    "商贸零售",
    "餐饮旅游",
    "综合",
    "建材",
    "建筑",
    "电力设备",
    "国防军工",
    "计算机",
    "传媒",
    "通信",
    "银行",
    "非银行金融",
    "汽车",
    "机械",
    "石油石化",
]
_CITICS_2019 = [
    "农林牧渔",
    "煤炭",
    "基础化工",
    "钢铁",
    "有色金属",
    "电子",
    "家电",
    "食品饮料",
    "纺织服装",
    "轻工制造",
    "医药",
    "电力及公用事业",
    "交通运输",
    "房地产",
    "商贸零售",
    "消费者服务",
    "综合",
    "建材",
    "建筑",
    "电力设备及新能源",
    "国防军工",
    "计算机",
    "传媒",
    "通信",
    "银行",
    "非银行金融",
    "汽车",
    "机械",
    "石油石化",
    "综合金融",
]
_JY = [
    "能源",
    "原材料",
    "工业",
    "可选消费",
    "日常消费",
    "医疗保健",
    "金融",
    "信息技术",
    "电信业务",
    "公用事业",
    "房地产",
]
# latent (sws position) -> position in each source's list
_CITICS_MAP = list(range(28))
_JY_MAP = [4, 0, 1, 1, 1, 7, 3, 4, 3, 3, 5, 9, 2, 10, 3, 3, 2, 1, 2, 2, 2, 7, 8, 8, 6, 6, 3, 2]
_SYMBOL_SUFFIX = [
    "农业",
    "矿业",
    "化工",
    "钢铁",
    "资源",
    "电子",
    "电器",
    "食品",
    "纺织",
    "轻工",
    "医药",
    "能源",
    "物流",
    "地产",
    "商业",
    "旅游",
    "控股",
    "建材",
    "建设",
    "电气",
    "航天",
    "软件",
    "传媒",
    "通信",
    "银行",
    "证券",
    "汽车",
    "机械",
]
_SYMBOL_CHARS = "华中东新金国天海宏恒瑞博兴安长光通明诚万云鼎泰嘉信力德盛远正达"

_XSHE_PREFIXES = ("000", "002", "300", "001", "003", "301")
_XSHG_PREFIXES = ("600", "601", "603", "605", "688", "689")

# code, name, listing date, base level, share of stocks, exchange filter
_INDEXES = (
    ("000300.XSHG", "沪深300", "2005-04-08", 3500.0),
    ("000905.XSHG", "中证500", "2007-01-15", 6000.0),
    ("000016.XSHG", "上证50", "2004-01-02", 2500.0),
)


def trading_calendar(start, end):
    """Trading days from ``start`` to ``end``: weekdays without New Year's day,
    the spring festival week, Qingming (5 April), 1-3 May and 1-7 October."""
    start, end = _period(start, end)
    days = pd.bdate_range(start, end)
    holidays = []
    for year in range(start.year, end.year + 1):
        holidays += [datetime.date(year, 1, 1), datetime.date(year, 4, 5)]
        holidays += [datetime.date(year, 5, d) for d in (1, 2, 3)]
        holidays += [datetime.date(year, 10, d) for d in range(1, 8)]
        if year in _NEW_YEAR:
            eve = pd.Timestamp("{}-{}".format(year, _NEW_YEAR[year])) - pd.Timedelta(days=1)
            holidays += list(pd.date_range(eve, periods=7).date)
    return days[~days.isin(pd.DatetimeIndex(holidays))].as_unit("ns")


def _period(start, end):
    start, end = ensure_date(start, "start"), ensure_date(end, "end")
    if start > end:
        raise ValueError("start: {} is after end {}".format(start.date(), end.date()))
    return start, end


def _stock_ids(n):
    ids = []
    counts = {"XSHE": 0, "XSHG": 0}
    for j in range(n):
        exchange = "XSHE" if j % 2 == 0 else "XSHG"
        k = counts[exchange]
        counts[exchange] += 1
        if exchange == "XSHE":
            ids.append("{}{:03d}.XSHE".format(_XSHE_PREFIXES[k // 999], k % 999 + 1))
        else:
            ids.append("{}{:03d}.XSHG".format(_XSHG_PREFIXES[k // 1000], k % 1000))
    return ids


def _rolling_sum(x, window):
    """Sum over the last ``window`` rows (fewer at the start), along axis 0."""
    c = np.cumsum(x, axis=0)
    out = c.copy()
    out[window:] -= c[:-window]
    return out


def _zscore_rows(x, valid):
    """Cross-sectional z-score per row over ``valid`` cells, clipped to +-3."""
    x = np.where(valid, x, np.nan)
    with np.errstate(invalid="ignore", divide="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        mean = np.nanmean(x, axis=1, keepdims=True)
        std = np.nanstd(x, axis=1, keepdims=True)
        z = (x - mean) / np.where(std > 0, std, np.nan)
    return np.clip(z, -3.0, 3.0)


def _asof_index(ann_idx, n_days):
    """For each day and stock, the latest report period announced on or
    before that day (-1 for none).  ``ann_idx`` (periods, stocks) holds the day
    positions of the announcements (n_days or more: not announced in time)."""
    q, n = ann_idx.shape
    marks = np.full((n_days + 1, n), -1, dtype=np.int64)
    cols = np.broadcast_to(np.arange(n), (q, n))
    periods = np.broadcast_to(np.arange(q)[:, None], (q, n))
    np.maximum.at(marks, (np.minimum(ann_idx, n_days), cols), periods)
    return np.maximum.accumulate(marks[:n_days], axis=0)


class _Market:
    """The generated market as day-by-stock arrays."""

    def __init__(self, n_stocks, start, end, seed):
        n_stocks = ensure_int(n_stocks, "n_stocks", minimum=1)
        if n_stocks > MAX_STOCKS:
            raise ValueError("n_stocks: at most {} stocks, got {}".format(MAX_STOCKS, n_stocks))
        seed = ensure_int(seed, "seed", minimum=0)
        start, end = _period(start, end)
        self.dates = trading_calendar(start, end)
        self.days = self.dates.values.astype("datetime64[D]")
        if len(self.dates) < 2:
            raise ValueError(
                "end: the period {} to {} holds fewer than two trading days".format(start.date(), end.date())
            )
        self.start, self.end = start, end
        self.seed = seed
        streams = np.random.SeedSequence([seed, n_stocks]).spawn(12)
        self._rng = [np.random.default_rng(s) for s in streams]
        self.n = n_stocks
        self.T = len(self.dates)
        self.ids = _stock_ids(n_stocks)
        self._universe()
        self._events()
        self._returns()
        self._prices()
        self._volume()
        self._financials()
        self._valuations()
        self._styles()
        self._indexes()

    # -- who is listed when ---------------------------------------------------

    def _universe(self):
        rng, n, T = self._rng[0], self.n, self.T
        self.industry = rng.choice(len(_SWS), size=n, p=rng.dirichlet(np.full(len(_SWS), 2.0)))
        chars = np.array(list(_SYMBOL_CHARS))
        pick = rng.integers(0, len(chars), size=(n, 2))
        self.symbols = [chars[a] + chars[b] + _SYMBOL_SUFFIX[k] for (a, b), k in zip(pick, self.industry)]
        first = np.zeros(n, dtype=np.int64)  # first day with data
        stop = np.full(n, T, dtype=np.int64)  # first day without data again
        order = rng.permutation(np.arange(2, n)) if n > 2 else np.arange(0)
        n_future = n // 150 if n >= 10 else 0
        n_future = max(n_future, 1) if n >= 10 else 0
        n_ipo = int(round(0.17 * n)) if n >= 10 else 0
        n_delist = max(1, int(round(0.03 * n))) if n >= 20 and T >= 60 else 0
        future = order[:n_future]
        ipo = order[n_future : n_future + n_ipo]
        delist = order[n_future + n_ipo : n_future + n_ipo + n_delist]
        lo, hi = min(5, T - 1), max(min(5, T - 1) + 1, T - 20)
        first[ipo] = rng.integers(lo, hi, size=len(ipo))
        first[future] = T
        stop[delist] = rng.integers(T // 3, max(T // 3 + 1, T - 5), size=len(delist))
        self.first, self.stop = first, stop
        self.is_future = np.zeros(n, dtype=bool)
        self.is_future[future] = True
        self.is_ipo = np.zeros(n, dtype=bool)
        self.is_ipo[ipo] = True
        self.is_delisted = np.zeros(n, dtype=bool)
        self.is_delisted[delist] = True
        t = np.arange(T)[:, None]
        self.listed = (t >= first[None, :]) & (t < stop[None, :])

        # listing dates of stocks listed before the period: weekdays since 1991
        begin = np.datetime64("1991-04-03")
        span = max(1, int((np.datetime64(self.start.date()) - begin).astype(int)) - 90)
        old = begin + rng.integers(0, span, size=n).astype("timedelta64[D]")
        old = np.busday_offset(old, 0, roll="forward")
        listed_date = np.where(
            first < T, self.dates.values[np.minimum(first, T - 1)].astype("datetime64[D]"), np.datetime64("NaT")
        )
        pre = (first == 0) & ~self.is_ipo
        listed_date[pre] = old[pre]
        self.listed_date = listed_date
        de_listed = np.full(n, np.datetime64("NaT"), dtype="datetime64[D]")
        de_listed[delist] = self.dates.values[stop[delist]].astype("datetime64[D]")
        self.de_listed_date = de_listed

        # suspensions
        rng = self._rng[1]
        susp = np.zeros((T, n), dtype=bool)
        years = T / _DAYS_PER_YEAR
        counts = rng.poisson(0.25 * years, size=n)
        for j in np.flatnonzero(counts):
            if self.stop[j] - self.first[j] < 3:
                continue
            for _ in range(counts[j]):
                length = (1 + rng.geometric(0.35)) if rng.random() < 0.85 else int(rng.integers(10, 60))
                s = int(rng.integers(self.first[j] + 1, self.stop[j]))
                susp[s : min(s + length, self.stop[j]), j] = True
        susp[-1, :2] = False
        self.suspended = susp & self.listed

        # ST periods: a few random ones, and the year before each delisting
        rng = self._rng[2]
        st = np.zeros((T, n), dtype=bool)
        periods = []
        candidates = np.flatnonzero(~self.is_future & ~self.is_delisted)
        candidates = candidates[candidates >= 2]
        for j in candidates[rng.random(len(candidates)) < 0.05]:
            if self.stop[j] - self.first[j] < 80:
                continue
            s = int(rng.integers(self.first[j] + 20, self.stop[j] - 50))
            e = s + int(rng.integers(120, 400))
            periods.append((j, s, e))
        for j in np.flatnonzero(self.is_delisted):
            periods.append((j, max(int(self.first[j]), int(self.stop[j]) - 250), int(self.stop[j])))
        for j, s, e in periods:
            st[s : min(e, T), j] = True
        self.st = st & self.listed
        self.st_periods = periods

    # -- dividends and bonus shares ----------------------------------------------

    def _events(self):
        rng, n, T = self._rng[3], self.n, self.T
        factor = np.ones((T, n))
        split = np.ones((T, n))
        dividend_yield = np.zeros((T, n))
        years = range(self.dates[0].year, self.dates[-1].year + 1)
        for year in years:
            day = pd.Timestamp(year, 5, 15) + pd.to_timedelta(rng.integers(0, 78, size=n), unit="D")
            idx = np.searchsorted(self.days, day.values.astype("datetime64[D]"))
            pays = rng.random(n) < 0.6
            y = rng.uniform(0.002, 0.035, size=n)
            s = np.where(rng.random(n) < 0.08, rng.choice([1.2, 1.3, 1.5, 2.0], size=n), 1.0)
            ok = pays & (idx < T) & (idx > self.first) & (idx < self.stop)
            cols = np.flatnonzero(ok)
            rows = idx[cols]
            ok2 = ~self.suspended[rows, cols]
            cols, rows = cols[ok2], rows[ok2]
            factor[rows, cols] = s[cols] / (1.0 - y[cols])
            split[rows, cols] = s[cols]
            dividend_yield[rows, cols] = y[cols]
        self.ex_factor = factor
        self.split = split
        self.dividend_yield = dividend_yield
        start_factor = np.where(self.first == 0, np.exp(rng.uniform(0.0, 1.6, size=n)), 1.0)
        self.adj_factor = start_factor[None, :] * np.cumprod(factor, axis=0)

    # -- returns and prices ------------------------------------------------------

    def _returns(self):
        rng, n, T = self._rng[4], self.n, self.T
        h = np.zeros(T)
        shocks = rng.normal(0.0, 0.08, size=T)
        for t in range(1, T):
            h[t] = 0.97 * h[t - 1] + shocks[t]
        market = 0.0003 + 0.011 * np.exp(h) * rng.normal(size=T)
        industry = 0.006 * rng.normal(size=(T, len(_SWS)))
        size_ret = 0.003 * rng.normal(size=T)
        self.beta = np.clip(rng.normal(1.0, 0.25, size=n), 0.3, 1.8)
        self.idio_vol = np.exp(rng.normal(np.log(0.018), 0.35, size=n))
        self.shares0 = np.exp(rng.uniform(np.log(3e8), np.log(1e10), size=n))
        self.price0 = np.exp(rng.normal(np.log(10.0), 0.6, size=n))
        log_cap = np.log(self.shares0 * self.price0)
        size_load = -0.5 * (log_cap - log_cap.mean()) / max(log_cap.std(), 1e-12)
        # half the variance added back, so that prices do not drift down
        drag = 0.5 * (self.beta**2 * np.var(market) + 0.006**2 + self.idio_vol**2)
        r = (
            drag[None, :]
            + self.beta[None, :] * market[:, None]
            + industry[:, self.industry]
            + size_load[None, :] * size_ret[:, None]
            + self.idio_vol[None, :] * rng.normal(size=(T, n))
        )
        limit = np.where(self.st, _ST_LIMIT, _DAILY_LIMIT) - 0.002
        r = np.clip(r, -limit, limit)
        r[self.suspended | ~self.listed] = 0.0
        r[self.first[self.first < T], np.flatnonzero(self.first < T)] = 0.0
        self.ret = r
        self.market = market

    def _prices(self):
        rng, n, T = self._rng[5], self.n, self.T
        listed = self.listed
        growth = np.cumprod(1.0 + self.ret, axis=0)
        base = growth[np.minimum(self.first, T - 1), np.arange(n)]
        adjusted = (
            self.price0[None, :]
            * self.adj_factor[np.minimum(self.first, T - 1), np.arange(n)][None, :]
            * growth
            / base[None, :]
        )
        close = np.maximum(np.round(adjusted / self.adj_factor, 2), 0.01)
        prev = np.empty_like(close)
        prev[1:] = close[:-1] / self.ex_factor[1:]
        prev[0] = close[0] / (1.0 + self.ret[0])
        at_first = self.first < T
        cols = np.flatnonzero(at_first)
        prev[self.first[cols], cols] = self.price0[cols]
        limit = np.where(self.st, _ST_LIMIT, _DAILY_LIMIT)
        sigma = self.idio_vol[None, :]
        gap = np.clip(rng.normal(0.0, 0.3, size=(T, n)) * sigma + 0.3 * self.ret, -limit, limit)
        open_ = np.round(prev * (1.0 + gap), 2)
        up = np.abs(rng.normal(0.0, 0.4, size=(T, n))) * sigma
        down = np.abs(rng.normal(0.0, 0.4, size=(T, n))) * sigma
        high = np.minimum(np.maximum(open_, close) * (1.0 + up), prev * (1.0 + limit))
        low = np.maximum(np.minimum(open_, close) * (1.0 - down), prev * (1.0 - limit))
        high = np.maximum(np.round(high, 2), np.maximum(open_, close))
        low = np.maximum(np.minimum(np.round(low, 2), np.minimum(open_, close)), 0.01)
        susp = self.suspended
        open_[susp] = close[susp]
        high[susp] = close[susp]
        low[susp] = close[susp]
        for a in (open_, high, low, close):
            a[~listed] = np.nan
        self.open, self.high, self.low, self.close = open_, high, low, close
        self.prev_close = prev

    def _volume(self):
        rng, n, T = self._rng[6], self.n, self.T
        self.total_shares = self.shares0[None, :] * np.cumprod(self.split, axis=0)
        a_frac = np.where(rng.random(n) < 0.85, 1.0, rng.uniform(0.6, 0.95, size=n))
        free = rng.uniform(0.4, 1.0, size=n)
        t = np.arange(T)[:, None]
        locked = self.is_ipo[None, :] & (t < self.first[None, :] + _DAYS_PER_YEAR)
        float_frac = np.where(locked, 0.25, free[None, :])
        self.a_shares = self.total_shares * a_frac[None, :]
        self.float_shares = self.a_shares * float_frac
        base = np.exp(rng.normal(np.log(0.015), 0.6, size=n))
        ar = np.zeros((T, n))
        shocks = rng.normal(0.0, 0.15, size=(T, n))
        for i in range(1, T):
            ar[i] = 0.9 * ar[i - 1] + shocks[i]
        rate = base[None, :] * np.exp(ar + 0.3 * rng.normal(size=(T, n))) * (1.0 + 10.0 * np.abs(self.ret))
        cols = np.flatnonzero(self.first < T)
        rate[self.first[cols], cols] = 0.6
        rate = np.clip(rate, 0.0005, 0.7)
        volume = np.round(rate * self.float_shares / 100.0) * 100.0
        volume[self.suspended] = 0.0
        vwap = np.clip((self.open + self.high + self.low + self.close) / 4.0, self.low, self.high)
        trade_size = rng.uniform(600.0, 3000.0, size=n)
        trades = np.round(volume / trade_size[None, :] * np.exp(0.2 * rng.normal(size=(T, n))))
        trades = np.where(volume > 0, np.maximum(trades, 1.0), 0.0)
        for a in (volume, trades):
            a[~self.listed] = np.nan
        self.volume = volume
        self.total_turnover = np.round(volume * vwap, 2)
        self.num_trades = trades
        self.market_cap = self.close * self.total_shares

    # -- financial reports -------------------------------------------------------

    def _financials(self):
        rng, n, T = self._rng[7], self.n, self.T
        y0, y1 = self.start.year - 2, self.end.year
        ends, lags = [], []
        for year in range(y0, y1 + 1):
            for month, day, first_lag, spread in ((3, 31, 16, 15), (6, 30, 36, 26), (9, 30, 14, 17), (12, 31, 69, 36)):
                ends.append(pd.Timestamp(year, month, day))
                lags.append((first_lag, spread))
        q = len(ends)
        ends_arr = np.array([e.to_datetime64() for e in ends], dtype="datetime64[D]")
        lag = np.stack([rng.integers(a, a + s, size=n) for a, s in lags])
        announce = ends_arr[:, None] + lag.astype("timedelta64[D]")

        cap0 = self.price0 * self.shares0
        ps = np.exp(rng.normal(np.log(2.5), 0.7, size=n))
        growth = rng.normal(0.02, 0.025, size=n)[None, :] + 0.04 * rng.normal(size=(q, n))
        level = np.cumsum(growth, axis=0)
        anchor = max(0, 4 * (self.start.year - y0) - 1)
        revenue = (cap0 / ps)[None, :] * np.exp(level - level[anchor][None, :])

        def per_stock(lo, hi, jitter=0.0):
            v = rng.uniform(lo, hi, size=n)[None, :]
            return v + jitter * rng.normal(size=(q, n)) if jitter else np.repeat(v, q, 0)

        turnover = np.exp(rng.normal(np.log(0.6), 0.5, size=n))
        # shares at each period end (the first day's count before the period)
        end_pos = np.clip(np.searchsorted(self.days, ends_arr), 0, T - 1)
        shares = self.total_shares[end_pos]
        core = {
            "revenue": revenue,
            "gross_margin": np.clip(per_stock(0.12, 0.55, 0.01), 0.02, 0.9),
            "net_margin": rng.normal(0.08, 0.06, size=n)[None, :] + 0.02 * rng.normal(size=(q, n)),
            "tax_rate": per_stock(0.12, 0.25),
            "total_assets": revenue / turnover[None, :] * np.exp(0.03 * rng.normal(size=(q, n))),
            "debt_ratio": np.clip(per_stock(0.15, 0.75, 0.01), 0.05, 0.95),
            "current_asset_share": per_stock(0.3, 0.75),
            "current_debt_share": per_stock(0.55, 0.95),
            "interest_debt_share": per_stock(0.15, 0.6),
            "short_debt_share": per_stock(0.3, 0.7),
            "minority_share": per_stock(0.0, 0.12),
            "payout": per_stock(0.1, 0.5),
            "shares": shares,
        }
        fields = _financials.derive(core, rng)
        keep_q = np.arange(q) >= 4
        announced = announce <= np.datetime64(self.end.date())
        has_reports = ~self.is_future
        self.fin_mask = keep_q[:, None] & announced & has_reports[None, :]
        self.fin_end = ends_arr
        self.fin_announce = announce
        self.fin = fields
        ann_pos = np.searchsorted(self.days, announce.ravel())
        ann_pos = ann_pos.reshape(q, n)
        ann_pos = np.where(self.fin_mask, ann_pos, T)
        self._asof = _asof_index(ann_pos, T)
        annual = np.array([e.month == 12 for e in ends])
        self._asof_annual = _asof_index(np.where(annual[:, None], ann_pos, T), T)

    def _asof_values(self, field, annual=False):
        idx = self._asof_annual if annual else self._asof
        values = self.fin[field]
        out = values[np.maximum(idx, 0), np.arange(self.n)[None, :]]
        return np.where(idx >= 0, out, np.nan)

    def _valuations(self):
        cap = self.market_cap
        with np.errstate(divide="ignore", invalid="ignore"):
            profit = self._asof_values("net_profit_parent_company")
            v = {
                "market_cap": cap,
                "a_share_market_val": self.close * self.a_shares,
                "a_share_market_val_2": self.close * self.float_shares,
                "pe_ratio": cap / profit,
                "pe_ratio_1": cap / self._asof_values("net_profit_parent_company", annual=True),
                "pb_ratio": cap / self._asof_values("equity_parent_company"),
                "ps_ratio": cap / self._asof_values("operating_revenue"),
            }
            growth = self._asof_values("inc_net_profit")
            v["peg_ratio"] = v["pe_ratio"] / (growth * 100.0)
            cash = self._asof_values("cash")
            v["ev"] = cap + self._asof_values("interest_bearing_debt") + self._asof_values("minority_interest") - cash
            v["ev_2"] = cap + self._asof_values("total_liabilities") - cash
            v["ev_to_ebit"] = v["ev"] / self._asof_values("ebit")
            dps = np.nan_to_num(self.prev_close * self.dividend_yield / self.split)
            v["dividend_yield"] = _rolling_sum(dps, _DAYS_PER_YEAR) / self.close
        for k in v:
            v[k] = np.where(np.isfinite(v[k]), v[k], np.nan)
        assert set(v) == set(VALUATION_FIELDS)
        self.valuation = v

    def _styles(self):
        rng, n, T = self._rng[8], self.n, self.T
        valid = self.listed
        log_cap = np.log(self.market_cap)
        size = _zscore_rows(log_cap, valid)
        cube = size**3
        with np.errstate(invalid="ignore"):
            sx = np.nanmean(size * cube, axis=1, keepdims=True)
            sxx = np.nanmean(size * size, axis=1, keepdims=True)
            resid = cube - np.nanmean(cube, axis=1, keepdims=True) - sx / sxx * size
        log_ret = np.log1p(self.ret)
        mom = _rolling_sum(log_ret, 252) - _rolling_sum(log_ret, 21)
        r2 = _rolling_sum(self.ret**2, 63)
        r1 = _rolling_sum(self.ret, 63)
        vol = np.sqrt(np.maximum(r2 / 63.0 - (r1 / 63.0) ** 2, 0.0))
        turnover = np.nan_to_num(self.volume / self.float_shares)
        liq = np.log(_rolling_sum(turnover, 21) / 21.0 + 1e-6)
        ar = np.zeros((T, n))
        shocks = rng.normal(0.0, 0.05, size=(T, n))
        for t in range(1, T):
            ar[t] = 0.98 * ar[t - 1] + shocks[t]
        with np.errstate(divide="ignore", invalid="ignore"):
            raw = {
                "beta": self.beta[None, :] + ar,
                "book_to_price": 1.0 / self.valuation["pb_ratio"],
                "earnings_yield": 1.0 / self.valuation["pe_ratio"],
                "growth": self._asof_values("inc_revenue"),
                "leverage": self._asof_values("debt_to_asset_ratio"),
                "liquidity": liq,
                "momentum": mom,
                "non_linear_size": resid,
                "residual_volatility": vol,
                "size": size,
            }
        self.style = {k: _zscore_rows(np.where(np.isfinite(raw[k]), raw[k], np.nan), valid) for k in STYLE_FACTORS}

    # -- indexes -------------------------------------------------------------------

    def _indexes(self):
        T, n = self.T, self.n
        reviews = [0]
        for year in range(self.dates[0].year, self.dates[-1].year + 1):
            for month in (6, 12):
                i = int(np.searchsorted(self.days, np.datetime64("{}-{:02d}-10".format(year, month))))
                if reviews[-1] < i < T:
                    reviews.append(i)
        reviews = np.array(reviews)
        cap = np.nan_to_num(self.market_cap)
        c = np.cumsum(cap, axis=0)
        sizes = {
            "000300.XSHG": max(1, round(0.2 * n)),
            "000905.XSHG": max(1, round(0.33 * n)),
            "000016.XSHG": max(1, round(0.05 * n)),
        }
        sh = np.array([i.endswith(".XSHG") for i in self.ids])
        member = {code: np.zeros((len(reviews), n), dtype=bool) for code in sizes}
        for e, t in enumerate(reviews):
            lo = max(0, t - 60)
            score = (c[t - 1] - (c[lo - 1] if lo > 0 else 0.0)) / max(t - lo, 1) if t > 0 else cap[0]
            seasoned = (t - self.first >= 60) | ((self.first == 0) & ~self.is_ipo)
            ok = self.listed[t] & ~self.st[t] & seasoned
            ranked = np.flatnonzero(ok)[np.argsort(-score[ok], kind="stable")]
            n300 = sizes["000300.XSHG"]
            member["000300.XSHG"][e, ranked[:n300]] = True
            member["000905.XSHG"][e, ranked[n300 : n300 + sizes["000905.XSHG"]]] = True
            member["000016.XSHG"][e, ranked[sh[ranked]][: sizes["000016.XSHG"]]] = True
        epoch = np.searchsorted(reviews, np.arange(T), side="right") - 1
        self.members = {}
        self.index_bars = {}
        rng = self._rng[9]
        for code, _name, _listed, base in _INDEXES:
            B = member[code]
            self.members[code] = (reviews, B)
            daily = B[epoch] & self.listed
            w = np.zeros((T, n))
            w[1:] = np.where(daily[1:], cap[:-1], 0.0)
            total = w.sum(axis=1, keepdims=True)
            w = np.divide(w, total, out=np.zeros_like(w), where=total > 0)
            ret = (w * self.ret).sum(axis=1)
            level = base * np.cumprod(1.0 + ret)
            prev = np.concatenate([[base], level[:-1]])
            open_ = prev * (1.0 + 0.002 * rng.normal(size=T))
            high = np.maximum(open_, level) * (1.0 + np.abs(0.004 * rng.normal(size=T)))
            low = np.minimum(open_, level) * (1.0 - np.abs(0.004 * rng.normal(size=T)))
            vol = np.where(daily, np.nan_to_num(self.volume), 0.0).sum(axis=1)
            turn = np.where(daily, np.nan_to_num(self.total_turnover), 0.0).sum(axis=1)
            trades = np.where(daily, np.nan_to_num(self.num_trades), 0.0).sum(axis=1)
            self.index_bars[code] = {
                "open": np.round(open_, 2),
                "high": np.round(high, 2),
                "low": np.round(low, 2),
                "close": np.round(level, 2),
                "volume": vol,
                "total_turnover": turn,
                "num_trades": trades,
            }

    # -- tables ----------------------------------------------------------------------

    def _long(self, arrays, mask=None):
        """Day-by-stock arrays -> long table sorted by (order_book_id, date)."""
        mask = self.listed if mask is None else mask
        n_idx, t_idx = np.nonzero(mask.T)
        ids = pd.Categorical.from_codes(n_idx, categories=self.ids)
        out = {"order_book_id": ids, "date": self.dates.values[t_idx]}
        for name, a in arrays.items():
            out[name] = a.T[n_idx, t_idx]
        return pd.DataFrame(out)

    def instruments(self):
        stocks = pd.DataFrame(
            {
                "order_book_id": self.ids,
                "symbol": self.symbols,
                "type": "CS",
                "exchange": [i[-4:] for i in self.ids],
                "listed_date": pd.to_datetime(self.listed_date),
                "de_listed_date": pd.to_datetime(self.de_listed_date),
            }
        )
        indexes = pd.DataFrame(
            {
                "order_book_id": [c for c, _, _, _ in _INDEXES],
                "symbol": [s for _, s, _, _ in _INDEXES],
                "type": "INDX",
                "exchange": "XSHG",
                "listed_date": pd.to_datetime([d for _, _, d, _ in _INDEXES]),
                "de_listed_date": pd.NaT,
            }
        )
        return pd.concat([stocks, indexes], ignore_index=True)

    def prices(self):
        stocks = self._long(
            {
                "open": self.open,
                "close": self.close,
                "high": self.high,
                "low": self.low,
                "volume": self.volume,
                "total_turnover": self.total_turnover,
                "num_trades": self.num_trades,
                "adj_factor": self.adj_factor,
            }
        )
        stocks["order_book_id"] = stocks["order_book_id"].astype(object)
        frames = [stocks]
        for code, bars in self.index_bars.items():
            df = pd.DataFrame(bars)
            df.insert(0, "date", self.dates.values)
            df.insert(0, "order_book_id", code)
            df["adj_factor"] = 1.0
            frames.append(df)
        return pd.concat(frames, ignore_index=True)

    def valuations(self):
        arrays = dict(self.valuation)
        arrays.update(total_shares=self.total_shares, a_shares=self.a_shares, float_a_shares=self.float_shares)
        return self._long(arrays)

    def style_exposures(self):
        return self._long(self.style)

    def financials(self):
        q_idx, n_idx = np.nonzero(self.fin_mask)
        order = np.lexsort((q_idx, n_idx))
        q_idx, n_idx = q_idx[order], n_idx[order]
        out = {
            "order_book_id": np.array(self.ids, dtype=object)[n_idx],
            "end_date": self.fin_end[q_idx],
            "announce_date": self.fin_announce[q_idx, n_idx],
        }
        for name, values in self.fin.items():
            out[name] = values[q_idx, n_idx]
        return pd.DataFrame(out)

    def industries(self):
        rng = self._rng[10]
        n, T = self.n, self.T
        rows = []
        sources = (
            ("sws", _SWS, list(range(len(_SWS))), "801{:03d}", 10),
            ("citics", _CITICS, _CITICS_MAP, "CI005{:03d}", 1),
            ("citics_2019", _CITICS_2019, _CITICS_MAP, "CI019{:03d}", 1),
            ("jy", _JY, _JY_MAP, "JY{:02d}", 1),
        )
        for source, names, mapping, code_fmt, step in sources:
            k = np.array([mapping[i] for i in self.industry])
            if source != "jy":
                # mining splits into coal and oil; some brokers count as diversified finance
                alt = rng.random(n) < 0.5
                if source in ("citics", "citics_2019"):
                    k = np.where((self.industry == 1) & alt, 28, k)
                if source == "citics_2019":
                    k = np.where((self.industry == 25) & alt, 29, k)
            moved = rng.random(n) < 0.03
            when = rng.integers(1, T, size=n)
            other = (k + rng.integers(1, len(names), size=n)) % len(names)
            for j in range(n):
                code = code_fmt.format((k[j] + 1) * step)
                if moved[j]:
                    day = self.dates[when[j]]
                    rows.append((source, self.ids[j], code, names[k[j]], pd.NaT, day))
                    rows.append(
                        (source, self.ids[j], code_fmt.format((other[j] + 1) * step), names[other[j]], day, pd.NaT)
                    )
                else:
                    rows.append((source, self.ids[j], code, names[k[j]], pd.NaT, pd.NaT))
        return pd.DataFrame(
            rows,
            columns=["source", "order_book_id", "first_industry_code", "first_industry_name", "start_date", "end_date"],
        )

    def index_members(self):
        rows = []
        dates = self.dates
        for code, (reviews, B) in self.members.items():
            padded = np.vstack([np.zeros((1, self.n), bool), B, np.zeros((1, self.n), bool)])
            starts = np.argwhere(padded[1:] & ~padded[:-1])
            ends = np.argwhere(~padded[1:] & padded[:-1])
            starts = starts[np.lexsort((starts[:, 0], starts[:, 1]))]
            ends = ends[np.lexsort((ends[:, 0], ends[:, 1]))]
            for (e0, j), (e1, _) in zip(starts, ends):
                stop = int(reviews[e1]) if e1 < len(reviews) else self.T
                stop = min(stop, int(self.stop[j]))
                if stop <= reviews[e0]:
                    continue
                rows.append((code, self.ids[j], dates[reviews[e0]], dates[stop] if stop < self.T else pd.NaT))
        return pd.DataFrame(rows, columns=["index_code", "order_book_id", "start_date", "end_date"])

    def st_table(self):
        rows = [
            (self.ids[j], self.dates[s], self.dates[e] if e < self.T else pd.NaT)
            for j, s, e in self.st_periods
            if s < self.T
        ]
        return pd.DataFrame(rows, columns=["order_book_id", "start_date", "end_date"])

    def calendar(self):
        return pd.DataFrame({"date": self.dates.values})

    def sources(self):
        """Table name -> function building that table."""
        return {
            "calendar": self.calendar,
            "instruments": self.instruments,
            "prices": self.prices,
            "valuations": self.valuations,
            "financials": self.financials,
            "industries": self.industries,
            "index_members": self.index_members,
            "st_periods": self.st_table,
            "style_exposures": self.style_exposures,
        }

    def meta(self):
        return {
            "origin": "korvane sample market",
            "generator_version": GENERATOR_VERSION,
            "seed": self.seed,
            "n_stocks": self.n,
            "start": self.start.strftime("%Y-%m-%d"),
            "end": self.end.strftime("%Y-%m-%d"),
        }


def generate_tables(n_stocks=DEFAULT_N_STOCKS, start=DEFAULT_START, end=DEFAULT_END, seed=DEFAULT_SEED):
    """The sample market's tables as DataFrames (table name -> DataFrame), in
    the layout that ``korvane.build_store`` takes."""
    market = _Market(n_stocks, start, end, seed)
    return {name: build() for name, build in market.sources().items()}


def generate_store(
    path, n_stocks=DEFAULT_N_STOCKS, start=DEFAULT_START, end=DEFAULT_END, seed=DEFAULT_SEED, overwrite=False
):
    """Generate the sample market into a store at ``path``; returns the path.
    Tables are built one at a time, so large stores need memory mainly for the
    day-by-stock arrays."""
    market = _Market(n_stocks, start, end, seed)
    sources = {name: (lambda con, build=build: build()) for name, build in market.sources().items()}
    return write_store(path, sources, meta=market.meta(), overwrite=overwrite)


def default_sample_path():
    name = "sample-v{}-g{}-s{}-n{}-{}-{}.duckdb".format(
        FORMAT_VERSION,
        GENERATOR_VERSION,
        DEFAULT_SEED,
        DEFAULT_N_STOCKS,
        DEFAULT_START.replace("-", ""),
        DEFAULT_END.replace("-", ""),
    )
    return os.path.join(default_cache_dir(), name)


def ensure_sample(path, n_stocks=DEFAULT_N_STOCKS, start=DEFAULT_START, end=DEFAULT_END, seed=DEFAULT_SEED):
    """Generate the sample store at ``path`` unless it exists; returns the path.

    Safe when several threads or processes ask at once: a file lock lets one
    of them build while the others wait, and the store appears by an atomic
    rename, so nobody ever opens a half-written file."""
    path = os.path.abspath(os.fspath(path))
    directory = os.path.dirname(path)
    if directory not in _CLEANED and os.path.isdir(directory):
        _CLEANED.add(directory)
        clean_leftovers(directory)
    if os.path.isfile(path):
        return path
    os.makedirs(directory, exist_ok=True)
    with _BUILD_LOCK, open(path + ".lock", "a") as lock:
        if fcntl is not None:
            fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            if not os.path.isfile(path):
                generate_store(path, n_stocks=n_stocks, start=start, end=end, seed=seed, overwrite=True)
        finally:
            if fcntl is not None:
                fcntl.flock(lock, fcntl.LOCK_UN)
    return path


_CLEANED = set()


def _process_alive(pid):
    if pid == os.getpid():
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:  # exists, owned by someone else
        return True
    return True


def clean_leftovers(directory):
    """Remove what interrupted builds left in ``directory`` (their temporary
    store files and write-ahead logs).  A file is left alone while the process
    that wrote it is alive, or while another process holds the build lock of
    its target.  Returns the names removed."""
    try:
        names = os.listdir(directory)
    except OSError:
        return []
    removed = []
    for name in names:
        owner = tmp_owner(name)
        if owner is None:
            continue
        target, pid = owner
        if _process_alive(pid):
            continue
        lock_path = os.path.join(directory, target + ".lock")
        lock = None
        try:
            if fcntl is not None and os.path.exists(lock_path):
                lock = open(lock_path, "a")
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError:
                    continue  # a build of that target is running
            try:
                os.remove(os.path.join(directory, name))
                removed.append(name)
            except OSError:
                pass
        finally:
            if lock is not None:
                lock.close()
    return removed


def ensure_default_sample():
    """Path of the default sample store, generated on first use."""
    return ensure_sample(default_sample_path())
