"""Reading and writing korvane stores (DuckDB database files).

``Store`` opens a store read-only and answers the queries of the public
operations.  Small tables (calendar, instruments, industries, index members,
ST periods) are read once when the store opens; the daily tables are queried
per call with parameterised SQL.  Each thread queries through its own DuckDB
cursor, so a ``Store`` may be shared by threads.

``build_store`` writes a new store from in-memory tables (pandas DataFrames);
the importer and the sample generator use the same path.
"""

import ctypes
import itertools
import os
import re
import tempfile
import threading
import types
import uuid
import weakref

import duckdb
import numpy as np
import pandas as pd

try:  # DuckDB hands large results over several times faster through Arrow
    import pyarrow  # noqa: F401
except ImportError:
    pyarrow = None

from . import _fork, cache, schema
from . import columns as matrices
from .schema import TABLES

_EPOCH = np.datetime64("1970-01-01", "D")

# Generated from our own constants only: table and column names never come
# from a caller.
_IDS_CTE = "k AS (SELECT unnest($ids) AS order_book_id, generate_subscripts($ids, 1) - 1 AS pos)"


def file_signature(path):
    """What changes when a file is replaced or rewritten (None if it is gone)."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _quote(name):
    return '"' + name.replace('"', '""') + '"'


def _filled(result):
    """A query's {column: array} with masked (NULL) entries as NaN."""
    return {name: v.filled(np.nan) if isinstance(v, np.ma.MaskedArray) else v for name, v in result.items()}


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


_ALIAS = "store"  # the name a store goes by in its connection


def _connect(path):
    """A connection to the store file at ``path``, read-only, in a DuckDB
    database of its own.  DuckDB hands every ``connect`` to a file already
    open in the process the same database, threads and all; a forked child
    must not touch what it inherited, so each store gets its own and
    attaches the file."""
    con = duckdb.connect(":memory:")
    try:
        con.execute("ATTACH '{}' AS {} (TYPE DUCKDB, READ_ONLY)".format(path.replace("'", "''"), _ALIAS))
        con.execute("USE " + _ALIAS)
    except BaseException:
        con.close()
        raise
    return con


# Stores whose connection is open, for a forked child to set aside.
_open_stores = weakref.WeakSet()


def _keep_for_ever(obj):
    """Keep ``obj`` referenced until the process ends, past the interpreter's
    own clean-up at exit (which frees what modules still hold)."""
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(obj))


@_fork.after_fork_in_child
def _set_aside_inherited_stores():
    for store in list(_open_stores):
        store.abandon()
    _open_stores.clear()


