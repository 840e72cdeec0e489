"""The store's reads through whole columns.

A whole column is a daily table's column as one (instrument, calendar day)
matrix of every instrument on every trading day of the store: the matrices
a store keeps beside its price rows (``columns``), or the rows scattered
into place once and kept in the panel cache.  Requests over a whole market,
or asked again, are cut from them with no query at all.  ``WholeColumnReads``
is a part of ``store.Store``: it reads through the store's connection and
calendar, and counts the requests for a column under the store's lock.
"""

import duckdb

from . import cache
from . import columns as matrices
from .panels import _cut, _days_to_index


class WholeColumnReads:
    """``Store``'s methods that read whole columns."""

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

    def whole_columns(self, table, names, ids, start, end, grid=False, fleeting=()):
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
        serves over a window is worked out once per selection.

        The columns in ``fleeting`` that the panel cache does not hold are
        not read here: ``values`` is then a ``FleetingColumns`` that reads
        them when asked for and keeps them only while it lives (for a
        caller that keeps what it makes of them instead)."""
        from . import memo

        selection = ids if isinstance(ids, memo.Selection) else None
        lo, hi = self._window(start, end)
        n_ids = len(selection.known if selection else ids)
        got = self._wholes(table, names, n_ids, lo, hi, rows=not grid, fleeting=fleeting)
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

    def _wholes(self, table, names, n_ids, lo, hi, rows, fleeting=()):
        """({column: (instrument, calendar day) matrix}, the has-a-row
        matrix (None unless ``rows``), the store's ``Instruments``) of every
        instrument on every trading day, or None.  Whole columns come from
        the matrices the store keeps, else from the rows (``_scatter``, only
        with the panel cache on); with the cache on they are kept in it when
        one column takes at most a quarter of the budget.  They are loaded
        on the second request for a column, or on the first when it asks
        for a sixteenth of it.  None too for a table with rows on days the
        calendar lacks when ``rows`` is asked for.  Columns in ``fleeting``
        missing from the cache are left to the ``FleetingColumns`` returned
        in place of the dict (see ``whole_columns``)."""
        from . import memo

        ins = memo.instruments(self)
        n_all, n_cal = len(ins.ids), len(self.cal_days)
        if not n_cal:
            return None
        stored = self._stores_columns(table, names)
        keeping = cache.panels.enabled and 8 * n_all * n_cal * 4 <= cache.panels.limit
        if not keeping and not stored:
            return None
        whole = {c: cache.panels.get(self._column_key(table, c)) if keeping else None for c in names}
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
            later = [c for c in missing if c in fleeting]
            now = [c for c in missing if c not in fleeting]
            loaded = self._whole_columns(table, now, rows and has_row is None, ins, stored)
            if loaded is None:
                return None
            values, present = loaded
            if later:
                whole = FleetingColumns({c: m for c, m in whole.items() if m is not None}, later, self, table, stored)
            for c in now:
                whole[c] = self._settle_column(table, c, values[c], keeping)
            if rows and has_row is None:
                has_row = (present,)
                if present is not None:
                    present.flags.writeable = False
                if keeping and not self._closed:
                    cache.panels.put(rows_key, has_row, 0 if present is None else present.nbytes)
        if rows and has_row[0] is None:
            return None
        return whole, has_row[0] if rows else None, ins

    def _column_key(self, table, name):
        return (self.serial, "column", table, name)

    def _settle_column(self, table, name, matrix, keep):
        """A whole column just read, made read-only, and put in the panel
        cache when ``keep`` (and the store is open)."""
        matrix.flags.writeable = False
        if keep and not self._closed:
            cache.panels.put(self._column_key(table, name), matrix, matrix.nbytes)
        return matrix

    def _read_kept(self, table, names, n_all, n_cal):
        """``columns.read`` of the kept matrices, through a connection of
        their own: a DuckDB database of its own on the store's file, one read
        at a time, whose buffers go after each read.  DuckDB keeps the blocks
        a query read in its buffers until memory runs short: for whole
        columns their compressed size (about half the matrices' bytes), held
        for the life of the store while the matrices read are kept elsewhere
        (the panel cache, the tables cut from them); letting them go means
        lowering the database's memory limit for a moment, which a query of
        another thread could then fail on, so the store's own connection is
        not used.
        Through the store's connection when that one cannot be opened on the
        same file (the file was replaced or removed meanwhile)."""
        with self._bulk_lock:
            con = self._bulk_connection()
            if con is None:
                return matrices.read(self._cursor(), table, names, n_all, n_cal)
            try:
                return matrices.read(con, table, names, n_all, n_cal)
            finally:
                self._let_go(con)

    def _let_go(self, con):
        """Evicts what the whole columns' connection holds, by lowering its
        memory limit for a moment (DuckDB evicts every unpinned block, and
        refuses a limit below what is pinned); a connection whose limit
        cannot be put back is closed, to be opened anew by the next read."""
        try:
            con.execute("SET memory_limit = '1KB'")
        except duckdb.Error:
            pass
        try:
            con.execute("RESET memory_limit")
        except duckdb.Error:
            self._bulk = None
            con.close()

    def _bulk_connection(self):
        """The whole columns' connection (``_read_kept``), opened on first
        use; None when the file at the store's path is not the store's any
        more or cannot be opened.  Called with ``_bulk_lock`` held."""
        if self._closed:
            raise RuntimeError("the korvane store {!r} was closed".format(self.path))
        if self._bulk is None:
            from .store import _connect, file_signature

            try:
                con = _connect(self.path)
            except duckdb.Error:
                return None
            if file_signature(self.path) != self.signature:
                con.close()
                return None
            self._bulk = con
        return self._bulk

    def _whole_columns(self, table, names, rows, ins, stored):
        """({column: (n_all, n_cal) matrix}, the has-a-row matrix or None)
        of every instrument on every trading day: from the kept matrices, or
        from the rows (the has-a-row matrix None when the table has rows on
        days the calendar lacks); None when kept matrices do not fit."""
        n_all, n_cal = len(ins.ids), len(self.cal_days)
        if not names and not rows:
            return {}, None
        if stored:
            try:
                got = self._read_kept(table, names + ([matrices.ROWS] if rows else []), n_all, n_cal)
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


class FleetingColumns(dict):
    """Whole columns of which some (``later``) are read only when asked
    for, and are not put in the panel cache: those ``load`` reads live as
    long as this dict; a lookup of one not loaded reads it and hands it over
    without keeping it (it goes when the caller lets it go; a second lookup
    reads it again), so that a caller taking one at a time holds one at a
    time.  A lookup of another missing name is a KeyError; a column that
    cannot be read whole any more raises RuntimeError."""

    def __init__(self, known, later, store, table, stored):
        super().__init__(known)
        self._later = frozenset(later)
        self._store, self._table, self._stored = store, table, stored

    def load(self, names, keep=()):
        """Reads those of ``names`` still to be read, in one go; False when
        they cannot be read whole (nothing is then added).  Those also in
        ``keep`` are put in the panel cache as ``_wholes`` puts them."""
        names = [c for c in names if c in self._later and not dict.__contains__(self, c)]
        if not names:
            return True
        got = self._read(names)
        if got is None:
            return False
        for c in names:
            self[c] = self._store._settle_column(self._table, c, got[c], c in keep and cache.panels.enabled)
        return True

    def __missing__(self, name):
        if name not in self._later:
            raise KeyError(name)
        got = self._read([name])
        if got is None:
            raise RuntimeError("the whole column {!r} of {!r} can no longer be read".format(name, self._table))
        return self._store._settle_column(self._table, name, got[name], False)

    def _read(self, names):
        """{name: whole column} of ``names`` read now, or None when they
        cannot be read whole."""
        from . import memo

        loaded = self._store._whole_columns(self._table, names, False, memo.instruments(self._store), self._stored)
        return None if loaded is None else loaded[0]
