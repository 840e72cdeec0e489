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
  (order_book_id, date) like the client's answer;
- each get_price cold (read from the store: the panel cache off) and warm
  (served again from the panel cache), and the same for get_factor of two
  valuation fields over every stock and day;
- the per-date questions of the factor analysis over every stock, averaged
  over 50 dates: suspended days, ST days, industries, index members, the
  "all" pool, the market cap of the day, and instruments() for every stock.

Prints the times and the ratios client / pandas.  Needs pyarrow.

    python benchmarks/bench_korvane.py [--stocks 4000] [--days 1000] [--repeat 5]
"""

import os
import shutil
import tempfile

import duckdb
import pandas as pd
from harness import RatioTable, Stopwatch, arguments, median_time

import korvane
from korvane import sample

FIELDS = ["open", "high", "low", "close", "volume"]


def main():
    parser = arguments(__doc__, repeat=5, stocks=4000, days=1000)
    parser.add_argument("--dir", default=None, help="where to build (default: a temp dir)")
    parser.add_argument("--reuse", action="store_true", help="reuse a store already built in --dir")
    args = parser.parse_args()

    work = args.dir or tempfile.mkdtemp(prefix="bench_korvane_")
    calendar = sample.trading_calendar("2014-01-01", "2030-12-31")
    start, end = calendar[0], calendar[args.days - 1]
    store = os.path.join(work, "bench-{}x{}.duckdb".format(args.stocks, args.days))
    with Stopwatch() as build:
        if not (args.reuse and os.path.isfile(store)):
            sample.generate_store(store, n_stocks=args.stocks, start=start, end=end, overwrite=True)

    parquet = os.path.join(work, "prices.parquet")
    con = duckdb.connect(store, read_only=True)
    con.sql(
        "SELECT order_book_id, date, open, high, low, close, volume FROM prices "
        "WHERE order_book_id IN (SELECT order_book_id FROM instruments WHERE type = 'CS') "
        "ORDER BY order_book_id, date"
    ).write_parquet(parquet)
    con.close()

    # the same store as one written before the whole columns were kept: rows only
    rows_only = os.path.join(work, "rows-only.duckdb")
    shutil.copyfile(store, rows_only)
    con = duckdb.connect(rows_only)
    for table in ("prices", "valuations", "style_exposures"):
        con.execute("DROP TABLE IF EXISTS {}_columns".format(table))
    con.execute("CHECKPOINT")
    con.close()

    korvane.init(store)
    ids = korvane.all_instruments("CS").order_book_id.tolist()

    def client(adjust_type):
        return lambda: korvane.get_price(
            ids, start, end, frequency="1d", fields=FIELDS, adjust_type=adjust_type, expect_df=True
        )

    def reference():
        df = pd.read_parquet(parquet, columns=["order_book_id", "date"] + FIELDS)
        return df.set_index(["order_book_id", "date"])

    def factors():
        return korvane.get_factor(ids, ["market_cap", "pe_ratio"], start, end, expect_df=True)

    def cold(func):
        def run():
            korvane.set_panel_cache(0)
            try:
                return func()
            finally:
                korvane.set_panel_cache(budget)

        return run

    budget = korvane.panel_cache_info()["limit"]
    client("none")()
    t_ref, ref = median_time(reference, args.repeat, warmup=1)
    t_raw, raw = median_time(cold(client("none")), args.repeat)
    t_post, _ = median_time(cold(client("post_volume")), args.repeat)
    t_fac, _ = median_time(cold(factors), args.repeat)
    client("none")(), client("post_volume")(), factors()
    w_raw, warm_raw = median_time(client("none"), args.repeat)
    w_post, _ = median_time(client("post_volume"), args.repeat)
    w_fac, _ = median_time(factors, args.repeat)
    assert len(raw) == len(ref), (len(raw), len(ref))
    assert (raw["close"].to_numpy() == ref["close"].to_numpy()).all()
    pd.testing.assert_frame_equal(raw, warm_raw)

    loads = engine_loads(store, rows_only, ids, start, end, args.repeat)
    korvane.init(store)

    dates = korvane.get_trading_dates(start, end)
    picks = [dates[int(i)] for i in range(0, len(dates), max(1, len(dates) // 50))][:50]
    remote = korvane.client.get_client()
    per_date = [
        (
            "get_suspended_days",
            lambda d: remote.execute("get_suspended_days", ids, korvane.ensure_date_int(d), korvane.ensure_date_int(d)),
        ),
        (
            "get_st_days",
            lambda d: remote.execute("get_st_days", ids, korvane.ensure_date_int(d), korvane.ensure_date_int(d)),
        ),
        ("get_instrument_industry", lambda d: korvane.get_instrument_industry(ids, source="citics_2019", date=d)),
        ("index_components 000300.XSHG", lambda d: korvane.index_components("000300.XSHG", d)),
        ("index_components all", lambda d: korvane.index_components("all", d)),
        ("get_factor market_cap, one day", lambda d: korvane.get_factor(ids, "market_cap", d, d)),
        ("instruments(id) for every stock", lambda d: [korvane.instruments(i) for i in ids]),
    ]
    status = []
    for name, ask in per_date:
        ask(picks[0])  # tables built on first use
        with Stopwatch() as watch:
            for d in picks:
                ask(d)
        status.append((name, watch.seconds / len(picks)))

    print(
        "store: {} stocks x {} trading days, {} price rows, built in {:.1f} s".format(
            len(ids), args.days, len(ref), build.seconds
        )
    )
    print("pandas read_parquet + index      {:8.3f} s".format(t_ref))
    print("korvane get_price, none          {:8.3f} s   ratio {:.2f}".format(t_raw, t_raw / t_ref))
    print("korvane get_price, post_volume   {:8.3f} s   ratio {:.2f}".format(t_post, t_post / t_ref))
    print("  (cold: read from the store; warm: served again from the panel cache)")
    print("korvane get_price, none, warm    {:8.3f} s   ratio {:.2f}".format(w_raw, w_raw / t_ref))
    print("korvane get_price, post_vol warm {:8.3f} s   ratio {:.2f}".format(w_post, w_post / t_ref))
    print("korvane get_factor 2 fields cold {:8.3f} s".format(t_fac))
    print("korvane get_factor 2 fields warm {:8.3f} s".format(w_fac))
    print("per-date questions over {} stocks (mean of {} dates):".format(len(ids), len(picks)))
    for name, t in status:
        print("  {:34s} {:8.2f} ms".format(name, t * 1e3))
    print("\nthe factor engine's load over every stock and day (ms), rows-only store against kept columns:")
    table = RatioTable("", "rows only", "kept", name_width=34, ratio_digits=2)
    for name, (old, new) in loads.items():
        table.row(name, old * 1e3, new * 1e3)
    korvane.init(None)


def engine_loads(store, rows_only, ids, start, end, repeat):
    """Seconds to build the engine's execution context of the price leaves (and of the
    market cap) on each store, cold (the panel cache emptied first, as on a session's first
    call) and warm (the panels it loaded served again)."""
    from tavrik import Factor
    from tavrik.engine_v2.runframe import ThreadingRunframe

    prices = [Factor(f) for f in ("open", "high", "low", "close", "volume", "total_turnover")]
    cap = Factor("market_cap")

    def context(leaves):
        def run():
            frame = ThreadingRunframe(leaves, ids, start, end)
            if cap in leaves:
                frame.get_factor_value(cap, ids[0])  # waits for the pool's load
            return frame

        return run

    out = {}
    for path in (rows_only, store):
        korvane.init(path)
        for name, leaves in (("6 price leaves", prices), ("6 price leaves + market cap", prices + [cap])):
            for kind in ("cold", "warm"):
                run = forgetting(context(leaves)) if kind == "cold" else context(leaves)
                out.setdefault("{}, {}".format(name, kind), []).append(median_time(run, repeat, warmup=1)[0])
    return out


def forgetting(func):
    """func, run after korvane's panel cache is emptied."""

    def run():
        budget = korvane.set_panel_cache(0)
        korvane.set_panel_cache(budget)
        korvane.api.get_store()._grid_asks.clear()
        return func()

    return run


if __name__ == "__main__":
    main()