class Store:
    """A store opened read-only.

    Users ``acquire`` the store for a query and ``release`` it afterwards;
    ``retire`` stops new users, and the connection closes when the last one
    has released it.  Tables derived from the store (status tables, served
    panels) live as long as the store object."""

    _serial = itertools.count(1)

    def __init__(self, path):
        path = os.fspath(path)
        if not os.path.isfile(path):
            raise ValueError("path: no korvane store at {!r}".format(path))
        self.path = os.path.abspath(path)
        self.serial = next(Store._serial)
        self.signature = file_signature(self.path)
        try:
            self._con = _connect(self.path)
        except duckdb.Error as exc:
            raise ValueError("path: cannot open {!r} as a korvane store: {}".format(path, _error_text(exc))) from None
        _open_stores.add(self)
        self._lock = threading.Lock()
        self._local = threading.local()
        self._cursors = []
        self._closed = False
        self._retired = False
        self._users = 0
        self._done = threading.Event()
        self._derived = {}
        self._derive_lock = threading.RLock()
        self._grid_asks = {}
        try:
            self._con.execute("SET TimeZone = 'UTC'")
            self._load()
        except duckdb.Error as exc:
            self._close_connection()
            raise ValueError("path: cannot open {!r} as a korvane store: {}".format(path, _error_text(exc))) from None
        except BaseException:
            self._close_connection()
            raise

    def _close_connection(self):
        _open_stores.discard(self)
        self._con.close()

    # -- connection handling -------------------------------------------------

    def acquire(self):
        """Register a user; False once the store is retired."""
        with self._lock:
            if self._retired:
                return False
            self._users += 1
            return True

    def release(self):
        with self._lock:
            self._users -= 1
            last = self._retired and self._users == 0
        if last:
            self.close()

    def retire(self):
        """No new users; close once the current ones are done."""
        with self._lock:
            self._retired = True
            last = self._users == 0
        if last:
            self.close()

    @property
    def retired(self):
        return self._retired

    def _cursor(self):
        cur = getattr(self._local, "cursor", None)
        if cur is None:
            with self._lock:
                if self._closed:
                    raise RuntimeError("the korvane store {!r} was closed".format(self.path))
                cur = self._con.cursor()
                self._cursors.append(cur)
                cur.execute("USE " + _ALIAS)  # a cursor starts in the connection's own database
            self._local.cursor = cur
        return cur

    def query(self, sql, params=None):
        """Run ``sql`` with named parameters on this thread's cursor; returns
        a dict of numpy arrays."""
        try:
            return self._cursor().execute(sql, params or {}).fetchnumpy()
        except (duckdb.IOException, duckdb.InternalException) as exc:
            raise self._damaged(exc) from None

    def _damaged(self, exc):
        return ValueError("path: cannot read the korvane store {!r}: {}".format(self.path, _error_text(exc)))

    def query_chunks(self, sql, params=None):
        """The result of ``sql`` as {column: [numpy array, ...]}, the pieces
        in row order, float NULLs as NaN.  Through Arrow when pyarrow is
        installed (DuckDB hands large results over several times faster so);
        the pieces then share the Arrow buffers (a batch's memory is freed
        once no column of it is referenced)."""
        if pyarrow is None:
            return {name: [v] for name, v in _filled(self.query(sql, params)).items()}
        try:
            table = self._cursor().sql(sql, params=params or {}).to_arrow_table()
        except (duckdb.IOException, duckdb.InternalException) as exc:
            raise self._damaged(exc) from None
        out = {}
        for name in table.column_names:
            out[name] = [c.to_numpy(zero_copy_only=False) for c in table.column(name).chunks]
        return out

    def query_batches(self, sql, params=None):
        """The result of ``sql`` as a stream of {column: numpy array} batches
        (``columns.arrow_batches``; one batch of the whole result without
        pyarrow), float NULLs as NaN: for a result that is consumed as it
        comes, never held whole."""
        if pyarrow is None:
            yield _filled(self.query(sql, params))
            return
        try:
            for batch in matrices.arrow_batches(self._cursor(), sql, params):
                yield {name: c.to_numpy(zero_copy_only=False) for name, c in zip(batch.schema.names, batch.columns)}
        except (duckdb.IOException, duckdb.InternalException) as exc:
            raise self._damaged(exc) from None

    def abandon(self):
        """In a forked child: the connection came without DuckDB's threads,
        and closing it (or letting it be freed, at exit too) would wait on
        them for ever or crash.  The store is marked closed and kept
        referenced for the life of the process; the child opens stores
        anew."""
        self._lock = threading.Lock()
        self._derive_lock = threading.RLock()
        self._closed = self._retired = True
        _keep_for_ever(self)

    def close(self):
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._retired = True
            cursors, self._cursors = self._cursors, []
        for cur in cursors:
            try:
                cur.close()
            except duckdb.Error:
                pass
        try:
            self._close_connection()
        finally:
            self._derived.clear()
            cache.panels.drop_store(self.serial)
            self._done.set()

    def derived(self, key, build):
        """A table derived from the store, built once on first use."""
        value = self._derived.get(key)
        if value is None:
            with self._derive_lock:
                value = self._derived.get(key)
                if value is None:
                    value = build()
                    self._derived[key] = value
        return value

    # -- small tables, read once ------------------------------------------------

    def _load(self):
        con = self._con
        present = {
            r[0] for r in con.execute("SELECT table_name FROM duckdb_tables() WHERE schema_name = 'main'").fetchall()
        }
        missing = [t for t in TABLES if t not in present]
        if missing:
            raise ValueError(
                "path: {!r} is not a korvane store (missing tables: {})".format(self.path, ", ".join(missing))
            )
        self.meta = dict(con.execute("SELECT key, value FROM meta").fetchall())
        self.kept_columns = matrices.present(con)
        version = self.meta.get("format_version")
        if version != schema.FORMAT_VERSION:
            raise ValueError(
                "path: {!r} has store format {!r}, this client reads {!r}".format(
                    self.path, version, schema.FORMAT_VERSION
                )
            )

        days = con.execute("SELECT (date - DATE '1970-01-01')::BIGINT AS d FROM calendar ORDER BY date").fetchnumpy()[
            "d"
        ]
        self.cal_days = np.asarray(days, dtype=np.int64)
        self.calendar = _days_to_index(self.cal_days).rename(None)

        ins = con.execute("SELECT * FROM instruments ORDER BY order_book_id").df()
        for col in ("order_book_id", "symbol", "type", "exchange"):
            ins[col] = ins[col].astype("str")
        for col in ("listed_date", "de_listed_date"):
            ins[col] = pd.to_datetime(ins[col]).astype("datetime64[ns]")
        ins["listed_date_str"] = ins["listed_date"].dt.strftime("%Y-%m-%d").fillna("2999-12-31")
        ins["de_listed_date_str"] = ins["de_listed_date"].dt.strftime("%Y-%m-%d").fillna("0000-00-00")
        self.instruments = ins.set_index("order_book_id", drop=False)

        def periods(sql):
            df = con.execute(sql).df()
            for col in ("start_date", "end_date"):
                df[col] = pd.to_datetime(df[col]).astype("datetime64[ns]")
            return df

        self.industries = periods("SELECT * FROM industries ORDER BY source, order_book_id, start_date NULLS FIRST")
        self.index_members = periods("SELECT * FROM index_members ORDER BY index_code, order_book_id, start_date")
        self.st_periods = periods("SELECT * FROM st_periods ORDER BY order_book_id, start_date")
        last = con.execute("SELECT max(date) FROM prices").fetchone()[0]
        self.last_price_date = None if last is None else pd.Timestamp(last).as_unit("ns")

    # -- calendar helpers -------------------------------------------------------

    def dates_between(self, start, end):
        """Trading dates in [start, end] as a DatetimeIndex."""
        lo = np.searchsorted(self.cal_days, _to_days(start), side="left")
        hi = np.searchsorted(self.cal_days, _to_days(end), side="right")
        return self.calendar[lo:hi]

    # -- daily tables -------------------------------------------------------------

    def panel(self, table, columns, ids, start, end, grid=False, codes=None):
        """Rows of a daily table for ``ids`` (known ids; ``codes``: their rows
        in the store's instruments, when the caller has them) and dates in
        [start, end], ordered by request position then date.  With ``grid``
        every (id, trading date) pair has a row, NaN where the table has
        none.  ``table == 'financials'`` always answers on the grid, with
        each day's latest announced report.

        The panel is frozen and may come from (and go to) the panel cache."""
        columns = list(columns)
        ids = ids if isinstance(ids, tuple) else tuple(ids)
        key = (
            self.serial,
            table,
            tuple(columns),
            ids,
            start.value,
            end.value,
            bool(grid or table == "financials"),
        )
        caching = cache.panels.enabled
        if caching:
            hit = cache.panels.get(key)
            if hit is not None:
                return hit
        result = None
        if table != "financials" and (caching or self._stores_columns(table, columns)):
            # asked date by date over a whole market, or asked again: cut from
            # whole columns (kept in the store, or loaded once into the cache)
            result = self._from_columns(table, columns, ids, start, end, grid, codes)
        if result is not None:
            pass
        elif grid and table != "financials":
            result = self._placed_panel(table, columns, ids, start, end)
        else:
            # rows as stored: DuckDB hands them over in long runs of one id
            # with ascending dates, which are put in order as wholes
            result = self._ordered_panel(table, columns, ids, start, end, grid)
        result.freeze()
        if caching and not self._closed:
            cache.panels.put(key, result, result.nbytes)
        return result

    def _stores_columns(self, table, names):
        """Whether the store keeps ``table``'s columns ``names`` as matrices."""
        kept = self.kept_columns.get(table)
        return bool(kept) and matrices.ROWS in kept and all(c in kept for c in names)

    def _from_columns(self, table, names, ids, start, end, grid, codes=None):
        """A panel cut from whole columns (``_wholes``), or None when they
        are not worth loading whole or cannot serve the request."""
        lo, hi = self._window(start, end)
        got = self._wholes(table, names, len(ids), lo, hi, rows=not grid)
        if got is None:
            return None
        whole, has_row, ins = got
        if codes is None:
            codes = ins.codes(ids)
        return _cut(whole, names, ids, codes, self.cal_days[lo:hi], lo, hi, has_row)

    def whole_columns(self, table, names, ids, start, end, grid=False):
        """Whole columns of a daily table for a date-by-id read of the known
        ids ``ids`` (a list, or a ``memo.Selection`` whose known ids are
        read) over the trading days in [start, end]: a dict with ``ids``
        (those with at least one row there, in order, a new list), ``rows``
        (their rows in the whole matrices), ``lo`` and ``hi`` (the calendar
        columns of the days), ``has_row`` (which (id, day) has a row) and
        ``values`` ({column: matrix}, NaN where there is no row); the
        arrays are read-only.  With ``grid``, every id is served and
        ``has_row`` is None.  None when whole columns cannot serve the
        request (the caller then reads the rows).  Which ids a selection
        serves over a window is worked out once per selection."""
        from . import memo

        selection = ids if isinstance(ids, memo.Selection) else None
        lo, hi = self._window(start, end)
        got = self._wholes(table, names, len(selection.known if selection else ids), lo, hi, rows=not grid)
        if got is None or hi <= lo:
            return None
        whole, has_row, ins = got
        if selection is None:
            selection = memo.Selection(ids, ins.codes(ids))
        codes = selection.codes
        if (codes < 0).any():
            return None
        if grid:
            return {"ids": list(selection.known), "rows": codes, "lo": lo, "hi": hi, "has_row": None, "values": whole}

        def served():
            keep = has_row[codes, lo:hi].any(axis=1)
            if keep.all():
                return selection.known, codes
            kept = codes[keep]
            kept.flags.writeable = False
            return tuple(i for i, k in zip(selection.known, keep.tolist()) if k), kept

        served_ids, rows = selection.served((table, lo, hi), served)
        if not served_ids:
            return None
        return {"ids": list(served_ids), "rows": rows, "lo": lo, "hi": hi, "has_row": has_row, "values": whole}

    def day_index(self, lo, hi):
        """DatetimeIndex 'date' of the calendar days [lo, hi) (a new object
        each time; the last few are built once)."""
        recent = self.derived("day_indexes", dict)
        index = recent.get((lo, hi))
        if index is None:
            index = _days_to_index(self.cal_days[lo:hi])
            if len(recent) >= 16:
                recent.clear()
            recent[(lo, hi)] = index
        return index.copy()

    def _window(self, start, end):
        """Calendar positions [lo, hi) of the trading days in [start, end]."""
        lo = int(np.searchsorted(self.cal_days, _to_days(start), side="left"))
        hi = int(np.searchsorted(self.cal_days, _to_days(end), side="right"))
        return lo, hi

    def _wholes(self, table, names, n_ids, lo, hi, rows):
        """({column: (instrument, calendar day) matrix}, the has-a-row
        matrix (None unless ``rows``), the store's ``Instruments``) of every
        instrument on every trading day, or None.  Whole columns come from
        the matrices the store keeps, else from the rows (``_scatter``, only
        with the panel cache on); with the cache on they are kept in it when
        one column takes at most a quarter of the budget.  They are loaded
        on the second request for a column, or on the first when it asks
        for a sixteenth of it.  None too for a table with rows on days the
        calendar lacks when ``rows`` is asked for."""
        from . import memo

        ins = memo.instruments(self)
        n_all, n_cal = len(ins.ids), len(self.cal_days)
        if not n_cal:
            return None
        stored = self._stores_columns(table, names)
        keeping = cache.panels.enabled and 8 * n_all * n_cal * 4 <= cache.panels.limit
        if not keeping and not stored:
            return None
        keys = {c: (self.serial, "column", table, c) for c in names}
        whole = {c: cache.panels.get(keys[c]) if keeping else None for c in names}
        missing = [c for c, m in whole.items() if m is None]
        rows_key = (self.serial, "rows", table)
        has_row = cache.panels.get(rows_key) if rows and keeping else None
        if has_row is not None and has_row[0] is None:
            return None
        if missing or (rows and has_row is None):
            with self._lock:
                asks = [(table, c) for c in missing] + ([(table, None)] if rows else [])
                asked = min(self._grid_asks.get(k, 0) for k in asks)
                for k in asks:
                    self._grid_asks[k] = self._grid_asks.get(k, 0) + 1
            if asked < 1 and n_ids * (hi - lo) * 16 < n_all * n_cal:
                return None
            loaded = self._whole_columns(table, missing, rows and has_row is None, ins, stored)
            if loaded is None:
                return None
            values, present = loaded
            for c in missing:
                matrix = values[c]
                matrix.flags.writeable = False
                whole[c] = matrix
                if keeping and not self._closed:
                    cache.panels.put(keys[c], matrix, matrix.nbytes)
            if rows and has_row is None:
                has_row = (present,)
                if present is not None:
                    present.flags.writeable = False
                if keeping and not self._closed:
                    cache.panels.put(rows_key, has_row, 0 if present is None else present.nbytes)
        if rows and has_row[0] is None:
            return None
        return whole, has_row[0] if rows else None, ins

    def _whole_columns(self, table, names, rows, ins, stored):
        """({column: (n_all, n_cal) matrix}, the has-a-row matrix or None)
        of every instrument on every trading day: from the kept matrices, or
        from the rows (the has-a-row matrix None when the table has rows on
        days the calendar lacks); None when kept matrices do not fit."""
        n_all, n_cal = len(ins.ids), len(self.cal_days)
        if stored:
            try:
                got = matrices.read(self._cursor(), table, names + ([matrices.ROWS] if rows else []), n_all, n_cal)
            except (duckdb.IOException, duckdb.InternalException) as exc:
                raise self._damaged(exc) from None
            if got is None:
                return None
            present = got.pop(matrices.ROWS, None)
            return got, None if present is None else present.view(bool)
        first, last = _days_to_index(self.cal_days[[0, -1]])
        flat, present, off_calendar = self._scatter(table, names, list(ins.ids), first, last, rows=rows)
        values = {c: flat[c].reshape(n_all, n_cal) for c in names}
        if rows:
            present = None if off_calendar else present.reshape(n_all, n_cal)
        return values, present

    def _scatter(self, table, columns, ids, start, end, rows=False):
        """The rows of a daily table for ``ids`` and trading days in [start,
        end], written into flat (id, trading day) arrays from rows in whatever
        order DuckDB hands them over: each row's place follows from its
        request position and its date, so every column is written straight
        into place, with no sort, no reordering and no join with the
        calendar.  The rows come as a stream of small batches, each placed
        and let go before the next (``query_batches``).  Returns ({column:
        values, NaN where no row}, which places have a row (with ``rows``),
        whether rows on days the calendar lacks were left out)."""
        cols = "".join(", t." + _quote(c) + "::DOUBLE AS " + _quote(c) for c in columns)
        lo, hi = self._window(start, end)
        window = self.cal_days[lo:hi]
        n_ids, n_days = len(ids), hi - lo
        out = {c: np.full(n_ids * n_days, np.nan) for c in columns}
        present = np.zeros(n_ids * n_days, dtype=bool) if rows else None
        if n_days:
            slot_of = np.full(int(window[-1] - window[0]) + 1, -1, dtype=np.int64)
            slot_of[window - window[0]] = np.arange(n_days)
        every = True
        for batch in self.query_batches(
            "WITH " + _IDS_CTE + " "
            "SELECT k.pos::INTEGER AS pos, (t.date - DATE '1970-01-01')::INTEGER AS day"
            + cols
            + " FROM "
            + _quote(table)
            + " t JOIN k ON t.order_book_id = k.order_book_id "
            "WHERE t.date BETWEEN $start AND $end",
            {"ids": list(ids), "start": start.date(), "end": end.date()},
        ):
            day = batch.pop("day")
            if n_days:
                off = day.astype(np.int64) - window[0]
                inside = (off >= 0) & (off < len(slot_of))
                slot = np.where(inside, slot_of[np.where(inside, off, 0)], -1)
            else:
                slot = np.full(len(day), -1, dtype=np.int64)
            on_grid = slot >= 0  # rows on days the calendar lacks are left out
            all_on_grid = bool(on_grid.all())
            every = every and all_on_grid
            flat = batch.pop("pos").astype(np.int64) * n_days + slot
            if not all_on_grid:
                flat = flat[on_grid]
            for c in columns:
                got = np.asarray(batch.pop(c), dtype=np.float64)
                out[c][flat] = got if all_on_grid else got[on_grid]
            if rows:
                present[flat] = True
        return out, present, not every

    def _placed_panel(self, table, columns, ids, start, end):
        """A daily table's panel on the (id, trading day) grid (``_scatter``)."""
        lo = int(np.searchsorted(self.cal_days, _to_days(start), side="left"))
        hi = int(np.searchsorted(self.cal_days, _to_days(end), side="right"))
        out, _, _ = self._scatter(table, columns, ids, start, end)
        id_type = np.int32 if len(ids) < 2**31 else np.int64
        return Panel(
            ids, np.repeat(np.arange(len(ids), dtype=id_type), hi - lo), np.tile(self.cal_days[lo:hi], len(ids)), out
        )

    def _ordered_panel(self, table, columns, ids, start, end, grid):
        """A panel put in order from the runs in which DuckDB hands a join's
        rows over (the financial tables, and rows on days outside the
        calendar)."""
        cols = ", ".join("t." + _quote(c) + "::DOUBLE AS " + _quote(c) for c in columns)
        if cols:
            cols = ", " + cols
        params = {"ids": list(ids), "start": start.date(), "end": end.date()}
        if table == "financials":
            sql = (
                "WITH " + _IDS_CTE + ", "
                "c AS (SELECT date FROM calendar WHERE date BETWEEN $start AND $end), "
                "g AS (SELECT k.order_book_id, k.pos, c.date FROM k CROSS JOIN c), "
                "f AS (SELECT * FROM financials WHERE order_book_id IN "
                "(SELECT order_book_id FROM k) AND announce_date <= $end "
                "QUALIFY row_number() OVER (PARTITION BY order_book_id, announce_date "
                "ORDER BY end_date DESC) = 1) "
                "SELECT g.pos, (g.date - DATE '1970-01-01')::BIGINT AS day" + cols + " "
                "FROM g ASOF LEFT JOIN f t ON t.order_book_id = g.order_book_id "
                "AND t.announce_date <= g.date ORDER BY g.pos, g.date"
            )
        elif grid:
            sql = (
                "WITH " + _IDS_CTE + ", "
                "c AS (SELECT date FROM calendar WHERE date BETWEEN $start AND $end) "
                "SELECT k.pos, (c.date - DATE '1970-01-01')::BIGINT AS day" + cols + " "
                "FROM k CROSS JOIN c LEFT JOIN (SELECT * FROM " + _quote(table) + " "
                "WHERE date BETWEEN $start AND $end) t "
                "ON t.order_book_id = k.order_book_id AND t.date = c.date "
                "ORDER BY k.pos, c.date"
            )
        else:
            sql = (
                "WITH " + _IDS_CTE + " "
                "SELECT k.pos::INTEGER AS pos, (t.date - DATE '1970-01-01')::INTEGER AS day" + cols + " "
                "FROM " + _quote(table) + " t JOIN k ON t.order_book_id = k.order_book_id "
                "WHERE t.date BETWEEN $start AND $end"
            )
        # Without ORDER BY: a sort inside DuckDB holds several copies of the
        # result; the rows are put in order here instead, one column at a time.
        res = self.query_chunks(sql, params)
        sizes = [len(p) for p in res["pos"]]
        bounds = np.concatenate(([0], np.cumsum(sizes))).astype(np.int64)
        pos = np.concatenate(res["pos"]) if sizes else np.zeros(0, np.int32)
        days = np.concatenate(res["day"]) if sizes else np.zeros(0, np.int32)
        runs = _row_runs(pos, days, bounds) if len(pos) else []
        order = None
        if runs is None:
            order = np.lexsort((days, pos))
        id_type = np.int32 if len(ids) < 2**31 else np.int64
        pos = _ordered(res.pop("pos"), len(pos), runs, order, id_type)
        days = _ordered(res.pop("day"), len(pos), runs, order, days.dtype)
        out = {}
        for c in columns:
            out[c] = _ordered(res.pop(c), len(pos), runs, order, np.float64)
        return Panel(list(ids), pos, days, out)

    def latest_adj_factor(self, ids):
        """Each id's adjustment factor on its last price row (1.0 without one)."""
        res = self.query(
            "WITH " + _IDS_CTE + " SELECT k.pos, arg_max(p.adj_factor, p.date) AS f "
            "FROM prices p JOIN k ON p.order_book_id = k.order_book_id GROUP BY k.pos",
            {"ids": list(ids)},
        )
        out = np.ones(len(ids))
        f = res["f"]
        if isinstance(f, np.ma.MaskedArray):
            f = f.filled(1.0)
        out[np.asarray(res["pos"], dtype=np.int64)] = np.asarray(f, dtype=np.float64)
        return out


