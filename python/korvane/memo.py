"""Status, membership and reference tables held in memory per store.

The analysis layer asks, date after date, which stocks are suspended or ST,
which belong to an index, which industry each is in and when it was listed.
Each answer is computed here from arrays built once per ``Store`` (on first
use, under the store's lock) and dropped with it, so a store switched by
``init`` or rebuilt on disk is never answered from stale tables.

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
        self._recent = collections.OrderedDict()
        self._selections = []  # (ids, Selection), the latest first
        self._lock = threading.Lock()

    def select(self, order_book_ids, name="order_book_ids"):
        """``(Selection, single)`` for the ids a caller passed (checked as
        ``ensure_order_book_ids`` checks them).  The factor engine asks for
        the same few thousand ids at every evaluation, often as a new list
        of new strings: the selections of the last few lists and tuples of
        text are kept, by content."""
        asked = _as_list(order_book_ids)
        if asked is not None:
            with self._lock:
                for k, (seen, hit) in enumerate(self._selections):
                    # the same length first; equal lists of the same texts compare in C,
                    # mostly by identity
                    if len(seen) == len(asked) and seen == asked:
                        self._selections.insert(0, self._selections.pop(k))
                        return hit, False
        requested, single = ensure_order_book_ids(order_book_ids, name)
        row = self.row
        known = [i for i in requested if i in row]
        codes = np.fromiter((row[i] for i in known), dtype=np.int64, count=len(known))
        selection = Selection(known, codes)
        if asked is not None and set(map(type, requested)) == {str}:
            with self._lock:
                self._selections.insert(0, (list(asked), selection))  # a copy nobody changes
                del self._selections[_SELECTIONS_KEPT:]
        return selection, single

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


def select(store, order_book_ids, name="order_book_ids"):
    """``(Selection, single)`` of the ids against ``store`` (see
    ``Instruments.select``)."""
    return instruments(store).select(order_book_ids, name)


def _traded(store):
    """(instrument, calendar day) booleans: a price row with non-zero volume."""

    def build():
        ins = instruments(store)
        cal = store.cal_days
        out = np.zeros((len(ins.ids), len(cal)), dtype=bool)
        if not len(ins.ids) or not len(cal):
            return out
        res = store.query(
            "WITH k AS (SELECT unnest($ids) AS order_book_id, "
            "generate_subscripts($ids, 1) - 1 AS pos) "
            "SELECT k.pos::INTEGER AS pos, (p.date - DATE '1970-01-01')::INTEGER AS day "
            "FROM prices p JOIN k ON p.order_book_id = k.order_book_id "
            "WHERE p.volume IS NOT NULL AND p.volume <> 0 AND NOT isnan(p.volume)",
            {"ids": ins.ids.tolist()},
        )
        pos = np.asarray(res["pos"], dtype=np.int64)
        day = np.asarray(res["day"], dtype=np.int64)
        at = np.minimum(np.searchsorted(cal, day), len(cal) - 1)
        on = cal[at] == day
        out[pos[on], at[on]] = True
        return out

    return store.derived("traded", build)


class Periods:
    """Half-open periods per instrument as a compact day matrix: the rows of
    the instruments that have any period, plus one empty row for the rest."""

    def __init__(self, n_instruments, cal, codes, starts, ends):
        used, rows = np.unique(codes, return_inverse=True)
        self.row_of = np.full(n_instruments + 1, len(used), dtype=np.int64)
        self.row_of[used] = np.arange(len(used))
        lo = np.searchsorted(cal, starts, side="left")
        hi = np.searchsorted(cal, ends, side="left")
        steps = np.zeros((len(used) + 1, len(cal) + 1), dtype=np.int32)
        np.add.at(steps, (rows, lo), 1)
        np.add.at(steps, (rows, hi), -1)
        self.matrix = np.cumsum(steps, axis=1)[:, :-1] > 0

    def block(self, codes, lo, hi):
        return self.matrix[self.row_of[codes], lo:hi]


def _st(store):
    def build():
        ins = instruments(store)
        st = store.st_periods
        return Periods(
            len(ins.ids),
            store.cal_days,
            ins.codes(st["order_book_id"].tolist()),
            to_days(st["start_date"], _ALWAYS),
            to_days(st["end_date"], _NEVER),
        )

    return store.derived("st", build)


def _day_window(store, start, end):
    """Calendar positions [lo, hi) of the trading days in [start, end]."""
    cal = store.cal_days
    return (int(np.searchsorted(cal, start, side="left")), int(np.searchsorted(cal, end, side="right")))


def _by_id(ids, mask, ints):
    out = {i: [] for i in ids}
    for r in np.flatnonzero(mask.any(axis=1)):
        out[ids[r]] = ints[mask[r]].tolist()
    return out


def st_days(store, ids, start, end):
    """{id: [YYYYMMDD, ...]} of the trading days in [start, end] (int days) on
    which each id is ST; every id is a key."""
    lo, hi = _day_window(store, start, end)
    if not ids or lo >= hi:
        return {i: [] for i in ids}
    codes = instruments(store).codes(ids)
    codes = np.where(codes >= 0, codes, len(instruments(store).ids))
    mask = _st(store).block(codes, lo, hi)
    return _by_id(ids, mask, date_ints(store.cal_days[lo:hi]))


def suspended_days(store, ids, start, end):
    """{id: [YYYYMMDD, ...]} of the trading days in [start, end] (int days) on
    which each id was listed but has no price row or zero volume; days after
    the store's last price date are not judged.  Every id is a key."""
    if store.last_price_date is None:
        return {i: [] for i in ids}
    end = min(end, _to_day(store.last_price_date))
    lo, hi = _day_window(store, start, end)
    if not ids or lo >= hi:
        return {i: [] for i in ids}
    ins = instruments(store)
    codes = ins.codes(ids)
    days = store.cal_days[lo:hi]
    mask = ins.listed_on(codes, days)
    mask &= ~_traded(store)[np.where(codes >= 0, codes, 0), lo:hi]
    return _by_id(ids, mask, date_ints(days))


