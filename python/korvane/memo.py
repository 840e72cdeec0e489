"""Reference tables held in memory per store: the instruments, the id lists
asked for, and index membership.

The analysis layer asks, date after date, which stocks belong to an index
and when they were listed, for the same pool of ids; the factor engine asks
for the same ids at every evaluation.  Each answer is computed here from
arrays built once per ``Store`` (on first use, under the store's lock) and
dropped with it, so a store switched by ``init`` or rebuilt on disk is never
answered from stale tables.  Status and industry tables are in ``tables``.

Days are integers (days since 1970-01-01); periods are half open.
"""

import collections
import threading

import numpy as np
import pandas as pd

from .validators import ensure_order_book_ids

_NEVER = np.iinfo(np.int64).max  # an open end
_ALWAYS = np.iinfo(np.int64).min  # an open start
_EPOCH = np.datetime64("1970-01-01", "D")

#: the index name answered with every common stock listed on the day
ALL_STOCKS = "all"


def to_days(values, missing):
    """datetime64 values -> int64 days since the epoch, NaT -> ``missing``."""
    values = np.asarray(values, dtype="datetime64[ns]")
    days = (values.astype("datetime64[D]") - _EPOCH).astype(np.int64)
    return np.where(np.isnat(values), missing, days)


def date_ints(days):
    """int days since the epoch -> YYYYMMDD integers."""
    d = np.asarray(days, dtype="int64").astype("datetime64[D]")
    years = d.astype("datetime64[Y]")
    months = d.astype("datetime64[M]")
    return (
        (years.astype(np.int64) + 1970) * 10000
        + (months - years).astype(np.int64) * 100
        + 100
        + (d - months).astype(np.int64)
        + 1
    )


class Instruments:
    """The store's instruments as arrays, in the store's (sorted) id order."""

    def __init__(self, store):
        ins = store.instruments
        self.index = ins.index
        self.ids = ins.index.to_numpy(dtype=object)
        self.listed = to_days(ins["listed_date"], _NEVER)
        self.delisted = to_days(ins["de_listed_date"], _NEVER)
        self.stock = (ins["type"] == "CS").to_numpy(dtype=bool)

        self.row = {oid: i for i, oid in enumerate(self.ids.tolist())}
        self.slot = _Slots(self.row, len(self.ids))
        self._recent = collections.OrderedDict()
        self._asked = []  # (ids, Asked), the latest first
        self._lock = threading.Lock()

    def asked(self, order_book_ids, name="order_book_ids"):
        """``(Asked, single)`` for the ids a caller passed (checked as
        ``ensure_order_book_ids`` checks them).  The factor engine asks for
        the same few thousand ids at every evaluation, and the analysis for
        the same pool at every date, often as a new list of new strings:
        the last few lists and tuples of text are kept, by content, so a
        list seen before is not checked again."""
        asked = _as_list(order_book_ids)
        if asked is not None:
            with self._lock:
                for k, (seen, hit) in enumerate(self._asked):
                    # the same length first; equal lists of the same texts compare in C,
                    # mostly by identity
                    if len(seen) == len(asked) and seen == asked:
                        self._asked.pop(k)
                        # equal texts that are other objects compare by content: keep the
                        # caller's, so that its next call compares by identity
                        self._asked.insert(0, (seen if seen[0] is asked[0] else list(asked), hit))
                        return hit, False
        if asked is not None and set(map(type, asked)) == {str}:  # one pass in C
            hit = Asked(self, asked)
            with self._lock:
                self._asked.insert(0, (list(asked), hit))  # a copy nobody changes
                del self._asked[_SELECTIONS_KEPT:]
            return hit, False
        if asked is None and order_book_ids is not None and not isinstance(order_book_ids, (str, bytes, dict)):
            try:
                order_book_ids = list(order_book_ids)  # an iterator is read once
            except TypeError:
                pass  # refused just below
        requested, single = ensure_order_book_ids(order_book_ids, name)
        return Asked(self, requested if single else order_book_ids, requested), single

    def select(self, order_book_ids, name="order_book_ids"):
        """``(Selection, single)`` for the ids a caller passed (see
        ``asked``)."""
        hit, single = self.asked(order_book_ids, name)
        return hit.selection(), single

    def codes(self, ids):
        """Row of each id (-1 for an unknown one), as a read-only array.  The
        analysis asks several questions of one pool in a row, so the codes of
        the last few id lists are kept."""
        key = Ids(ids)  # hashed once for the lookups below
        with self._lock:
            hit = self._recent.get(key)
            if hit is not None:
                self._recent.move_to_end(key)
                return hit
        row = self.row
        out = np.fromiter((row.get(i, -1) for i in key), dtype=np.int64, count=len(key))
        out.flags.writeable = False
        with self._lock:
            self._recent[key] = out
            while len(self._recent) > 8:
                self._recent.popitem(last=False)
        return out

    def listed_on(self, codes, days):
        """(len(codes), len(days)) booleans: listed on each day; False for -1."""
        ok = codes >= 0
        c = np.where(ok, codes, 0)
        first, stop = self.listed[c], self.delisted[c]
        return ok[:, None] & (first[:, None] <= days[None, :]) & (days[None, :] < stop[:, None])


