"""Panels: the rows of a daily table for requested ids, as arrays.

A ``Panel`` holds, per row, the position of its id in the requested ids and
its day (days since the epoch), and one float array per column, the rows in
(position, day) order.  Here too: putting rows in that order from the runs in
which DuckDB hands a join's rows over (``_row_runs``, ``_ordered``), cutting a
panel from whole (instrument, day) matrices (``_cut``), and days since the
epoch to and from pandas (``_days_to_index``, ``_to_days``).
"""

import types

import numpy as np
import pandas as pd

_EPOCH = np.datetime64("1970-01-01", "D")


def _days_to_index(days):
    """int days since the epoch -> DatetimeIndex[ns] named 'date'."""
    values = (np.asarray(days, dtype="int64").astype("datetime64[D]")).astype("datetime64[ns]")
    return pd.DatetimeIndex(values, name="date")


_DAY_NS = 86_400_000_000_000


def _to_days(ts):
    if ts.unit == "ns":  # what the argument checks return: the day from the integer
        return ts.value // _DAY_NS
    return int((np.datetime64(ts.to_datetime64(), "D") - _EPOCH).astype("int64"))


class Panel:
    """Rows of a daily table for requested ids: positions into the id list,
    days since the epoch, and one float array per column; the rows are in
    (position, day) order.  A panel handed out by ``Store.panel`` is frozen:
    its arrays are read-only and its column map cannot change (it may be
    shared through the panel cache)."""

    __slots__ = ("ids", "pos", "days", "columns", "_index", "_day_codes", "_wide_axes")

    def __init__(self, ids, pos, days, columns):
        self.ids = ids
        self.pos = pos
        self.days = days
        self.columns = columns
        self._index = None
        self._day_codes = None
        self._wide_axes = None

    def __len__(self):
        return len(self.pos)

    def freeze(self):
        for a in (self.pos, self.days, *self.columns.values()):
            a.flags.writeable = False
        self.columns = types.MappingProxyType(dict(self.columns))
        return self

    def derive(self, columns):
        """A panel of the same rows with other columns (sharing the index)."""
        other = Panel(self.ids, self.pos, self.days, columns)
        other._index, other._day_codes, other._wide_axes = self._index, self._day_codes, self._wide_axes
        return other

    @property
    def nbytes(self):
        return (
            self.pos.nbytes + self.days.nbytes + sum(a.nbytes for a in self.columns.values()) + 64 * len(self.ids) + 256
        )

    def _days_codes(self):
        if self._day_codes is None:
            self._day_codes = _dense_codes(self.days)
        return self._day_codes

    def multi_index(self):
        """(order_book_id, date) MultiIndex of the rows, without unused levels
        (immutable, so it is built once per panel)."""
        if self._index is None:
            pos_used, pos_codes = _sorted_codes(self.pos)
            day_used, day_codes = self._days_codes()
            self._index = pd.MultiIndex(
                levels=[pd.Index([self.ids[i] for i in pos_used]), _days_to_index(day_used)],
                codes=[pos_codes, day_codes],
                names=["order_book_id", "date"],
                verify_integrity=False,
            )
        return self._index

    def wide(self, values):
        """One column's values (an array in row order) as a date-by-id table
        of every id of the panel (all-NaN columns for ids without rows).
        The axes are built once per panel; the table gets copies of them."""
        day_used, day_codes = self._days_codes()
        if self._wide_axes is None:
            self._wide_axes = (_days_to_index(day_used), pd.Index(list(self.ids), name="order_book_id"))
        dates, cols = self._wide_axes
        # filled id by id, as the rows run (position, then day), into the column-by-column
        # block pandas keeps
        n_days, n_ids = len(day_used), len(cols)
        if len(values) == n_days * n_ids:  # a row for every id on every day: the rows are the block
            out = np.array(values, dtype=np.float64).reshape(n_ids, n_days)
        else:
            out = np.full(n_ids * n_days, np.nan)
            out[self.pos.astype(np.int64) * n_days + day_codes] = values
            out = out.reshape(n_ids, n_days)
        return pd.DataFrame(out.T, index=dates.copy(), columns=cols.copy(), copy=False)


def _sorted_codes(values):
    """``_dense_codes`` for values in ascending order: from the run lengths."""
    n = len(values)
    if not n:
        return values[:0], values[:0]
    starts = np.flatnonzero(values[1:] != values[:-1]) + 1
    starts = np.concatenate(([0], starts))
    used = values[starts]
    code_type = np.min_scalar_type(-len(used)) if len(used) < 2**31 else np.int64
    return used, np.repeat(np.arange(len(used), dtype=code_type), np.diff(np.append(starts, n)))


