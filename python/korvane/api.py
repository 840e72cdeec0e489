"""The client's operations, answered from the current store."""

import collections
import contextlib
import dataclasses
import datetime
import functools
import os
import sys
import threading

import numpy as np
import pandas as pd

from . import _fork, cache, memo, schema, tables
from .store import Store, _days_to_index, _to_days, file_signature
from .store_columns import FleetingColumns
from .validators import ensure_choice, ensure_date, ensure_date_range, ensure_int, ensure_names

ENV_STORE = "KORVANE_STORE"
_EPOCH_ORDINAL = datetime.date(1970, 1, 1).toordinal()

_lock = threading.RLock()  # guards the slots below; held across a fork
_fork.renew_lock(sys.modules[__name__], "_lock", threading.RLock, hold=True)


class _Slot:
    """Where a thread's calls are answered from: a path (None: the default)
    and the store open there (None until first used)."""

    __slots__ = ("path", "store")

    def __init__(self, path=None, store=None):
        self.path = path
        self.store = store


_base = _Slot()  # the configured store: init(path) outside any use_store block
_blocks = ()  # the open use_store blocks of every thread, oldest first (replaced, never changed)
_tls = threading.local()  # a thread's own blocks, and the store its current call answers from


def _own_blocks():
    blocks = getattr(_tls, "blocks", None)
    if blocks is None:
        blocks = _tls.blocks = []
    return blocks


def _slot():
    """The slot of this thread's calls: its own innermost block, else the
    latest block still open in any thread, else the configured store."""
    own = getattr(_tls, "blocks", None)
    if own:
        return own[-1]
    blocks = _blocks
    return blocks[-1] if blocks else _base


def _store_file(path):
    """``path`` as text, refused unless a file is there."""
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise ValueError("path: no korvane store at {!r}".format(path))
    return path


def _open_in(slot, path):
    """Open the store at ``path`` for ``slot``; the store it had finishes the
    queries in flight and closes after the last one.  Called with ``_lock``
    held."""
    store = Store(path)
    old, slot.store = slot.store, store
    if old is not None:
        old.retire()
    return store


def init(path=None):
    """Point the client at the store file ``path``.

    ``None`` returns to the default: the file named by the environment variable
    KORVANE_STORE, else the generated sample market, opened on first use.  A
    given store is opened right away (a bad path fails here), read-only.
    Returns the absolute path of the given store, or None.  Inside a
    ``use_store`` block of the calling thread this switches that block's
    store, until the block ends.  Queries running in other threads finish on
    the store they started on; the previous store is closed when the last of
    them ends.
    """
    with _lock:
        path = None if path is None else _store_file(path)
        own = getattr(_tls, "blocks", None)
        slot = own[-1] if own else _base
        if path is None:
            old, slot.store, slot.path = slot.store, None, None
            if old is not None:
                old.retire()
            return None
        store = _open_in(slot, path)
        slot.path = store.path
        return store.path


def current_store_path():
    """Path of the store that queries use (opening it if needed)."""
    return get_store().path


@contextlib.contextmanager
def use_store(path):
    """Context manager: inside the block, the calling thread's queries (and
    those of threads without a block of their own) are answered from the
    store at ``path``; at its end the thread goes back to what it used
    before, whatever other threads did meanwhile (see README.md)."""
    global _blocks
    with _lock:
        slot = _Slot()
        store = _open_in(slot, _store_file(path))
        slot.path = store.path
        own = _own_blocks()
        own.append(slot)
        _blocks = _blocks + (slot,)
    try:
        yield store.path
    finally:
        with _lock:
            own.remove(slot)
            _blocks = tuple(b for b in _blocks if b is not slot)
            old, slot.store = slot.store, None
        if old is not None:
            old.retire()


@_fork.after_fork_in_child
def _after_fork():
    """The child keeps the stores its forking thread used, opened anew: the
    inherited connections are set aside (``Store.abandon``).  Blocks of the
    other threads never end here: the store the forking thread followed
    becomes the child's configured one."""
    global _blocks
    own = getattr(_tls, "blocks", None) or []
    if not own and _blocks:
        _base.path = _blocks[-1].path
    _blocks = tuple(own)
    for slot in (_base, *own):
        slot.store = None
    _tls.store = None


def _default_path():
    if _base.path is not None:
        return _base.path
    if os.environ.get(ENV_STORE):
        path = os.environ[ENV_STORE]
        if not os.path.isfile(path):
            raise ValueError("{}: no korvane store at {!r}".format(ENV_STORE, path))
        return path
    from . import sample

    return sample.ensure_default_sample()


