"""korvane: get_price of five fields for every stock of a large store, against
reading the same rows straight from Parquet with pandas.

Builds a sample store of 4000 stocks over 1000 trading days (about 20 s and
4 GB of memory),
writes the price rows of the stocks to a Parquet file, then times, best of
several runs:

- korvane.get_price(all stocks, first day, last day, fields=5 fields,
  expect_df=True) unadjusted, and with adjust_type="post_volume" as the
  execution context asks;
- pandas.read_parquet of the same rows and columns, indexed by
  (order_book_id, date) like the client's answer.

Prints the times and the ratios client / pandas.  Needs pyarrow.

    python benchmarks/bench_korvane.py [--stocks 4000] [--days 1000] [--repeat 5]
"""

import os
import tempfile
import time

import duckdb
import pandas as pd
from harness import arguments, median_time

import korvane
from korvane import sample

FIELDS = ["open", "high", "low", "close", "volume"]


def best_of(repeat, func):
    """Median time of `repeat` runs and the last result (the shared harness)."""
    return median_time(func, repeat)


def main():
    parser = arguments(__doc__, repeat=5, stocks=4000, days=1000)
    parser.add_argument("--dir", default=None, help="where to build (default: a temp dir)")
    parser.add_argument("--reuse", action="store_true",
                        help="reuse a store already built in --dir")
    args = parser.parse_args()

    work = args.dir or tempfile.mkdtemp(prefix="bench_korvane_")
    calendar = sample.trading_calendar("2014-01-01", "2030-12-31")
    start, end = calendar[0], calendar[args.days - 1]
    store = os.path.join(work, "bench-{}x{}.duckdb".format(args.stocks, args.days))
    t0 = time.perf_counter()
    if not (args.reuse and os.path.isfile(store)):
        sample.generate_store(store, n_stocks=args.stocks, start=start, end=end, overwrite=True)
    build = time.perf_counter() - t0

    parquet = os.path.join(work, "prices.parquet")
    con = duckdb.connect(store, read_only=True)
    con.sql("SELECT order_book_id, date, open, high, low, close, volume FROM prices "
            "WHERE order_book_id IN (SELECT order_book_id FROM instruments WHERE type = 'CS') "
            "ORDER BY order_book_id, date").write_parquet(parquet)
    con.close()

    korvane.init(store)
    ids = korvane.all_instruments("CS").order_book_id.tolist()

    def client(adjust_type):
        return lambda: korvane.get_price(ids, start, end, frequency="1d", fields=FIELDS,
                                         adjust_type=adjust_type, expect_df=True)

    def reference():
        df = pd.read_parquet(parquet, columns=["order_book_id", "date"] + FIELDS)
        return df.set_index(["order_book_id", "date"])

    client("none")()
    reference()
    t_ref, ref = best_of(args.repeat, reference)
    t_raw, raw = best_of(args.repeat, client("none"))
    t_post, _ = best_of(args.repeat, client("post_volume"))
    assert len(raw) == len(ref), (len(raw), len(ref))
    assert (raw["close"].to_numpy() == ref["close"].to_numpy()).all()

    print("store: {} stocks x {} trading days, {} price rows, built in {:.1f} s".format(
        len(ids), args.days, len(ref), build))
    print("pandas read_parquet + index      {:8.3f} s".format(t_ref))
    print("korvane get_price, none          {:8.3f} s   ratio {:.2f}".format(t_raw,
                                                                          t_raw / t_ref))
    print("korvane get_price, post_volume   {:8.3f} s   ratio {:.2f}".format(t_post,
                                                                          t_post / t_ref))
    korvane.init(None)


if __name__ == "__main__":
    main()