def _to_day(ts):
    return int((np.datetime64(ts.to_datetime64(), "D") - _EPOCH).astype(np.int64))


class Membership:
    """Periods of an index's members: ids, starts and ends as arrays."""

    def __init__(self, ids, starts, ends):
        self.ids = ids
        self.starts = starts
        self.ends = ends

    def __len__(self):
        return len(self.ids)

    def on(self, day):
        """Sorted ids that are members on ``day``."""
        inside = (self.starts <= day) & (day < self.ends)
        return sorted(set(self.ids[inside].tolist()))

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


class Industries:
    """One classification source's periods, sorted by id then start."""

    def __init__(self, rows, instruments):
        self.instruments = instruments
        self.ids = rows["order_book_id"].to_numpy(dtype=object)
        self.rows_code = instruments.codes(self.ids.tolist())
        self.starts = to_days(rows["start_date"], _ALWAYS)
        self.ends = to_days(rows["end_date"], _NEVER)
        self.codes = rows["first_industry_code"].to_numpy(dtype=object)
        self.names = rows["first_industry_name"].to_numpy(dtype=object)
        self.template = rows[["first_industry_code", "first_industry_name"]].iloc[:0]

    def on(self, requested, day):
        """One row per requested id (order and repeats kept), indexed by
        order_book_id: the classification on ``day``, NaN where none.  Of
        overlapping periods of an id the one starting last wins."""
        active = np.flatnonzero((self.starts <= day) & (day < self.ends))
        if len(active):
            ids = self.ids[active]
            last = np.ones(len(active), dtype=bool)
            last[:-1] = ids[1:] != ids[:-1]
            active = active[last]
        active = active[self.rows_code[active] >= 0]
        # the row in force for each instrument (-1: none)
        best = np.full(len(self.instruments.ids) + 1, -1, dtype=np.int64)
        best[self.rows_code[active]] = active
        codes = self.instruments.codes(requested)
        at = best[np.where(codes >= 0, codes, len(self.instruments.ids))]
        found = at >= 0
        rows = np.where(found, at, 0)
        columns = {}
        for name, values in (("first_industry_code", self.codes), ("first_industry_name", self.names)):
            col = values[rows] if len(values) else np.empty(len(requested), dtype=object)
            col = np.where(found, col, np.nan)
            columns[name] = (
                pd.array(col, dtype=self.template[name].dtype) if len(col) else self.template[name].array[:0]
            )
        return pd.DataFrame(columns, index=pd.Index(requested, name="order_book_id"))


def industries(store, source):
    def build():
        ind = store.industries
        return Industries(ind[ind["source"] == source], instruments(store))

    return store.derived(("industry", source), build)