# ---------------------------------------------------------------------------
# Writing
# ---------------------------------------------------------------------------


def _zone_offset_seconds(zone):
    """Seconds east of UTC for a fixed-offset zone such as '+08:00', else None."""
    m = re.fullmatch(r"(?:UTC|GMT)?([+-])(\d{1,2})(?::?(\d{2}))?", zone.strip())
    if not m:
        return None
    seconds = int(m.group(2)) * 3600 + int(m.group(3) or 0) * 60
    return -seconds if m.group(1) == "-" else seconds


def _local_date_expr(ref, zone):
    """SQL for the calendar day that the zoned stamp ``ref`` names in ``zone``.
    The zone comes from a file's metadata: only a fixed offset or a zone name
    of plain characters gets into the SQL (an unknown name then fails in
    DuckDB), anything else is refused."""
    if zone is None:
        return "{}::DATE".format(ref)
    offset = _zone_offset_seconds(zone)
    if offset is not None:
        return "(timezone('UTC', {}) + to_seconds({:d}))::DATE".format(ref, offset)
    if not re.fullmatch(r"[A-Za-z][A-Za-z0-9_+\-]*(?:/[A-Za-z0-9_+\-]+)*", zone):
        raise ValueError("unknown time zone {!r}".format(zone))
    return "timezone('{}', {})::DATE".format(zone, ref)