def get_store():
    """The open ``Store`` of this thread's slot; opens it on first use, and
    opens the file again when it was replaced since (a rebuilt store)."""
    store = _slot().store
    if store is not None and not store.retired:
        sig = file_signature(store.path)
        if sig is None or sig == store.signature:
            return store
    with _lock:
        slot = _slot()
        store = slot.store
        if store is None or store.retired:
            store = slot.store = Store(slot.path if slot.path is not None else _default_path())
        else:
            sig = file_signature(store.path)
            if sig is not None and sig != store.signature:
                store = _open_in(slot, store.path)
        return store


def _acquire():
    while True:
        store = get_store()
        if store.acquire():
            return store


def _one_store(func):
    """Answer the whole call from one store, even while ``init`` switches:
    the store stays open until the call (and the calls it makes) return."""

    @functools.wraps(func)
    def call(*args, **kwargs):
        if getattr(_tls, "store", None) is not None:
            return func(*args, **kwargs)
        store = _acquire()
        _tls.store = store
        try:
            return func(*args, **kwargs)
        finally:
            _tls.store = None
            store.release()

    return call


def _current():
    """The store of the running call."""
    return _tls.store


# ---------------------------------------------------------------------------
# Trading calendar
# ---------------------------------------------------------------------------


@_one_store
def get_trading_dates(start_date, end_date):
    """Trading dates from ``start_date`` to ``end_date``, both included, as an
    ascending DatetimeIndex."""
    start, end = ensure_date_range(start_date, end_date)
    return _current().dates_between(start, end)


def _calendar_position(store, date, name):
    ts = ensure_date(date, name)
    days = _to_days(ts)
    i = int(np.searchsorted(store.cal_days, days, side="left"))
    on = i < len(store.cal_days) and store.cal_days[i] == days
    return i, on


@_one_store
def get_previous_trading_date(date, n=1):
    """The ``n``-th trading date strictly before ``date``."""
    n = ensure_int(n, "n", minimum=1)
    store = _current()
    i, _ = _calendar_position(store, date, "date")
    if i - n < 0:
        raise ValueError(
            "date: the store has no trading date {} days before {}".format(n, ensure_date(date).strftime("%Y-%m-%d"))
        )
    return store.calendar[i - n]


@_one_store
def get_next_trading_date(date, n=1):
    """The ``n``-th trading date strictly after ``date``."""
    n = ensure_int(n, "n", minimum=1)
    store = _current()
    i, on = _calendar_position(store, date, "date")
    j = i + n if on else i + n - 1
    if j >= len(store.cal_days):
        raise ValueError(
            "date: the store has no trading date {} days after {}".format(n, ensure_date(date).strftime("%Y-%m-%d"))
        )
    return store.calendar[j]


@_one_store
def get_latest_trading_date():
    """The last trading date of the calendar that is not later than today."""
    store = _current()
    if not len(store.cal_days):
        raise ValueError("calendar: the store has no trading dates")
    today = datetime.date.today().toordinal() - _EPOCH_ORDINAL
    i = int(np.searchsorted(store.cal_days, today, side="right")) - 1
    return store.calendar[max(i, 0)]


@_one_store
def trading_date_offset(date, n):
    """The trading date ``n`` trading days away from ``date`` (earlier for n
    below 0).  For a date that is not a trading day, -1 is the trading day
    before it, +1 the one after it and 0 the one after it.  Offsets past either
    end of the calendar stop at that end."""
    n = ensure_int(n, "n")
    store = _current()
    if not len(store.cal_days):
        raise ValueError("calendar: the store has no trading dates")
    i, on = _calendar_position(store, date, "date")
    j = i + n if (on or n <= 0) else i + n - 1
    j = min(max(j, 0), len(store.cal_days) - 1)
    return store.calendar[j]


# ---------------------------------------------------------------------------
# Reference data
# ---------------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Instrument:
    """One instrument.  Dates are 'YYYY-MM-DD' text; ``listed_date`` is
    "2999-12-31" while not yet listed and ``de_listed_date`` "0000-00-00"
    while not delisted."""

    order_book_id: str
    symbol: str
    type: str
    exchange: str
    listed_date: str
    de_listed_date: str

    def days_from_listed(self, date=None):
        """Calendar days from the listing day to ``date`` (default today);
        -1 when not yet listed on that date."""
        if self.listed_date == "2999-12-31":
            return -1
        day = pd.Timestamp.today().normalize() if date is None else ensure_date(date)
        days = (day - pd.Timestamp(self.listed_date)).days
        return days if days >= 0 else -1


_INSTRUMENT_COLUMNS = ["order_book_id", "symbol", "type", "exchange", "listed_date", "de_listed_date"]


