"""Status and industry tables held in memory per store.

The factor analysis asks, date after date and for the same few thousand
stocks, which of them are ST or suspended and which industry each is in.
These tables answer such a question by indexing arrays: the rows of the ids
come from the store's ``memo.Asked`` of the request (worked out once per id
list), the day picks a row of the table.  Built on the first question for a
store (under its lock, through ``Store.derived``) and dropped with it.

Days are integers (days since 1970-01-01); periods are half open.
"""

import bisect

import numpy as np
import pandas as pd

from . import memo
from .panels import _to_days
from .validators import ensure_date_range

#: status bits
ST = 1
SUSPENDED = 2


_INT_DAYS = {}  # YYYYMMDD integer -> days since the epoch, for the integer dates met


def day_range(start_date, end_date):
    """``(start, end)`` as days since the epoch, checked as
    ``ensure_date_range`` checks them.  The remote methods are asked with
    YYYYMMDD integers, the same few thousand again and again: an integer
    met before is read from a table (pure arithmetic: nothing of a store)."""
    if type(start_date) is int and type(end_date) is int:
        start, end = _INT_DAYS.get(start_date), _INT_DAYS.get(end_date)
        if start is not None and end is not None and start <= end:
            return start, end
    start, end = ensure_date_range(start_date, end_date)
    start, end = _to_days(start), _to_days(end)
    if len(_INT_DAYS) > 100_000:
        _INT_DAYS.clear()
    for value, day in ((start_date, start), (end_date, end)):
        if type(value) is int:
            _INT_DAYS[value] = day
    return start, end


class Status:
    """One byte of status bits per (trading day, instrument): ``ST`` on the
    days of an ST period, ``SUSPENDED`` on the days the instrument was listed
    but has no price row or a zero volume (days after the store's last price
    date are not judged).  Rows are the calendar's days, columns the store's
    instruments plus one never flagged (the slot of unknown ids), so a day's
    flags for a pool are one row read at the pool's slots; one more row, never
    flagged, stands for a day that is not a trading day."""

    def __init__(self, store):
        ins = memo.instruments(store)
        cal = store.cal_days
        n = len(ins.ids)
        self.cal = cal
        self._days = cal.tolist()  # for bisect: a few hundred nanoseconds a search
        self.bits = np.zeros((len(cal) + 1, n + 1), dtype=np.uint8)
        if not len(cal):
            return
        st = store.st_periods
        rows = ins.codes(st["order_book_id"].tolist())
        lo = np.searchsorted(cal, memo.to_days(st["start_date"], memo._ALWAYS), side="left")
        hi = np.searchsorted(cal, memo.to_days(st["end_date"], memo._NEVER), side="left")
        for r, a, b in zip(rows.tolist(), lo.tolist(), hi.tolist()):
            if r >= 0 and a < b:
                self.bits[a:b, r] |= ST
        if store.last_price_date is None or not n:
            return
        judged = int(np.searchsorted(cal, memo._to_day(store.last_price_date), side="right"))
        days = cal[:judged, None]
        idle = (ins.listed[None, :] <= days) & (days < ins.delisted[None, :])
        idle &= ~_traded(store, ins, cal[:judged])
        self.bits[:judged, :n] |= idle.view(np.uint8) * np.uint8(SUSPENDED)

    def window(self, start, end):
        """Calendar rows [lo, hi) of the trading days in [start, end]."""
        return bisect.bisect_left(self._days, start), bisect.bisect_right(self._days, end)

    def flags(self, slots, bit, start, end):
        """Per slot, whether ``bit`` is set on some trading day in [start,
        end]: a new bool array."""
        lo, hi = self.window(start, end)
        if hi - lo == 1:
            row = self.bits[lo].take(slots)
            return np.bitwise_and(row, bit, out=row).astype(bool)
        return ((self.bits[lo:hi, slots] & bit) != 0).any(axis=0)

    def on_days(self, slots, days):
        """The bits of each day of ``days`` (rows) at ``slots`` (columns): a
        new array, a row of zeros for a day that is not a trading day."""
        rows = [bisect.bisect_left(self._days, d) for d in days]
        rows = [r if r < len(self._days) and self._days[r] == d else len(self._days) for r, d in zip(rows, days)]
        return self.bits.take(rows, axis=0)[:, slots]  # rows first: a fraction of a 2-d pick's time

    def days_by_id(self, asked, bit, start, end):
        """{id: [YYYYMMDD, ...]} of the trading days in [start, end] on which
        ``bit`` is set, every id of ``asked`` a key, in order."""
        out = {i: [] for i in asked.unique}
        lo, hi = self.window(start, end)
        if lo >= hi or not asked.unique:
            return out
        block = (self.bits[lo:hi, asked.unique_slots] & bit) != 0
        hit = np.flatnonzero(block.any(axis=0))
        if len(hit):
            ints = memo.date_ints(self.cal[lo:hi])
            for c in hit.tolist():
                out[asked.unique[c]] = ints[block[:, c]].tolist()
        return out