def _as_list(values):
    """A list or tuple of ids as a list to compare with the ones seen before
    (the list itself), or None for anything else (not remembered)."""
    if type(values) is list:
        return values if values else None
    if type(values) is tuple:
        return list(values) if values else None
    return None


_SELECTIONS_KEPT = 16


class Ids(tuple):
    """A tuple of ids that hashes its items once: a key of thousands of ids
    is looked up several times per call (memos, the panel cache)."""

    def __new__(cls, items=()):
        self = super().__new__(cls, items)
        self._hash = tuple.__hash__(self)
        return self

    def __hash__(self):
        return self._hash

    def __reduce__(self):
        return (Ids, (tuple(self),))


class _Slots(dict):
    """Instrument rows by id; an unknown id reads as the number of
    instruments (the extra slot of the per-store tables)."""

    __slots__ = ("_missing",)

    def __init__(self, row, missing):
        super().__init__(row)
        self._missing = missing

    def __missing__(self, key):
        return self._missing


class Asked:
    """One request's ids checked against a store: ``items`` (as asked, in
    order, repeats kept, a tuple), ``unique`` (without repeats, first kept,
    a tuple) and their ``slots``: each id's row in the store's instruments,
    or the number of instruments for an id the store does not list (the
    extra slot of the per-store tables, never flagged).  Shared by every
    call that repeats the request, so nothing in it changes once made;
    what only some answers need is worked out on first use."""

    __slots__ = ("items", "slots", "_slot", "_unique", "_unique_slots", "_missing", "_selection", "_index")

    def __init__(self, instruments, items, unique=None):
        self._slot = instruments.slot.__getitem__
        self.items = tuple(items)
        self.slots = np.fromiter(map(self._slot, self.items), np.int64, len(self.items))
        self.slots.flags.writeable = False
        self._unique = None if unique is None else tuple(unique)
        self._unique_slots = None
        self._missing = len(instruments.ids)
        self._selection = None
        self._index = None

    @property
    def unique(self):
        if self._unique is None:
            self._unique = tuple(dict.fromkeys(self.items))
        return self._unique

    @property
    def unique_slots(self):
        if self._unique_slots is None:
            unique = self.unique
            if len(unique) == len(self.items):
                self._unique_slots = self.slots
            else:
                slots = np.fromiter(map(self._slot, unique), np.int64, len(unique))
                slots.flags.writeable = False
                self._unique_slots = slots
        return self._unique_slots

    def selection(self):
        """The ``Selection`` of the ids the store lists."""
        if self._selection is None:
            known = self.unique_slots != self._missing
            self._selection = Selection([i for i, k in zip(self.unique, known.tolist()) if k], self.unique_slots[known])
        return self._selection

    def id_index(self):
        """``pandas.Index`` of ``items`` named order_book_id (a new object
        each time, sharing the immutable values)."""
        if self._index is None:
            self._index = pd.Index(list(self.items), name="order_book_id")
        return self._index.copy()