def _column_expr(table, col, sql_type, src_types, zones=None):
    """SELECT expression for one column of ``table`` from the source view.
    ``zones``: {column: time zone} of zoned timestamp columns whose zone is
    known; their dates are the days the stamps name in that zone."""
    if col not in src_types:
        if table == "prices" and col == "adj_factor":
            return "1.0"
        if table == "instruments":
            if col == "symbol":
                return "src.order_book_id"
            if col == "type":
                return "'CS'"
            if col == "exchange":
                return "split_part(src.order_book_id, '.', 2)"
        return "NULL::" + sql_type
    ref = "src." + _quote(col)
    text = src_types[col] == "VARCHAR"
    if sql_type == "DATE" and not text:
        # dates, timestamps, and zoned stamps as the day they name in their zone
        zone = (zones or {}).get(col) if src_types[col].startswith("TIMESTAMP WITH") else None
        try:
            return _local_date_expr(ref, zone)
        except ValueError as exc:
            raise ValueError("{}: column {}: {}".format(table, col, exc)) from None
    if table == "instruments" and col in ("listed_date", "de_listed_date"):
        return (
            "CASE WHEN trim({r}) IN ('0000-00-00', '2999-12-31', '') THEN NULL ELSE trim({r})[:10]::DATE END"
        ).format(r=ref)
    if sql_type == "DATE":
        # 'YYYY-MM-DD' text (a time part is ignored)
        return "trim({})[:10]::DATE".format(ref)
    if table == "prices" and col == "adj_factor":
        return "coalesce({}::DOUBLE, 1.0)".format(ref)
    if table == "industries" and col == "source":
        return "CASE WHEN lower({r}) = 'gildata' THEN 'jy' ELSE {r}::VARCHAR END".format(r=ref)
    return "{}::{}".format(ref, sql_type)