def _instrument_frame(rows):
    out = rows[["order_book_id", "symbol", "type", "exchange", "listed_date_str", "de_listed_date_str"]].copy()
    out.columns = _INSTRUMENT_COLUMNS
    return out.reset_index(drop=True)


@_one_store
def all_instruments(type=None, date=None):
    """A table of instruments with the columns order_book_id, symbol, type,
    exchange, listed_date and de_listed_date, sorted by id.  ``type``: "CS"
    (common stocks), "INDX" (indexes), a list of types or None for all.  With
    ``date``, only instruments listed on that date."""
    store = _current()
    ins = store.instruments
    types = None
    if type is not None:
        types, _ = ensure_names(type, "type")
        known = store.derived("instrument_types", lambda: set(ins["type"]).union(("CS", "INDX")))
        for t in types:
            if t not in known:
                raise ValueError(
                    "type: expected one of {}, got {!r}".format(", ".join(repr(k) for k in sorted(known)), t)
                )
    day = None if date is None else ensure_date(date, "date")
    # the engine asks for the same table at every evaluation: the last few are kept (the
    # caller gets a copy, which copies its columns before any write reaches them)
    recent = store.derived("instrument_frames", _RecentFrames)
    key = (None if types is None else tuple(types), None if day is None else day.value)
    frame = recent.get(key)
    if frame is None:
        if types is not None:
            ins = ins[ins["type"].isin(types)]
        if day is not None:
            listed = ins["listed_date"].notna() & (ins["listed_date"] <= day)
            alive = ins["de_listed_date"].isna() | (ins["de_listed_date"] > day)
            ins = ins[listed & alive]
        frame = recent.put(key, _instrument_frame(ins))
    return frame.copy(deep=False)


class _RecentFrames:
    """The last few tables answered, by request."""

    def __init__(self, size=8):
        self._size = size
        self._items = collections.OrderedDict()
        self._lock = threading.Lock()

    def get(self, key):
        with self._lock:
            frame = self._items.get(key)
            if frame is not None:
                self._items.move_to_end(key)
            return frame

    def put(self, key, frame):
        with self._lock:
            self._items[key] = frame
            while len(self._items) > self._size:
                self._items.popitem(last=False)
        return frame


@_one_store
def instruments(order_book_ids):
    """The ``Instrument`` of one id (None when unknown), or a list of the
    instruments of a list of ids (unknown ids left out)."""
    store = _current()
    asked, single = memo.asked(store, order_book_ids)
    objects = store.derived("instrument_objects", _instrument_objects)
    if single:
        return objects.get(asked.unique[0])
    return [objects[i] for i in asked.unique if i in objects]


def _instrument_objects():
    rows = _current().instruments
    return {
        values[0]: Instrument(*values)
        for values in zip(
            rows["order_book_id"],
            rows["symbol"],
            rows["type"],
            rows["exchange"],
            rows["listed_date_str"],
            rows["de_listed_date_str"],
        )
    }


def _source(source):
    if isinstance(source, str):
        source = schema.INDUSTRY_SOURCE_ALIASES.get(source, source)
    return ensure_choice(source, "source", schema.INDUSTRY_SOURCES)


@_one_store
def get_instrument_industry(order_book_ids, source="citics_2019", level=1, date=None):
    """Level-1 industry of each id on ``date`` (default: the latest trading
    date), from ``source`` ("sws", "citics", "citics_2019" or "jy").

    One row per requested id, in request order and repeats kept, indexed by
    order_book_id, with the columns first_industry_code and
    first_industry_name (missing for an id without a classification)."""
    asked, source, day = _industry_request(order_book_ids, source, level, date)
    return tables.industries(_current(), source).frame(asked, day)


def _industry_request(order_book_ids, source, level, date):
    """(``memo.Asked`` of the ids as asked, repeats kept; the source; the
    day) of a ``get_instrument_industry`` request, checked in its order."""
    if isinstance(order_book_ids, str):
        requested = [order_book_ids]
    else:
        try:
            requested = order_book_ids if type(order_book_ids) is list else list(order_book_ids)
        except TypeError:
            requested = order_book_ids  # refused just below
    asked, _ = memo.asked(_current(), requested)
    source = _source(source)
    if level != 1 or isinstance(level, bool):
        raise ValueError("level: only level 1 is available, got {!r}".format(level))
    day = get_latest_trading_date() if date is None else ensure_date(date, "date")
    return asked, source, _to_days(day)