def _dense_codes(values):
    """(sorted distinct values, code of each value) for small-range integers,
    in linear time; the codes in the smallest integer type that holds them."""
    if not len(values):
        return values[:0], values[:0]
    lo = int(values.min())
    span = int(values.max()) - lo + 1
    if span < 2**31:
        offset = np.subtract(values, lo, dtype=np.int32, casting="unsafe")
    else:
        offset = values - lo
    seen = np.bincount(offset, minlength=span) > 0
    used = np.flatnonzero(seen)
    remap = np.cumsum(seen, dtype=np.int64) - 1
    code_type = np.min_scalar_type(-len(used)) if len(used) < 2**31 else np.int64
    return used + lo, remap.astype(code_type)[offset]


def _row_runs(pos, days, bounds):
    """How to copy rows into (pos, day) order: a list of (piece, start, stop)
    slices of the result's pieces, in output order, or None when the rows do
    not split into runs that can be put in order as wholes.  ``bounds``: row
    position of each piece's first row, then the row count.  (pos, day)
    pairs are unique.

    A join inside DuckDB hands its rows over in runs that follow the store's
    own order (one id, ascending dates) with the runs in no particular order;
    putting whole runs in order is linear apart from sorting the run heads.
    A run is cut wherever the id changes, the date does not ascend or a piece
    ends, so each run ascends, and the sorted runs are checked not to overlap:
    the answer never rests on the order DuckDB happened to use."""
    n = len(pos)
    cut = pos[1:] != pos[:-1]
    cut |= days[1:] <= days[:-1]
    starts = np.union1d(np.flatnonzero(cut) + 1, bounds[:-1])
    del cut
    stops = np.append(starts[1:], n)
    head = np.left_shift(pos[starts], 32, dtype=np.int64) + days[starts]
    tail = np.left_shift(pos[stops - 1], 32, dtype=np.int64) + days[stops - 1]
    order = np.argsort(head, kind="stable")
    starts, stops = starts[order], stops[order]
    if np.any(tail[order][:-1] >= head[order][1:]):
        return None
    # runs that follow each other in the source too are copied as one
    joined = np.flatnonzero(starts[1:] != stops[:-1]) + 1
    starts = starts[np.concatenate(([0], joined))]
    stops = stops[np.append(joined - 1, len(stops) - 1)]
    # ... but never across a piece boundary
    cuts = [(a, b) for a, b in zip(starts.tolist(), stops.tolist())]
    out = []
    edges = bounds.tolist()
    for a, b in cuts:
        piece = int(np.searchsorted(bounds, a, side="right") - 1)
        while b > edges[piece + 1]:
            out.append((piece, a - edges[piece], edges[piece + 1] - edges[piece]))
            a = edges[piece + 1]
            piece += 1
        out.append((piece, a - edges[piece], b - edges[piece]))
    return out


def _ordered(parts, n, runs, order, dtype):
    """One column's pieces put in output order, as a new writable array."""
    if order is not None:
        values = parts[0] if len(parts) == 1 else np.concatenate(parts)
        return np.asarray(values, dtype=dtype)[order]
    out = np.empty(n, dtype=dtype)
    at = 0
    for piece, start, stop in runs:
        out[at : at + stop - start] = parts[piece][start:stop]
        at += stop - start
    return out


def _cut(whole, names, ids, codes, window, lo, hi, has_row):
    """The panel of ``ids`` (their rows ``codes`` in whole matrices, -1 for
    ids without one) over calendar positions [lo, hi) from whole (id, day)
    matrices: every (id, day) pair, or only those ``has_row`` marks."""
    known = codes >= 0
    rows = np.where(known, codes, 0)
    id_type = np.int32 if len(ids) < 2**31 else np.int64
    out = {}
    if has_row is None:
        for c in names:
            block = whole[c][rows, lo:hi]
            if not known.all():
                block[~known] = np.nan
            out[c] = block.ravel()
        return Panel(ids, np.repeat(np.arange(len(ids), dtype=id_type), hi - lo), np.tile(window, len(ids)), out)
    mask = has_row[rows, lo:hi]
    mask[~known] = False
    at = np.flatnonzero(mask.ravel())
    n_days = max(hi - lo, 1)
    for c in names:
        out[c] = whole[c][rows, lo:hi].ravel()[at]
    return Panel(ids, (at // n_days).astype(id_type), window[at % n_days].astype(np.int32), out)