def _naive_local(df):
    """``df`` with each zoned date column as the wall time in its own zone."""
    for col in df.columns:
        if isinstance(df[col].dtype, pd.DatetimeTZDtype):
            df[col] = df[col].dt.tz_localize(None)
    return df


def _error_text(exc):
    """DuckDB's message on one line: the error and the lines that locate it."""
    lines = [ln.strip() for ln in str(exc).splitlines() if ln.strip()]
    keep = [ln for ln in lines[:4] if not ln.startswith(("Possible", "*", "LINE "))]
    return "; ".join(keep or lines[:1]) or type(exc).__name__


def _load_table(con, table, source, zones=None):
    """Insert ``source`` (a DataFrame, or a relation of ``con``) into ``table``.
    ``zones``: time zone of zoned timestamp columns of a relation."""
    _, cols, required, sort_key = TABLES[table]
    if isinstance(source, pd.DataFrame):
        source = source.reset_index(drop=not _has_named_index(source))
        names = [str(c) for c in source.columns]
        if len(set(names)) != len(names):
            raise ValueError("{}: repeated column names".format(table))
        source.columns = names
        con.register("src", _naive_local(source))
    else:
        source.create_view("src", replace=True)
    try:
        try:
            src_types = {r[0]: r[1] for r in con.execute("DESCRIBE src").fetchall()}
        except duckdb.Error as exc:
            raise ValueError("{}: cannot read the table: {}".format(table, _error_text(exc))) from None
        missing = [c for c in required if c not in src_types]
        if missing:
            raise ValueError("{}: missing required column(s) {}".format(table, ", ".join(missing)))
        exprs = ", ".join(_column_expr(table, c, t, src_types, zones) + " AS " + _quote(c) for c, t in cols)
        order = ", ".join(_quote(c) for c in sort_key)
        try:
            con.execute(
                "INSERT INTO {} SELECT * FROM (SELECT {} FROM src) ORDER BY {}".format(_quote(table), exprs, order)
            )
        except duckdb.Error as exc:
            raise ValueError("{}: cannot read the table: {}".format(table, _error_text(exc))) from None
    finally:
        con.execute("DROP VIEW IF EXISTS src")
        try:
            con.unregister("src")
        except duckdb.Error:
            pass


