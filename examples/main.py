"""The main job on the embedded sample market: evaluate a few factors and show their tables.

Runs against the sample market that the market-data client generates on first use (or the
store named by KORVANE_STORE).
"""
import time

import pandas as pd

import korvane
from tavrik import EMA_CN, FIX, RANK, REF, Factor, Fundamentals, Pricing
from tavrik.engine_v2 import execute_factor

pd.set_option("display.width", 120)
pd.set_option("display.max_columns", 8)

end = korvane.get_latest_trading_date()
start = korvane.get_trading_dates(pd.Timestamp(end) - pd.Timedelta(days=90), end)[0]
stocks = korvane.all_instruments("CS", date=end).order_book_id.tolist()[:50]
benchmark_stock = stocks[0]

close, open_, volume = Pricing.close, Pricing.open, Pricing.volume
factors = {
    "intraday return (close / open - 1)": close / open_ - 1,
    "5-day momentum (close / REF(close, 5) - 1)": close / REF(close, 5) - 1,
    "cross-sectional rank of turnover (RANK(volume))": RANK(volume),
    "rank of 12-day EMA within the CSI 300 universe": (RANK(EMA_CN(close, 12)), "000300.XSHG"),
    "close relative to a fixed stock (close / FIX(close, ...))": close / FIX(close, benchmark_stock),
    "price-to-book (a fundamental field)": Fundamentals.pb_ratio,
    "earnings yield (1 / pe_ratio)": 1 / Factor("pe_ratio"),
}

print("sample market:", korvane.current_store_path())
print("{} stocks, {} to {}".format(len(stocks), pd.Timestamp(start).date(), pd.Timestamp(end).date()))
for title, entry in factors.items():
    factor, universe = entry if isinstance(entry, tuple) else (entry, None)
    began = time.perf_counter()
    table = execute_factor(factor, stocks, start, end, universe=universe)
    elapsed = time.perf_counter() - began
    print()
    print("== {}{}: {} dates x {} stocks, {:.0%} filled, {:.2f} s".format(
        title, " [universe {}]".format(universe) if universe else "", table.shape[0], table.shape[1],
        table.notna().to_numpy().mean(), elapsed))
    print(table.iloc[:, :6].head())
