"""The main job: a complete factor test on the embedded sample market.

A few of the 101 alphas and an indicator go through ``factor_analysis`` one after the other:
each is evaluated for the stocks of an index over a half year, tested against the index, and
its summary figures are printed (the factor-weighted portfolio's return compounded over the
analysis among them); the charts of every factor are written as self-contained HTML pages
(bokeh's scripts inline, so they open without network) into one folder, named at the end.

    python examples/main.py [--out DIR] [--start 2019-01-02] [--end 2019-06-28]
                            [--universe 000300.XSHG] [--period 5]

Runs against the sample market that the market-data client generates on first use (or the
store named by KORVANE_STORE).
"""

import argparse
import contextlib
import io
import logging
import os
import time

import korvane
from tavrik.indicators import RSI
from tavrik.notebook import factor_analysis

# Building the 101 alphas prints a line for every industry-neutralised one; keep the
# job's own output readable.
with contextlib.redirect_stdout(io.StringIO()):
    from tavrik.mirello import ALPHA_


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--out", default="factor_analysis_charts", help="folder for the HTML charts (created if missing)"
    )
    parser.add_argument("--start", default="2019-01-02")
    parser.add_argument("--end", default="2019-06-28")
    parser.add_argument(
        "--universe", default="000300.XSHG", help="index code whose members form the stock pool ('all' for the market)"
    )
    parser.add_argument("--period", type=int, default=5, help="rebalancing period in trading days")
    return parser.parse_args()


def factors():
    return {
        "alpha006": ALPHA_(6),  # -correlation(open, volume, 10)
        "alpha012": ALPHA_(12),  # sign(delta(volume, 1)) * -delta(close, 1)
        "alpha101": ALPHA_(101),  # (close - open) / (high - low + .001)
        "rsi6": RSI(6),
    }


def compounded_return(result):
    """The factor-weighted portfolio's return over the whole analysis: `total_return` holds
    its return per period, which compound (a missing period is left out)."""
    return float((1.0 + result.total_return).prod() - 1.0)


def summary_line(name, result, elapsed):
    ic = result.ic_summary
    return (
        "{:<9} IC mean {:+.4f}  IR {:+.3f}  t {:+.2f}  p {:.3f}  |  compounded return {:+.2%}  "
        "max drawdown {:.2%}  volatility {:.2%}  ({:.1f} s)"
    ).format(
        name,
        ic["mean"],
        ic["ir"],
        ic["t_stat"],
        ic["p_value"],
        compounded_return(result),
        result.max_drawdown,
        result.volatility,
        elapsed,
    )


def main():
    args = arguments()
    # save_figs writes pages with bokeh's default resources, which load its scripts from
    # the network; the job's pages carry them inline (unless the environment says otherwise)
    os.environ.setdefault("BOKEH_RESOURCES", "inline")
    logging.basicConfig(level=logging.WARNING)
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    print("sample market:", korvane.current_store_path())
    print(
        "universe {}, {} to {}, rebalanced every {} trading days, benchmark 000300.XSHG".format(
            args.universe, args.start, args.end, args.period
        )
    )
    print()
    for name, factor in factors().items():
        began = time.perf_counter()
        result = factor_analysis(factor, args.period, start_date=args.start, end_date=args.end, universe=args.universe)
        print(summary_line(name, result, time.perf_counter() - began))
        result.save_figs(mode="column", to=os.path.join(out, name + ".html"), silent=True)
    print()
    print("charts written to", out)


if __name__ == "__main__":
    main()