def _has_named_index(df):
    return any(n is not None for n in df.index.names)


def _check(con, sql, message, params=None):
    row = con.execute(sql, params or []).fetchone()
    if row is not None:
        raise ValueError(message.format(*row))


# The days a reader can hold: pandas keeps dates as nanoseconds since 1970.
_FIRST_DAY = pd.Timestamp.min.ceil("D").date()
_LAST_DAY = pd.Timestamp.max.floor("D").date()


def _check_date_range(con):
    """Refuse a date that pandas cannot hold (a vendor's 9999-12-31 for "never",
    say): the store would be written and then fail whenever it is opened."""
    for table, (_, cols, _, _) in TABLES.items():
        names = [c for c, _ in cols]
        of = " of {!s}" if "order_book_id" in names else ""
        for col in (c for c, sql_type in cols if sql_type == "DATE"):
            _check(
                con,
                "SELECT {c}{k} FROM {t} WHERE {c} NOT BETWEEN $first AND $last LIMIT 1".format(
                    c=_quote(col), k=", order_book_id" if of else "", t=_quote(table)
                ),
                "{}: column {}: date {{!s}}{} is outside the dates a store can hold ({} to {})".format(
                    table, col, of, _FIRST_DAY, _LAST_DAY
                ),
                {"first": _FIRST_DAY, "last": _LAST_DAY},
            )


