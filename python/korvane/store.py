"""Reading korvane stores (DuckDB database files).

``Store`` opens a store read-only and answers the queries of the public
operations.  Small tables (calendar, instruments, industries, index members,
ST periods) are read once when the store opens; the daily tables are queried
per call with parameterised SQL, or cut from whole columns
(``store_columns``).  Each thread queries through its own DuckDB cursor, so a
``Store`` may be shared by threads.  What a daily table answers with is a
``Panel`` (``panels``).

Stores are written by ``store_write`` (``build_store``, ``write_store``);
those names are kept here too.
"""

import ctypes
import itertools
import os
import threading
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
from ._sql import error_text, quote
from .panels import Panel, _days_to_index, _ordered, _row_runs, _to_days
from .schema import TABLES
from .store_columns import WholeColumnReads
from .store_write import (  # noqa: F401 - the names callers import from here
    _temp_name,
    build_store,
    default_cache_dir,
    tmp_owner,
    write_store,
)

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


def _filled(result):
    """A query's {column: array} with masked (NULL) entries as NaN."""
    return {name: v.filled(np.nan) if isinstance(v, np.ma.MaskedArray) else v for name, v in result.items()}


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


class Store(WholeColumnReads):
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
            raise ValueError("path: cannot open {!r} as a korvane store: {}".format(path, error_text(exc))) from None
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
        self._grid_asks = {}  # requests per whole column (store_columns)
        self._bulk = None  # the whole columns' own connection (store_columns), opened on first use
        self._bulk_lock = threading.Lock()
        try:
            self._con.execute("SET TimeZone = 'UTC'")
            self._load()
        except duckdb.Error as exc:
            self._close_connection()
            raise ValueError("path: cannot open {!r} as a korvane store: {}".format(path, error_text(exc))) from None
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
        return ValueError("path: cannot read the korvane store {!r}: {}".format(self.path, error_text(exc)))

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
        self._bulk_lock = threading.Lock()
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
        with self._bulk_lock:
            bulk, self._bulk = self._bulk, None
        if bulk is not None:
            try:
                bulk.close()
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
        lo, hi = self._window(start, end)
        return self.calendar[lo:hi]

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

    # -- rows of the daily tables --------------------------------------------------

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
        cols = "".join(", t." + quote(c) + "::DOUBLE AS " + quote(c) for c in columns)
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
            + quote(table)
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
        lo, hi = self._window(start, end)
        out, _, _ = self._scatter(table, columns, ids, start, end)
        id_type = np.int32 if len(ids) < 2**31 else np.int64
        return Panel(
            ids, np.repeat(np.arange(len(ids), dtype=id_type), hi - lo), np.tile(self.cal_days[lo:hi], len(ids)), out
        )

    def _ordered_panel(self, table, columns, ids, start, end, grid):
        """A panel put in order from the runs in which DuckDB hands a join's
        rows over (the financial tables, and rows on days outside the
        calendar)."""
        cols = ", ".join("t." + quote(c) + "::DOUBLE AS " + quote(c) for c in columns)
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
                "FROM k CROSS JOIN c LEFT JOIN (SELECT * FROM " + quote(table) + " "
                "WHERE date BETWEEN $start AND $end) t "
                "ON t.order_book_id = k.order_book_id AND t.date = c.date "
                "ORDER BY k.pos, c.date"
            )
        else:
            sql = (
                "WITH " + _IDS_CTE + " "
                "SELECT k.pos::INTEGER AS pos, (t.date - DATE '1970-01-01')::INTEGER AS day" + cols + " "
                "FROM " + quote(table) + " t JOIN k ON t.order_book_id = k.order_book_id "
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
