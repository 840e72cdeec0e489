"""The tiny market of the engine tests and the reference computations shared by its test
modules. The market itself (its days, stocks and their quirks) is described, and its store
built, by the fixtures in conftest.py."""

import numpy as np
import pandas as pd

A, B, C, D, E = "000001.XSHE", "000002.XSHE", "600000.XSHG", "600001.XSHG", "600002.XSHG"
IDS = [A, B, C, D]
INDEX_CODE = "000300.XSHG"
DATES = pd.DatetimeIndex(
    [
        "2018-01-02",
        "2018-01-03",
        "2018-01-04",
        "2018-01-05",
        "2018-01-08",
        "2018-01-09",
        "2018-01-10",
        "2018-01-11",
        "2018-01-12",
        "2018-01-15",
        "2018-01-16",
        "2018-01-17",
    ]
).as_unit("ns")
LAST = DATES[-1]


def _raw_tables():
    rows = []

    def bar(oid, date, close, volume, adj=1.0):
        rows.append(
            dict(
                order_book_id=oid,
                date=date,
                open=close - 0.5,
                close=close,
                high=close + 1.0,
                low=close - 1.0,
                volume=volume,
                total_turnover=close * volume,
                num_trades=volume / 10.0,
                adj_factor=adj,
            )
        )

    for k, d in enumerate(DATES):
        if d == pd.Timestamp("2018-01-09"):
            pass  # A: no row at all
        else:
            volume = 0.0 if d == pd.Timestamp("2018-01-08") else 100.0 + k
            bar(A, d, 10.0 + k, volume, 1.0 if d < pd.Timestamp("2018-01-10") else 2.0)
        if d >= pd.Timestamp("2018-01-09"):
            bar(B, d, 5.0 + 0.25 * k, 200.0 + 3 * k)
        if d < pd.Timestamp("2018-01-16"):
            bar(C, d, 30.0 - 0.7 * k + (k % 3), 300.0 - k)
    prices = pd.DataFrame(rows)

    instruments = pd.DataFrame(
        {
            "order_book_id": [A, B, C, D, E],
            "listed_date": ["2010-01-04", "2018-01-09", "2005-06-01", "2011-03-01", None],
            "de_listed_date": [None, None, "2018-01-16", None, None],
            "type": "CS",
        }
    )
    val = []
    for k, d in enumerate(DATES):
        if d != pd.Timestamp("2018-01-09"):
            val.append(dict(order_book_id=A, date=d, pe_ratio=5.0 + 0.1 * k))
        if d >= pd.Timestamp("2018-01-09"):
            val.append(dict(order_book_id=B, date=d, pe_ratio=40.0 - k))
        if d < pd.Timestamp("2018-01-16"):
            val.append(dict(order_book_id=C, date=d, pe_ratio=12.0 + (k % 4)))
    valuations = pd.DataFrame(val)
    index_members = pd.DataFrame(
        {
            "index_code": INDEX_CODE,
            "order_book_id": [A, C, B],
            "start_date": ["2017-01-03", "2017-01-03", "2018-01-11"],
            "end_date": [None, "2018-01-15", None],
        }
    )
    return dict(
        instruments=instruments,
        prices=prices,
        valuations=valuations,
        index_members=index_members,
        calendar=pd.DataFrame({"date": DATES}),
    )


def wide(prices, field, adjusted=True):
    """Reference date-by-id table of a price field from the raw rows, NaN where the
    instrument has no row; post-adjusted prices and volume as the engine loads them."""
    p = prices.copy()
    if adjusted and field in ("open", "close", "high", "low"):
        p[field] = p[field] * p["adj_factor"]
    if adjusted and field == "volume":
        p[field] = p[field] / p["adj_factor"]
    return p.pivot(index="date", columns="order_book_id", values=field).reindex(DATES)


def traded(prices):
    """Reference trading-day table: a row with volume above 0."""
    return wide(prices, "volume").fillna(0) > 0


def on_valid_days(prices, table, fn):
    """Reference: `fn` applied to each instrument's series of its trading days (from the
    first date of the store), placed back on its dates; NaN on every other date."""
    ok = traded(prices)
    out = pd.DataFrame(np.nan, index=DATES, columns=IDS)
    for oid in IDS:
        if oid in table and oid in ok:
            out[oid] = fn(table[oid][ok[oid]]).reindex(DATES)
    return out


def check(got, expected, start="2018-01-02"):
    expected = expected.loc[start:]
    assert list(got.columns) == IDS and got.index.equals(expected.index)
    np.testing.assert_allclose(got.to_numpy(), expected.to_numpy(), rtol=1e-12, equal_nan=True)