def _validate(con, calendar_given):
    q = _quote
    _check_date_range(con)
    for table, (_, cols, required, sort_key) in TABLES.items():
        if table in ("meta",):
            continue
        names = [c for c, _ in cols]
        # key columns (and required dates) must be present in every row
        for col in required:
            _check(
                con,
                "SELECT 1 FROM {} WHERE {} IS NULL LIMIT 1".format(q(table), q(col)),
                "{}: column {} has missing values".format(table, col),
            )
        key = [c for c in sort_key if c in names]
        if table in ("calendar", "instruments", "prices", "valuations", "financials", "style_exposures"):
            keys = ", ".join(q(c) for c in key)
            _check(
                con,
                "SELECT {k}, count(*) FROM {t} GROUP BY {k} HAVING count(*) > 1 LIMIT 1".format(k=keys, t=q(table)),
                table + ": repeated key (" + ", ".join(["{!s}"] * len(key)) + "), {} rows",
            )
        if "order_book_id" in names and table != "instruments":
            _check(
                con,
                "SELECT t.order_book_id FROM {} t ANTI JOIN instruments i USING (order_book_id) LIMIT 1".format(
                    q(table)
                ),
                table + ": order_book_id {!r} is not in instruments",
            )
    _check(
        con,
        "SELECT source FROM industries WHERE source NOT IN ({}) LIMIT 1".format(
            ", ".join("'" + s + "'" for s in schema.INDUSTRY_SOURCES)
        ),
        "industries: unknown source {!r}",
    )
    for table in ("industries", "index_members", "st_periods"):
        _check(
            con,
            "SELECT order_book_id, start_date, end_date FROM {} WHERE end_date <= start_date LIMIT 1".format(q(table)),
            table + ": period of {} ends ({!s}, {!s}) before it starts",
        )
    _check(
        con,
        "SELECT order_book_id FROM instruments WHERE de_listed_date <= listed_date LIMIT 1",
        "instruments: {!r} is delisted before it is listed",
    )
    if calendar_given:
        for table in schema.DAILY_TABLES:
            _check(
                con,
                "SELECT t.date FROM {} t ANTI JOIN calendar c USING (date) LIMIT 1".format(q(table)),
                table + ": date {!s} is not in the calendar",
            )


def _temp_name(path):
    """Name of the file a store at ``path`` is built in (``tmp_owner`` reads it)."""
    return os.path.join(
        os.path.dirname(path), ".{}.{}-{}.tmp".format(os.path.basename(path), os.getpid(), uuid.uuid4().hex)
    )


_TEMP_RE = re.compile(r"^\.(?P<target>.+)\.(?P<pid>\d+)-[0-9a-f]{32}\.tmp(?:\.wal)?$")


def tmp_owner(name):
    """(target file name, builder pid) of a build's temporary file name, or None."""
    m = _TEMP_RE.match(name)
    return (m.group("target"), int(m.group("pid"))) if m else None


def _target_directory(path):
    """Check that a store can be written at ``path``; returns its folder."""
    if os.path.isdir(path):
        raise ValueError("path: {!r} is a directory".format(path))
    directory = os.path.dirname(os.path.abspath(path))
    try:
        os.makedirs(directory, exist_ok=True)
    except OSError as exc:
        raise ValueError("path: cannot create the folder {!r}: {}".format(directory, exc.strerror or exc)) from None
    if not os.path.isdir(directory):
        raise ValueError("path: {!r} is not a folder".format(directory))
    return directory