@_one_store
def _industry_names(asked, order_book_ids, dates, source="citics_2019", level=1):
    """What the analysis reads from ``asked(order_book_ids, source=...,
    date=d)["first_industry_name"]`` (the caller's
    ``get_instrument_industry``) for each date d of ``dates``, at once and as
    integers: ``(codes, names)``, per date (rows) and asked id (columns; order
    and repeats kept) the position of the id's industry name in the tuple
    ``names``, -1 where it has none (a new int32 array).  The checks and their
    errors are ``get_instrument_industry``'s.  None when ``asked`` is not this
    module's ``get_instrument_industry``; the caller then asks it."""
    if asked is not get_instrument_industry:
        return None
    request, source, _ = _industry_request(order_book_ids, source, level, dates[0] if len(dates) else None)
    days = [_to_days(ensure_date(d, "date")) for d in dates]
    table = tables.industries(_current(), source)
    return table.name_codes(request, days), table.names


def _members_on(store, code, day):
    return memo.membership(store, code).on(_to_days(day))


@_one_store
def index_components(order_book_id, date=None, start_date=None, end_date=None):
    """Members of the index ``order_book_id``.

    With ``date`` (default: the latest trading date): the sorted list of ids
    in the index on that date, or None.  With ``start_date`` and ``end_date``:
    a dict from each trading date of the range on which the index has members
    (a Timestamp) to the sorted list of its members, or None when there are
    none."""
    if not isinstance(order_book_id, str):
        raise ValueError("order_book_id: expected an index id, got {!r}".format(order_book_id))
    store = _current()
    if start_date is None and end_date is None:
        day = get_latest_trading_date() if date is None else ensure_date(date, "date")
        members = _members_on(store, order_book_id, day)
        return members or None
    if date is not None:
        raise ValueError("date: give either date or start_date and end_date, not both")
    if start_date is None or end_date is None:
        raise ValueError(
            "{}: give both start_date and end_date".format("start_date" if start_date is None else "end_date")
        )
    start, end = ensure_date_range(start_date, end_date)
    dates = store.dates_between(start, end)
    m = memo.membership(store, order_book_id)
    if not len(dates) or not len(m):
        return None
    days = dates.asi8 // 86_400_000_000_000
    inside = m.inside(days)
    out = {}
    for j in np.flatnonzero(inside.any(axis=0)):
        out[dates[j]] = sorted(set(m.ids[inside[:, j]].tolist()))
    return out or None


@_one_store
def index_change_records(index_name, start_date, end_date):
    """Membership records of an index: one per trading date of the range on
    which its membership changed, as {"trade_date": 'YYYY-MM-DD',
    "component_ids": [...]} in date order."""
    if not isinstance(index_name, str):
        raise ValueError("index_name: expected an index id, got {!r}".format(index_name))
    start, end = ensure_date_range(start_date, end_date)
    store = _current()
    m = memo.membership(store, index_name)
    dates = store.dates_between(start, end)
    if not len(m) or not len(dates):
        return []
    cal = store.cal_days
    bounds = m.boundaries()
    # a boundary takes effect on the first trading day on or after it;
    # boundaries before the calendar begins are not changes it can date
    pos = np.searchsorted(cal, bounds[bounds >= cal[0]], side="left")
    pos = np.unique(pos[pos < len(cal)])
    lo, hi = np.searchsorted(cal, [_to_days(dates[0]), _to_days(dates[-1])], side="left")
    pos = pos[(pos >= lo) & (pos <= hi)]
    records = []
    for d in cal[pos].tolist():
        day = _days_to_index([d])[0]
        records.append({"trade_date": day.strftime("%Y-%m-%d"), "component_ids": m.on(d)})
    return records


@_one_store
def st_days(order_book_ids, start_date, end_date):
    """{id: [YYYYMMDD, ...]}: the trading days of the range on which each id is
    ST; every requested id is a key."""
    return _status_days(tables.ST, order_book_ids, start_date, end_date)


@_one_store
def suspended_days(order_book_ids, start_date, end_date):
    """{id: [YYYYMMDD, ...]}: the trading days of the range on which each id was
    listed but did not trade (no price row, or volume 0); every requested id is
    a key."""
    return _status_days(tables.SUSPENDED, order_book_ids, start_date, end_date)


def _status_days(bit, order_book_ids, start_date, end_date):
    store = _current()
    asked, _ = memo.asked(store, order_book_ids)
    start, end = tables.day_range(start_date, end_date)
    return tables.status(store).days_by_id(asked, bit, start, end)


def _own_execute(asked, method, func):
    """Is ``asked`` the ``execute`` of this package's client, answering
    ``method`` with ``func``?"""
    from .client import Client

    if getattr(asked, "__func__", None) is not Client.execute or type(getattr(asked, "__self__", None)) is not Client:
        return False
    try:
        return asked.__self__._METHODS.get(method) is func
    except TypeError:  # an unhashable method name
        return False