class Selection:
    """Requested ids checked against one store: ``known`` (those the store
    lists, in request order without repeats, as a tuple) and ``codes``
    (their rows, read-only).  A selection is shared by every call that
    repeats the request, so nothing in it changes once made: what is derived
    from it is built once and handed out as copies."""

    __slots__ = ("known", "codes", "_lock", "_index", "_served", "_span")

    def __init__(self, known, codes):
        self.known = Ids(known)
        codes.flags.writeable = False
        self.codes = codes
        self._lock = threading.Lock()
        self._index = None
        self._served = collections.OrderedDict()
        self._span = None

    def id_index(self):
        """``pandas.Index`` of the known ids named order_book_id (a new
        object each time, sharing the immutable values)."""
        index = self._index
        if index is None:
            index = self._index = pd.Index(list(self.known), name="order_book_id")
        return index.copy()

    def span(self):
        """(first, stop) when the codes are consecutive rows, else None."""
        if self._span is None:
            c = self.codes
            run = len(c) > 0 and int(c[-1]) - int(c[0]) == len(c) - 1 and bool(np.all(np.diff(c) == 1))
            self._span = (int(c[0]), int(c[-1]) + 1) if run else False
        return self._span or None

    def served(self, key, build):
        """What ``build()`` makes for ``key`` (a table and a calendar
        window), made once per key; the last few keys are kept."""
        with self._lock:
            hit = self._served.get(key)
            if hit is not None:
                self._served.move_to_end(key)
                return hit
        value = build()
        with self._lock:
            self._served[key] = value
            while len(self._served) > 8:
                self._served.popitem(last=False)
        return value


def instruments(store):
    return store.derived("instruments", lambda: Instruments(store))


def asked(store, order_book_ids, name="order_book_ids"):
    """``(Asked, single)`` of the ids against ``store`` (see
    ``Instruments.asked``)."""
    return instruments(store).asked(order_book_ids, name)


def select(store, order_book_ids, name="order_book_ids"):
    """``(Selection, single)`` of the ids against ``store`` (see
    ``Instruments.select``)."""
    return instruments(store).select(order_book_ids, name)


def _to_day(ts):
    return int((np.datetime64(ts.to_datetime64(), "D") - _EPOCH).astype(np.int64))


class Membership:
    """Periods of an index's members: ids, starts and ends as arrays."""

    def __init__(self, ids, starts, ends):
        self.ids = ids
        self.starts = starts
        self.ends = ends
        self._bounds = np.unique(self.boundaries())
        self._on = {}  # stretch between two bounds -> its members

    def __len__(self):
        return len(self.ids)

    def on(self, day):
        """Sorted ids that are members on ``day`` (a new list).  Members
        change only on the periods' bounds: the list of each stretch between
        two of them is made once."""
        k = int(np.searchsorted(self._bounds, day, side="right"))
        members = self._on.get(k)
        if members is None:
            inside = (self.starts <= day) & (day < self.ends)
            members = sorted(set(self.ids[inside].tolist()))
            if len(self._on) >= 512:
                self._on.pop(next(iter(self._on), None), None)
            self._on[k] = members
        return list(members)

    def inside(self, days):
        """(member row, day) booleans."""
        return (self.starts[:, None] <= days[None, :]) & (days[None, :] < self.ends[:, None])

    def boundaries(self):
        """Days on which a period starts or ends."""
        return np.concatenate([self.starts, self.ends[self.ends != _NEVER]])


def membership(store, code):
    """The members' periods of the index ``code``.  The name "all" stands for
    every common stock over its listing (unless the store has an index of
    that name)."""

    def build():
        m = store.index_members
        m = m[m["index_code"] == code]
        if not len(m) and code == ALL_STOCKS:
            ins = instruments(store)
            keep = ins.stock & (ins.listed != _NEVER)
            return Membership(ins.ids[keep], ins.listed[keep], ins.delisted[keep])
        return Membership(
            m["order_book_id"].to_numpy(dtype=object), to_days(m["start_date"], _ALWAYS), to_days(m["end_date"], _NEVER)
        )

    return store.derived(("index", code), build)