def _traded(store, ins, days):
    """(day, instrument) booleans for ``days`` (the calendar's first days):
    a price row with a non-zero volume.  From the whole volume column where
    the store can serve it, else from the price rows."""
    out = np.zeros((len(days), len(ins.ids)), dtype=bool)
    if not len(days):
        return out
    got = store.whole_columns("prices", ["volume"], list(ins.ids), store.calendar[0], store.calendar[len(days) - 1])
    if got is not None:
        # the whole matrices are (instrument, calendar day), instruments in the store's order
        lo, hi = got["lo"], got["hi"]
        volume = got["values"]["volume"][:, lo:hi]
        out.T[:] = (got["has_row"][:, lo:hi] != 0) & (volume != 0) & ~np.isnan(volume)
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
    at = np.minimum(np.searchsorted(days, day), len(days) - 1)
    on = days[at] == day
    out[at[on], pos[on]] = True
    return out


def status(store):
    return store.derived("status", lambda: Status(store))


_STRETCHES_KEPT = 512


class Industries:
    """One classification source's periods (the store's rows, sorted by id
    then start) cut at every day a period starts or ends: between two such
    days every instrument's classification is fixed, so a day's answer is the
    row of its stretch, worked out once per stretch asked.  Of overlapping
    periods of an id the one starting last wins."""

    def __init__(self, rows, instruments):
        self._n = len(instruments.ids)
        self._slots = instruments.codes(rows["order_book_id"].tolist())
        starts = memo.to_days(rows["start_date"], memo._ALWAYS)
        ends = memo.to_days(rows["end_date"], memo._NEVER)
        self._bounds = np.unique(np.concatenate([starts[starts != memo._ALWAYS], ends[ends != memo._NEVER]]))
        self._first = np.searchsorted(self._bounds, starts, side="right")
        # stretch k holds the days from bound k-1 up to bound k; an open end covers the last
        self._stop = np.where(ends == memo._NEVER, len(self._bounds) + 1, np.searchsorted(self._bounds, ends, "right"))
        self._ids = rows["order_book_id"].to_numpy(dtype=object)
        self._stretches = {}
        # the answer's columns: each row's value, then a missing value (read at row -1)
        columns = rows[["first_industry_code", "first_industry_name"]]
        self.columns = {
            name: pd.concat([columns[name], columns[name].iloc[:0].reindex([0])], ignore_index=True).array
            for name in columns
        }
        # the names as categories, then -1 (read at row -1): none
        codes, names = pd.factorize(columns["first_industry_name"])
        self._name_codes = np.append(codes, -1).astype(np.int32)
        self.names = tuple(names)

    def stretch(self, day):
        """Per slot (instrument, then one for unknown ids), the row in force on
        ``day``, -1 where none (read-only)."""
        return self.stretch_at(int(np.searchsorted(self._bounds, day, side="right")))

    def stretch_at(self, k):
        """``stretch`` of the days of stretch ``k`` (from bound k-1 up to bound k)."""
        out = self._stretches.get(k)
        if out is None:
            active = np.flatnonzero((self._first <= k) & (k < self._stop))
            if len(active):
                ids = self._ids[active]
                last = np.ones(len(active), dtype=bool)
                last[:-1] = ids[1:] != ids[:-1]
                active = active[last]
            active = active[self._slots[active] >= 0]
            out = np.full(self._n + 1, -1, dtype=np.int32)
            out[self._slots[active]] = active
            out.flags.writeable = False
            if len(self._stretches) >= _STRETCHES_KEPT:
                self._stretches.pop(next(iter(self._stretches), None), None)
            self._stretches[k] = out
        return out

    def frame(self, asked, day):
        """``get_instrument_industry``'s table: one row per asked id (order
        and repeats kept), indexed by order_book_id."""
        at = self.stretch(day)[asked.slots]
        at[at < 0] = len(self._ids)  # the missing value
        return pd.DataFrame(
            {name: values.take(at) for name, values in self.columns.items()}, index=asked.id_index(), copy=False
        )

    def name_codes(self, asked, days):
        """Per day of ``days`` (rows) and asked id (columns; order and repeats
        kept), the position of the id's industry name in ``names``, -1 where
        it has none (a new int32 array)."""
        if not len(days):
            return np.empty((0, len(asked.slots)), dtype=np.int32)
        stretches = np.searchsorted(self._bounds, np.asarray(days, dtype=np.int64), side="right")
        used, rows = np.unique(stretches, return_inverse=True)
        names = np.stack([self._name_codes[self.stretch_at(k)] for k in used.tolist()])
        return names.take(rows.reshape(-1), axis=0)[:, asked.slots]


def industries(store, source):
    def build():
        ind = store.industries
        return Industries(ind[ind["source"] == source].reset_index(drop=True), memo.instruments(store))

    return store.derived(("industry", source), build)