@_one_store
def _status_bits(asked, order_book_ids, dates):
    """What the analysis reads from ``asked("get_st_days", order_book_ids, d,
    d)`` and ``asked("get_suspended_days", order_book_ids, d, d)`` (the
    caller's client's ``execute``) for each date d of ``dates``, at once: a
    new uint8 array of one row per date and one column per id (order and
    repeats kept), with the bit ``tables.ST`` where the id's list of ST days
    would not be empty and ``tables.SUSPENDED`` where its list of suspended
    days would not be.  The checks and their errors are the remote
    methods'.  None when ``asked`` is not the ``execute`` of this package's
    client serving both methods; the caller then asks ``asked``."""
    if not (_own_execute(asked, "get_st_days", st_days) and _own_execute(asked, "get_suspended_days", suspended_days)):
        return None
    store = _current()
    request, _ = memo.asked(store, order_book_ids)
    days = [_to_days(ensure_date(d, "start_date")) for d in dates]  # as the methods check start_date
    return tables.status(store).on_days(request.slots, days)


@_one_store
def _status_flags(asked, method, order_book_ids, start_date, end_date):
    """What the analysis reads from ``asked(method, order_book_ids,
    start_date, end_date)`` (the caller's client's ``execute`` of
    "get_st_days" or "get_suspended_days"): per id (order and repeats kept;
    one id given as text counts as a list of it) whether its list of days is
    not empty, as a new numpy bool array.  The checks and their errors are
    the remote method's.  None when ``asked`` is not the ``execute`` of this
    package's client or ``method`` names neither method; the caller then
    asks ``asked``."""
    if _own_execute(asked, method, st_days):
        bit = tables.ST
    elif _own_execute(asked, method, suspended_days):
        bit = tables.SUSPENDED
    else:
        return None
    store = _current()
    request, _ = memo.asked(store, order_book_ids)
    start, end = tables.day_range(start_date, end_date)
    return tables.status(store).flags(request.slots, bit, start, end)


# ---------------------------------------------------------------------------
# Market data
# ---------------------------------------------------------------------------


@_one_store
def get_price(order_book_ids, start_date, end_date, frequency="1d", fields=None, adjust_type="post", expect_df=False):
    """Daily bars of ``order_book_ids`` from ``start_date`` to ``end_date``.

    ``fields``: any of open, close, high, low, volume, total_turnover,
    num_trades (default all).  ``adjust_type``: "none" (as traded), "post"
    (prices times the cumulative adjustment factor), "pre" (prices scaled to
    the latest factor), and "post_volume" / "pre_volume", which also divide
    volume by the same scale.  Rows exist for the days an instrument has a
    price row in the store (suspended days included, with volume 0).

    Result with ``expect_df=True``: a DataFrame indexed by (order_book_id,
    date) with one column per field.  Otherwise: one id and one field -> a
    Series indexed by date; one id, several fields -> date-by-field table;
    several ids, one field -> date-by-id table; several of both -> the
    (order_book_id, date) table.  None when there is no row at all; unknown
    ids and fields are left out.
    """
    store = _current()
    selection, single_id = memo.select(store, order_book_ids)
    start, end = ensure_date_range(start_date, end_date)
    ensure_choice(frequency, "frequency", ("1d",))
    names, single_field = ensure_names(fields, "fields", allow_none=True)
    if names is None:
        names = list(schema.PRICE_FIELDS)
    ensure_choice(adjust_type, "adjust_type", schema.ADJUST_TYPES)
    fields = [f for f in names if f in schema.PRICE_FIELDS]
    ids = selection.known
    if not fields or not ids:
        return None
    adjusting = adjust_type != "none"
    key = (store.serial, "adjusted", adjust_type, tuple(fields), ids, start.value, end.value)
    caching = adjusting and cache.panels.enabled
    done = cache.panels.get(key) if caching else None
    if done is not None:
        return _shape(done, done.columns, fields, single_id, single_field, expect_df)
    panel = store.panel(
        "prices", fields + (["adj_factor"] if adjusting else []), ids, start, end, codes=selection.codes
    )
    if not len(panel):
        return None
    columns = dict(panel.columns)
    if adjusting:
        factor = np.nan_to_num(columns.pop("adj_factor"), nan=1.0)
        if adjust_type.startswith("pre"):
            factor /= store.latest_adj_factor(ids)[panel.pos]
        for f in ("open", "close", "high", "low"):
            if f in columns:
                columns[f] = columns[f] * factor
        if adjust_type.endswith("_volume") and "volume" in columns:
            columns["volume"] = columns["volume"] / factor
        if caching:
            # the adjusted bars too are computed once; the copy below keeps
            # them the cache's
            panel = panel.derive(columns).freeze()
            cache.panels.put(key, panel, panel.nbytes)
    return _shape(panel, columns, fields, single_id, single_field, expect_df)


