"""A tiny hand-made market for the korvane tests.

Calendar: 2018-01-02 .. 2018-01-12 on weekdays, with 2018-01-08 a holiday.

- 000001.XSHE: listed long ago; suspended on 01-05 (volume 0) and 01-10 (no
  row); a 2-for-1 split on 01-09 (adj_factor 1 -> 2, price halves).
- 600000.XSHG: listed on 01-04, inside the period.
- 000002.XSHE: not yet listed, no rows.
- 300001.XSHE: delisted on 01-09 (last bar 01-05), ST from 01-03.
- 000300.XSHG: an index holding 000001 throughout, 300001 until its
  delisting and 600000 from 01-09.
"""

import pandas as pd

A, B, C, D, IDX = "000001.XSHE", "600000.XSHG", "000002.XSHE", "300001.XSHE", "000300.XSHG"

CALENDAR = pd.DatetimeIndex(
    ["2018-01-02", "2018-01-03", "2018-01-04", "2018-01-05", "2018-01-09", "2018-01-10", "2018-01-11", "2018-01-12"]
)


def tiny_tables():
    instruments = pd.DataFrame(
        {
            "order_book_id": [A, B, C, D, IDX],
            "symbol": ["平安样本", "浦发样本", "未上市", "退市样本", "沪深300"],
            "type": ["CS", "CS", "CS", "CS", "INDX"],
            "exchange": ["XSHE", "XSHG", "XSHE", "XSHE", "XSHG"],
            "listed_date": ["1991-04-03", "2018-01-04", "2999-12-31", "2010-05-05", "2005-04-08"],
            "de_listed_date": ["0000-00-00", "0000-00-00", "0000-00-00", "2018-01-09", "0000-00-00"],
        }
    )
    rows = []
    closes_a = {
        "2018-01-02": 10.0,
        "2018-01-03": 10.5,
        "2018-01-04": 11.0,
        "2018-01-05": 11.0,
        "2018-01-09": 5.6,
        "2018-01-11": 5.8,
        "2018-01-12": 6.0,
    }
    for day, close in closes_a.items():
        factor = 2.0 if day >= "2018-01-09" else 1.0
        volume = 0.0 if day == "2018-01-05" else 1000.0
        rows.append((A, day, close, close * 1.02, close * 0.98, close, volume, volume * close, volume / 100, factor))
    for i, day in enumerate(CALENDAR[2:].strftime("%Y-%m-%d")):
        close = 20.0 + i
        rows.append((B, day, close, close + 1, close - 1, close, 500.0, 500.0 * close, 5.0, 1.0))
    for day in CALENDAR[:4].strftime("%Y-%m-%d"):
        rows.append((D, day, 3.0, 3.1, 2.9, 3.0, 200.0, 600.0, 2.0, 1.0))
    for i, day in enumerate(CALENDAR.strftime("%Y-%m-%d")):
        rows.append((IDX, day, 3000.0 + i, 3010.0 + i, 2990.0 + i, 3000.0 + i, 1e6, 1e9, 1e4, 1.0))
    prices = pd.DataFrame(
        rows,
        columns=[
            "order_book_id",
            "date",
            "open",
            "high",
            "low",
            "close",
            "volume",
            "total_turnover",
            "num_trades",
            "adj_factor",
        ],
    )
    valuations = pd.DataFrame(
        {
            "order_book_id": [A, A, B],
            "date": ["2018-01-02", "2018-01-03", "2018-01-04"],
            "market_cap": [1e9, 1.05e9, 2e9],
            "pe_ratio": [10.0, 10.5, 20.0],
            "total_shares": [1e8, 1e8, 1e8],
        }
    )
    financials = pd.DataFrame(
        {
            "order_book_id": [A, A],
            "end_date": ["2017-09-30", "2017-12-31"],
            "announce_date": ["2018-01-04", "2018-01-09"],
            "revenue": [100.0, 120.0],
            "net_profit": [10.0, 13.0],
        }
    )
    industries = pd.DataFrame(
        {
            "source": ["citics_2019", "citics_2019", "citics_2019", "sws", "jy"],
            "order_book_id": [A, A, B, A, A],
            "first_industry_code": ["CI01", "CI02", "CI03", "801780", "JY07"],
            "first_industry_name": ["银行", "非银行金融", "房地产", "银行", "金融"],
            "start_date": [None, "2018-01-09", None, None, None],
            "end_date": ["2018-01-09", None, None, None, None],
        }
    )
    index_members = pd.DataFrame(
        {
            "index_code": [IDX, IDX, IDX],
            "order_book_id": [A, B, D],
            "start_date": ["2017-06-01", "2018-01-09", "2017-06-01"],
            "end_date": [None, None, "2018-01-09"],
        }
    )
    st_periods = pd.DataFrame({"order_book_id": [D], "start_date": ["2018-01-03"], "end_date": ["2018-01-09"]})
    style_exposures = pd.DataFrame(
        {
            "order_book_id": [A, A, B],
            "date": ["2018-01-02", "2018-01-03", "2018-01-04"],
            "size": [1.0, 1.1, -0.5],
            "beta": [0.9, 0.95, 1.2],
        }
    )
    return dict(
        instruments=instruments,
        prices=prices,
        calendar=pd.DataFrame({"date": CALENDAR}),
        valuations=valuations,
        financials=financials,
        industries=industries,
        index_members=index_members,
        st_periods=st_periods,
        style_exposures=style_exposures,
    )


def build_tiny_store(path):
    import korvane

    return korvane.build_store(path, **tiny_tables())