def write_store(path, sources, meta=None, overwrite=False):
    """Write a store at ``path`` from ``sources``: table name -> DataFrame, or
    -> a callable taking the writing connection and returning a DuckDB
    relation (or a pair of the relation and {column: time zone} of its zoned
    timestamp columns).

    The store is built in a temporary file next to ``path`` and renamed into
    place, so readers never see a half-written store.  Every failure raises
    ``ValueError`` and leaves ``path`` as it was.
    """
    path = os.fspath(path)
    _check_sources(path, sources, overwrite)
    directory = _target_directory(path)
    tmp = _temp_name(os.path.join(directory, os.path.basename(path)))
    try:
        con = duckdb.connect(tmp)
    except duckdb.Error as exc:
        _remove_quietly(tmp, tmp + ".wal")
        raise ValueError("path: cannot write a store in {!r}: {}".format(directory, _error_text(exc))) from None
    try:
        # dates never depend on the machine's time zone
        con.execute("SET TimeZone = 'UTC'")
        _create_tables(con)
        _load_sources(con, sources)
        calendar_given = sources.get("calendar") is not None
        if not calendar_given:
            con.execute("INSERT INTO calendar SELECT DISTINCT date FROM prices ORDER BY date")
        _validate(con, calendar_given)
        _write_meta(con, meta)
        matrices.write(con)
        con.execute("CHECKPOINT")
        con.close()
        _put_in_place(tmp, path)
    except BaseException as exc:
        try:
            con.close()
        except duckdb.Error:
            pass
        _remove_quietly(tmp, tmp + ".wal")
        if isinstance(exc, duckdb.Error):
            raise ValueError("path: cannot write the store {!r}: {}".format(path, _error_text(exc))) from None
        if isinstance(exc, OSError):
            raise ValueError("path: cannot write the store {!r}: {}".format(path, exc.strerror or exc)) from None
        raise
    return path


def _check_sources(path, sources, overwrite):
    """Refuse unknown tables, a missing required table, or a store in the way."""
    unknown = [t for t in sources if t not in TABLES or t == "meta"]
    if unknown:
        raise ValueError("tables: unknown table(s) {}".format(", ".join(sorted(unknown))))
    for t in ("instruments", "prices"):
        if sources.get(t) is None:
            raise ValueError("{}: a store needs this table".format(t))
    if os.path.lexists(path) and not overwrite:
        raise ValueError("path: {!r} exists (pass overwrite=True to replace it)".format(path))


def _create_tables(con):
    for table, (comment, _, _, _) in TABLES.items():
        con.execute(schema.ddl(table))
        con.execute("COMMENT ON TABLE {} IS '{}'".format(_quote(table), comment.replace("'", "''")))


def _load_sources(con, sources):
    """Each given table's rows, from a DataFrame or from the relation a
    callable source makes on ``con``."""
    for table in TABLES:
        src = sources.get(table)
        if src is None or table == "meta":
            continue
        zones = None
        if callable(src) and not isinstance(src, pd.DataFrame):
            src = src(con)
            if isinstance(src, tuple):
                src, zones = src
        _load_table(con, table, src, zones)


def _write_meta(con, meta):
    items = {"format_version": schema.FORMAT_VERSION}
    for k, v in (meta or {}).items():
        items[str(k)] = str(v)
    con.executemany("INSERT INTO meta VALUES (?, ?)", list(items.items()))


def _put_in_place(tmp, path):
    try:
        os.replace(tmp, path)
    except OSError as exc:
        raise ValueError("path: cannot put the store at {!r}: {}".format(path, exc.strerror or exc)) from None


def _remove_quietly(*paths):
    for p in paths:
        try:
            os.remove(p)
        except OSError:
            pass


def build_store(
    path,
    *,
    instruments,
    prices,
    calendar=None,
    valuations=None,
    financials=None,
    industries=None,
    index_members=None,
    st_periods=None,
    style_exposures=None,
    meta=None,
    overwrite=False,
):
    """Build a store at ``path`` from pandas DataFrames and return the path.

    Only ``instruments`` and ``prices`` are required; each table needs only its
    key columns (see ``korvane.schema.TABLES`` and the package README), other
    columns default to missing (``adj_factor`` to 1.0, ``type`` to 'CS',
    ``exchange`` to the id's suffix, ``symbol`` to the id).  Dates may be
    dates, timestamps or 'YYYY-MM-DD' text; in ``instruments`` a missing date,
    "0000-00-00" or "2999-12-31" means not delisted / not yet listed.  Without
    ``calendar`` the trading days are the dates of ``prices``.
    """
    sources = dict(
        instruments=instruments,
        prices=prices,
        calendar=calendar,
        valuations=valuations,
        financials=financials,
        industries=industries,
        index_members=index_members,
        st_periods=st_periods,
        style_exposures=style_exposures,
    )
    for name, df in sources.items():
        if df is not None and not isinstance(df, pd.DataFrame):
            raise ValueError("{}: expected a pandas DataFrame, got {}".format(name, type(df).__name__))
    if calendar is not None and "date" not in calendar.columns:
        sources["calendar"] = pd.DataFrame({"date": pd.to_datetime(calendar.iloc[:, 0] if calendar.shape[1] else [])})
    return write_store(path, {k: v for k, v in sources.items() if v is not None}, meta=meta, overwrite=overwrite)


def default_cache_dir():
    """Directory for the generated sample store."""
    env = os.environ.get("KORVANE_CACHE_DIR")
    if env:
        return env
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    path = os.path.join(base, "korvane")
    try:
        os.makedirs(path, exist_ok=True)
        if os.access(path, os.W_OK):
            return path
    except OSError:
        pass
    return os.path.join(tempfile.gettempdir(), "korvane-{}".format(os.getuid() if hasattr(os, "getuid") else "user"))