@_one_store
def _price_parts(order_book_ids, start_date, end_date, fields, adjust_type):
    """``price_tables``' parts for this module's own ``get_price``: the
    store's whole columns of the fields (``Store.whole_columns``' dict) with
    the factors, divisors, scales and the shared-tables key added; None when
    the store cannot answer so.  A field's raw column is read only when the
    panel cache lacks the engine's kept table of it, and is not kept in the
    cache on this road (the engine keeps what it cuts from it) until the
    field is asked for over a second window: ``values`` reads any other
    field of the call when it is looked up, and keeps none of them."""
    store = _current()
    selection, _ = memo.select(store, order_book_ids)
    start, end = ensure_date_range(start_date, end_date)
    fields, _ = ensure_names(fields, "fields")
    ensure_choice(adjust_type, "adjust_type", schema.ADJUST_TYPES)
    ids = selection.known
    if not ids or not fields or any(f not in schema.PRICE_FIELDS for f in fields):
        return None
    adjusting = adjust_type != "none"
    names = fields + (["adj_factor"] if adjusting else [])
    got = store.whole_columns("prices", names, selection, start, end, fleeting=fields)
    if got is None:
        return None
    values = got["values"]
    got["factor"] = values.pop("adj_factor") if adjusting else None
    got["latest"] = None
    if adjust_type.startswith("pre"):
        served = set(got["ids"])
        latest = store.latest_adj_factor(ids)
        got["latest"] = latest[[i for i, oid in enumerate(ids) if oid in served]]
    scale = dict.fromkeys(fields, 0)
    if adjusting:
        for f in ("open", "close", "high", "low"):
            if f in scale:
                scale[f] = 1
        if adjust_type.endswith("_volume") and "volume" in scale:
            scale["volume"] = -1
    got["scale"] = scale
    got["shared"] = shared = _shared_tables(store, adjust_type, got)
    if isinstance(values, FleetingColumns):
        unkept = fields if shared is None else [f for f in fields if shared[0].get(shared[1] + (f,)) is None]
        # a field cut over more than one window (days, ids, adjustment) keeps its raw column:
        # each new window is then cut with no read of the store
        windows = store.derived("engine table windows", dict)
        again = [f for f in unkept if shared is not None and windows.setdefault(f, shared[1]) != shared[1]]
        # the others are read one at a time as the engine looks them up, and go once cut
        if not values.load(again, keep=again):
            return None
    return got


def _shared_tables(store, adjust_type, got):
    """Where the engine may keep the tables it cuts from these parts for the
    calls that follow over the same ids and days: (the panel cache, the key
    of what the tables are cut from, to which the engine adds the field), or
    None with the cache off.  Everything a table is made of is a function of
    the key: the store (its whole columns, row flags and factors), the
    adjustment, the days and the rows and divisors of the served ids.  The
    entries go with the store's other entries."""
    if not cache.panels.enabled:
        return None
    rows = np.ascontiguousarray(got["rows"], dtype=np.int64).tobytes()
    latest = got["latest"]
    latest = None if latest is None else np.ascontiguousarray(latest, dtype=np.float64).tobytes()
    return cache.panels, (store.serial, "engine table", adjust_type, got["lo"], got["hi"], rows, latest)


def _own(values):
    """``values`` itself when the caller may have it, else a copy (arrays of a
    cached panel are read-only and stay the cache's)."""
    return values if values.flags.writeable else values.copy()


def _frame(panel, columns, fields):
    # a shallow copy of the panel's index: names set on it stay the caller's
    index = panel.multi_index().copy()
    if fields and all(columns[f].dtype == np.float64 for f in fields):
        # the fields stacked into the one block pandas would keep them in (a new array, the
        # caller's own): a fraction of the time of a table built column by column
        return pd.DataFrame(np.stack([columns[f] for f in fields]).T, index=index, columns=list(fields), copy=False)
    return pd.DataFrame({f: _own(columns[f]) for f in fields}, index=index, columns=fields, copy=False)


def _shape(panel, columns, fields, single_id, single_field, expect_df):
    if expect_df or (not single_id and not single_field):
        return _frame(panel, columns, fields)
    if single_id:
        index = _days_to_index(panel.days)
        if single_field:
            return pd.Series(_own(columns[fields[0]]), index=index, name=fields[0])
        return pd.DataFrame({f: _own(columns[f]) for f in fields}, index=index, columns=fields, copy=False)
    return panel.wide(columns[fields[0]])


