"""Recording stand-ins for what the notebook entry points call: the data source, the
engine and the analysis driver."""

import types

import pandas as pd

# Two weeks of trading days with a holiday on 2017-01-09 (a Monday).
CALENDAR = pd.DatetimeIndex(
    [
        "2017-01-03",
        "2017-01-04",
        "2017-01-05",
        "2017-01-06",
        "2017-01-10",
        "2017-01-11",
        "2017-01-12",
        "2017-01-13",
        "2017-01-16",
        "2017-01-17",
    ]
)


class Source:
    """The data source: a fixed calendar and instrument table; every call recorded as
    (name, args)."""

    def __init__(self, calendar=CALENDAR, instruments=None, members=None):
        self.calendar = calendar
        self.instruments_table = (
            instruments
            if instruments is not None
            else pd.DataFrame(
                {
                    "order_book_id": ["000001.XSHE", "000002.XSHE"],
                    "listed_date": ["2010-01-04", "2011-05-06"],
                    "de_listed_date": ["0000-00-00", "0000-00-00"],
                }
            )
        )
        self.members = members if members is not None else ["000002.XSHE", "000001.XSHE"]
        self.calls = []

    def names(self):
        return [c[0] for c in self.calls]

    def get_trading_dates(self, start, end):
        self.calls.append(("get_trading_dates", (start, end)))
        s, e = pd.Timestamp(str(start)), pd.Timestamp(str(end))
        return self.calendar[(self.calendar >= s) & (self.calendar <= e)]

    def get_previous_trading_date(self, date):
        self.calls.append(("get_previous_trading_date", (date,)))
        i = self.calendar.searchsorted(pd.Timestamp(date))
        return (self.calendar[i - 1] if i else pd.Timestamp("2016-12-30")).date()

    def all_instruments(self, kind):
        self.calls.append(("all_instruments", (kind,)))
        return self.instruments_table.copy()

    def get_combined_index_components(self, universe, start, end):
        self.calls.append(("get_combined_index_components", (universe, start, end)))
        return list(self.members)

    def instruments(self, ids):
        self.calls.append(("instruments", (ids,)))
        rows = self.instruments_table.set_index("order_book_id")
        return [types.SimpleNamespace(order_book_id=i, **rows.loc[i].to_dict()) for i in ids if i in rows.index]


class Recorder:
    """A callable that records (args, kwargs) and returns `answer` (or raises it)."""

    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer if answer is not None else object()

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if isinstance(self.answer, BaseException):
            raise self.answer
        if callable(self.answer):
            return self.answer(*args, **kwargs)
        return self.answer
