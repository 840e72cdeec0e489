"""The execution context per call: building a ThreadingRunframe over the whole market and
reading its leaves back, as every execute_factor call does.

On the generated market of --stocks x --days trading days (the store bench_engine.py and
bench_many_factors.py share, built once in korvane's cache directory), with korvane's
panels already loaded (the repeated-call case), times the median of --repeat runs of:

  - the context of the price leaves open, close, high, low, volume and total_turnover,
    built alone (its price tables were cut by an earlier context over the same ids and
    days and are kept in korvane's panel cache: each context takes shallow copies);
  - the context of those and the market cap (a load on the context's pool), with the
    first get_factor_value of every leaf (the market cap's waits for the pool's load), as
    the compiled evaluation asks once per input node;
  - get_factor_value per price leaf, first request on a fresh context and again;
  - the client's own part of the construction: its `price_tables` answer for the six
    fields and its `factor_table` answer for the market cap, each alone; the ratios are
    the contexts' times to the client's (what the context adds to the client's answers).

    python benchmarks/bench_runframe.py [--stocks 4000] [--days 261] [--repeat 30]
"""

import warnings

from harness import RatioTable, arguments, market_store, median_time

import korvane

warnings.filterwarnings("ignore")

PRICES = ["open", "close", "high", "low", "volume", "total_turnover"]


def main():
    args = arguments(__doc__, repeat=30, stocks=4000, days=261).parse_args()
    path, start, end = market_store(args.stocks, args.days)
    korvane.init(path)
    from tavrik import Factor
    from tavrik.engine_v2.runframe import ThreadingRunframe

    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    leaves = [Factor(f) for f in PRICES + ["market_cap"]]
    price_leaves, cap = leaves[:-1], leaves[-1]

    def context(leaves=leaves):
        return ThreadingRunframe(leaves, ids, start, end)

    def context_and_reads():
        frame = context()
        for leaf in leaves:
            frame.get_factor_value(leaf, ids[0])
        return frame

    for _ in range(3):  # panels loaded, buffers recycled
        context_and_reads()

    def loaded_context():
        frame = context()
        frame.get_factor_value(cap, ids[0])  # the pool's load done
        return frame

    def read_prices(frame):
        for leaf in price_leaves:
            frame.get_factor_value(leaf, ids[0])

    built = median_time(lambda: context(price_leaves), args.repeat)[0]
    with_reads = median_time(context_and_reads, args.repeat)[0]
    first = median_time(read_prices, args.repeat, setup=loaded_context)[0] / len(price_leaves)
    frame = context_and_reads()
    again = median_time(lambda: [frame.get_factor_value(f, ids[0]) for f in price_leaves], args.repeat)[0]
    prices = median_time(lambda: korvane.price_tables(ids, start, end, PRICES, "post_volume"), args.repeat)[0]
    caps = median_time(lambda: korvane.factor_table(ids, "market_cap", start, end), args.repeat)[0]

    print("market: {} stocks x {} trading days; median of {}\n".format(len(ids), args.days, args.repeat))
    table = RatioTable("", "client ms", "context ms", name_width=40, digits=2, ratio_digits=2)
    table.row("context of the 6 price leaves", prices * 1e3, built * 1e3)
    table.row("+ market cap, first read of every leaf", (prices + caps) * 1e3, with_reads * 1e3)
    print(
        "\nget_factor_value per price leaf: first request {:.3f} ms, again {:.3f} ms".format(
            first * 1e3, again / len(price_leaves) * 1e3
        )
    )


if __name__ == "__main__":
    main()