@_one_store
def get_factor(order_book_ids, factor, start_date, end_date, universe=None, expect_df=False):
    """Values of the fundamental field(s) ``factor`` on every trading date from
    ``start_date`` to ``end_date`` (financial fields from the latest report
    announced by each date; see ``get_all_factor_names``).

    With ``expect_df=True``: a DataFrame indexed by (order_book_id, date) with
    one column per field and a row for each requested id and trading date (NaN
    where there is no value).  Otherwise, for one field: over a single day
    (start equal to end) a Series indexed by order_book_id, else a date-by-id
    table; for several fields the (order_book_id, date) table.  None when no
    requested id or field is known or the range holds no trading date.
    ``universe`` is accepted for the caller's convenience and does not filter.
    """
    store = _current()
    selection, _ = memo.select(store, order_book_ids)
    names, single_field = ensure_names(factor, "factor")
    start, end = ensure_date_range(start_date, end_date)
    if universe is not None and not isinstance(universe, str):
        raise ValueError("universe: expected None or text, got {!r}".format(universe))
    fields = [f for f in names if f in schema.FACTOR_FIELD_TABLE]
    ids = selection.known
    if not fields or not ids or not len(store.dates_between(start, end)):
        return None
    by_table = {}
    for f in fields:
        by_table.setdefault(schema.FACTOR_FIELD_TABLE[f], []).append(f)
    panel, columns = None, {}
    for table, cols in by_table.items():
        # every grid panel has the same rows: (id, trading day) in order
        part = store.panel(table, cols, ids, start, end, grid=True, codes=selection.codes)
        panel = panel or part
        columns.update(part.columns)
    if expect_df or not single_field:
        return _frame(panel, columns, fields)
    if start == end:
        # one trading day on the grid: a row per known id, in order
        index = selection.id_index() if len(panel) == len(ids) else pd.Index([ids[p] for p in panel.pos])
        return pd.Series(_own(columns[fields[0]]), index=index.rename("order_book_id"), name=fields[0])
    return panel.wide(columns[fields[0]])


@_one_store
def _factor_cut(order_book_ids, factor, start_date, end_date, universe):
    """``factor_table``'s table for this module's own ``get_factor``, cut
    straight from whole columns; None when the field is not served so."""
    if not isinstance(factor, str):
        return None
    store = _current()
    selection, _ = memo.select(store, order_book_ids)
    start, end = ensure_date_range(start_date, end_date)
    if universe is not None and not isinstance(universe, str):
        return None
    table = schema.FACTOR_FIELD_TABLE.get(factor)
    if table is None or table == "financials":
        return None
    if not selection.known:
        return None
    got = store.whole_columns(table, [factor], selection, start, end, grid=True)
    if got is None:
        return None
    lo, hi = got["lo"], got["hi"]
    whole = got["values"][factor]
    span = selection.span()
    # the caller's own copy: a block copy when the ids are consecutive rows
    values = (np.array(whole[span[0] : span[1], lo:hi]) if span else whole[got["rows"], lo:hi]).T
    return pd.DataFrame(values, index=store.day_index(lo, hi), columns=selection.id_index(), copy=False)


def get_all_factor_names():
    """Names of the fields that ``get_factor`` serves."""
    return list(schema.FACTOR_FIELD_TABLE)


@_one_store
def get_style_factor_exposure(order_book_ids, start_date, end_date, factors=None):
    """Style-factor exposures: a DataFrame indexed by (order_book_id, date)
    with one column per style factor (``factors``: a name, a list, or None for
    all ten), or None when the store has none for the request."""
    store = _current()
    selection, _ = memo.select(store, order_book_ids)
    start, end = ensure_date_range(start_date, end_date)
    names, _ = ensure_names(factors, "factors", allow_none=True)
    names = list(schema.STYLE_FACTORS) if names is None else [f for f in names if f in schema.STYLE_FACTORS]
    ids = selection.known
    if not names or not ids:
        return None
    panel = store.panel("style_exposures", names, ids, start, end, codes=selection.codes)
    if not len(panel):
        return None
    return _frame(panel, panel.columns, names)


# ---------------------------------------------------------------------------
# Wide tables: the factor engine's road
# ---------------------------------------------------------------------------
#
# Each call answers for the client functions it is given (by default the
# package's current ``korvane.get_price``, ``get_factor`` and
# ``all_instruments``, a replacement included): straight from the store when
# they are this module's own, else by calling them and reshaping their answer.
# So a replaced function, or a stand-in client's, is always what is served.


def _given(func, name):
    """``func``, or the package's current client function ``name`` when
    ``func`` is None."""
    return getattr(sys.modules[__package__], name) if func is None else func


