"""Argument checks shared by the client's operations.

Every check raises ``ValueError`` whose message starts with the argument's name.
"""

import datetime
import numbers

import numpy as np
import pandas as pd

_DAY_NS = 86_400_000_000_000


def ensure_date(value, name="date"):
    """Return ``value`` as a midnight ``pandas.Timestamp`` (nanosecond unit).

    Accepts a date, a datetime, a Timestamp, a numpy datetime64, an integer
    YYYYMMDD, or text such as '2018-01-02', '20180102' or '2018/01/02'.
    """
    if type(value) is pd.Timestamp and value.tzinfo is None and value.unit == "ns" and not value.value % _DAY_NS:
        return value  # already a midnight nanosecond Timestamp (immutable)
    if isinstance(value, (bool, np.bool_)) or value is None:
        raise ValueError("{}: expected a date, got {!r}".format(name, value))
    if isinstance(value, numbers.Integral):
        v = int(value)
        if not 10000101 <= v <= 99991231:
            raise ValueError("{}: expected an integer date YYYYMMDD, got {!r}".format(name, value))
        try:
            ts = pd.Timestamp(datetime.date(v // 10000, v // 100 % 100, v % 100))
        except ValueError:
            raise ValueError("{}: {!r} is not a valid date".format(name, value)) from None
    elif isinstance(value, (str, datetime.date, np.datetime64)):
        text = value.strip() if isinstance(value, str) else value
        if isinstance(text, str) and text.isdigit() and len(text) != 8:
            raise ValueError("{}: cannot read {!r} as a date".format(name, value))
        try:
            ts = pd.Timestamp(text)
        except (ValueError, TypeError, OverflowError):
            raise ValueError("{}: cannot read {!r} as a date".format(name, value)) from None
        if ts is pd.NaT:
            raise ValueError("{}: expected a date, got {!r}".format(name, value))
    else:
        raise ValueError("{}: expected a date, got {}".format(name, type(value).__name__))
    if ts.tzinfo is not None:
        ts = ts.tz_localize(None)
    return ts.normalize().as_unit("ns")


def ensure_date_int(date, name="date"):
    """Return ``date`` as the integer YYYYMMDD."""
    ts = ensure_date(date, name)
    return ts.year * 10000 + ts.month * 100 + ts.day


def ensure_date_str(date, name="date"):
    """Return ``date`` as text 'YYYY-MM-DD'."""
    return ensure_date(date, name).strftime("%Y-%m-%d")


def ensure_date_range(start_date, end_date):
    """Both bounds as Timestamps; refuses a start after the end."""
    start = ensure_date(start_date, "start_date")
    end = ensure_date(end_date, "end_date")
    if start > end:
        raise ValueError(
            "start_date: {} is after end_date {}".format(start.strftime("%Y-%m-%d"), end.strftime("%Y-%m-%d"))
        )
    return start, end


def _text_items(values, name, what):
    """``(items, single)``: text given alone or as a list of texts, without
    repeats (first kept)."""
    if isinstance(values, str):
        return [values], True
    if values is None or isinstance(values, (bytes, dict)):
        raise ValueError("{}: expected {}, got {!r}".format(name, what, values))
    try:
        items = list(values)
    except TypeError:
        raise ValueError("{}: expected {}, got {}".format(name, what, type(values).__name__)) from None
    if set(map(type, items)) - {str}:  # one pass in C over long id lists
        for item in items:
            if not isinstance(item, str):
                raise ValueError("{}: expected {}, got the item {!r}".format(name, what, item))
    return list(dict.fromkeys(items)), False


def ensure_order_book_ids(order_book_ids, name="order_book_ids"):
    """``(ids, single)``: the ids as a list without repeats (first kept), and
    whether a single id was given as text."""
    return _text_items(order_book_ids, name, "an id or a list of ids")


def ensure_names(values, name, allow_none=False):
    """``(names, single)`` for a field name or a list of field names; None
    passes as ``(None, False)`` when allowed."""
    if values is None and allow_none:
        return None, False
    return _text_items(values, name, "a name or a list of names")


def ensure_choice(value, name, choices):
    if not isinstance(value, str) or value not in choices:
        raise ValueError("{}: expected one of {}, got {!r}".format(name, ", ".join(repr(c) for c in choices), value))
    return value


def ensure_int(value, name, minimum=None):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise ValueError("{}: expected an integer, got {!r}".format(name, value))
    value = int(value)
    if minimum is not None and value < minimum:
        raise ValueError("{}: expected an integer >= {}, got {}".format(name, minimum, value))
    return value