def _own_client(name):
    """This module's own client function ``name``."""
    return globals()[name]


def price_tables(order_book_ids, start_date, end_date, fields, adjust_type="post", get_price=None):
    """Daily bars as date-by-id tables, one per field of ``fields`` (a
    list): what ``get_price(order_book_ids, start_date, end_date,
    frequency="1d", adjust_type=adjust_type, fields=fields, expect_df=True)``
    answers, unstacked at "order_book_id", with 0 where an id has no bar on a
    trading day of the range.  ``get_price``: the function whose answer is
    wanted (default: ``korvane.get_price`` as it stands).

    A dict, in one of two forms:

    - ``{"long": answer}``: that function's own answer (None when it has
      none), for the caller to unstack; the form whenever ``get_price`` is
      not this package's own.
    - the parts the tables are cut from, with no long table in between, when
      ``get_price`` is this package's own and the store keeps the bars as
      whole columns: ``ids`` (the served ids, in request order), ``rows``
      (their rows in the whole columns), ``lo`` and ``hi`` (the range's
      trading days are calendar columns ``lo`` to ``hi - 1``), ``has_row``
      (rows by calendar days: whether the bar exists), ``values`` ({field:
      rows by calendar days}; a field it does not hold is read when looked
      up, and is not kept by it), ``factor`` (the adjustment factors, rows by
      calendar days, None without adjustment), ``latest`` (per served id,
      the factor that "pre" divides by, else None), ``scale`` ({field: 1
      times the factor, -1 divided by it, 0 as stored}) and ``shared``
      (where tables cut from these parts may be kept for the calls that
      follow: (cache, key), the field appended to the key; or None).  A
      field's table holds, on trading day ``lo + d`` and for served id ``j``,
      0 where ``has_row`` is false, else the value times or divided by the
      factor (NaN counts as 1) over ``latest`` when given.  The arrays are
      read-only.
    """
    asked = _given(get_price, "get_price")
    if asked is _own_client("get_price"):
        parts = _price_parts(order_book_ids, start_date, end_date, fields, adjust_type)
        if parts is not None:
            return parts
    return {
        "long": asked(
            order_book_ids,
            start_date,
            end_date,
            frequency="1d",
            adjust_type=adjust_type,
            fields=fields,
            expect_df=True,
        )
    }


def factor_table(order_book_ids, factor, start_date, end_date, universe=None, get_factor=None):
    """One field as a date-by-id table: what ``get_factor(order_book_ids,
    factor, start_date, end_date, universe=universe, expect_df=True)``
    answers for the field ``factor`` (a name), unstacked at
    "order_book_id"; None when that answer is None.  ``get_factor``: the
    function whose answer is wanted (default: ``korvane.get_factor`` as it
    stands).  With this package's own ``get_factor`` a daily field is cut
    straight from the store's whole columns: every known id on every trading
    day of the range.  The table is the caller's."""
    asked = _given(get_factor, "get_factor")
    if asked is _own_client("get_factor"):
        table = _factor_cut(order_book_ids, factor, start_date, end_date, universe)
        if table is not None:
            return table
    answer = asked(order_book_ids, factor, start_date, end_date, universe=universe, expect_df=True)
    if answer is None:
        return None
    return answer[factor].unstack("order_book_id")


def listed_bars_on(date, all_instruments=None, get_price=None):
    """Whether some common stock listed on ``date`` has a bar on it: the
    stocks of ``all_instruments("CS", date=date)``, and one
    ``get_price(ids, date, date, fields="volume")`` of all of them; False
    when none is listed or that answer is None or empty.  The functions
    default to ``korvane.all_instruments`` and ``korvane.get_price`` as they
    stand.  With this package's own functions the answer is kept per store
    and date (a store's rows never change)."""
    listing = _given(all_instruments, "all_instruments")
    prices = _given(get_price, "get_price")
    if listing is _own_client("all_instruments") and prices is _own_client("get_price"):
        return _listed_bars_kept(date)
    order_book_ids = listing("CS", date=date).order_book_id.tolist()
    bars = prices(order_book_ids, date, date, fields="volume") if order_book_ids else None
    return bars is not None and len(bars) > 0


@_one_store
def _listed_bars_kept(date):
    store = _current()
    day = ensure_date(date, "date")
    answers = store.derived("listed_bars_on", dict)
    answer = answers.get(day.value)
    if answer is None:
        ids = all_instruments("CS", date=day)["order_book_id"].tolist()
        bars = get_price(ids, day, day, fields="volume") if ids else None
        answer = bars is not None and len(bars) > 0
        if len(answers) >= 64:
            answers.clear()
        answers[day.value] = answer
    return answer
