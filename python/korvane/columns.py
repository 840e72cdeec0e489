"""Whole columns of the daily tables, kept a second time column by column.

A store holds, beside each daily table, every column of it as one
(instrument x trading day) matrix: the store's instruments in their sorted
order by the calendar's days, float64, instrument-major, NaN where the table
has no row, and one byte matrix of which places have a row.  They are written
when the store is built, in the same file (so they change exactly when the
store does), and read back as whole blocks: a panel over many instruments
then comes back in order with no sort, no join and no reordering pass.

Each matrix is cut into parts of at most ``PART_IDS`` instruments (one BLOB
of raw little-endian float64 each).  A table with no rows, or with rows on
days the calendar lacks, gets no matrices; stores written before this table
existed have none at all.  Readers then answer from the rows through SQL.
"""

import sys

import numpy as np

from . import schema

TABLE = "daily_columns"
#: name under which a table's has-a-row matrix is kept (no column has it)
ROWS = "#rows"
PART_IDS = 256

_DDL = (
    "CREATE TABLE " + TABLE + " (source VARCHAR NOT NULL, name VARCHAR NOT NULL, part INTEGER NOT NULL, "
    "n_ids INTEGER NOT NULL, n_days INTEGER NOT NULL, data BLOB NOT NULL)"
)
_COMMENT = (
    "Daily tables column by column: each column of a daily table as an (instrument, trading day) "
    "float64 matrix (instruments sorted, calendar days), cut into parts of {} instruments; name '{}' "
    "marks which places have a row. Derived from the tables when the store is built.".format(PART_IDS, ROWS)
)

_LITTLE = sys.byteorder == "little"


def value_columns(table):
    """The columns of a daily table kept as matrices (all but the key)."""
    return [c for c in schema.table_columns(table) if c not in ("order_book_id", "date")]


def write(con):
    """Write the matrices of every daily table from the rows ``con`` holds."""
    con.execute(_DDL)
    con.execute("COMMENT ON TABLE {} IS '{}'".format(TABLE, _COMMENT.replace("'", "''")))
    n_ids = con.execute("SELECT count(*) FROM instruments").fetchone()[0]
    n_days = con.execute("SELECT count(*) FROM calendar").fetchone()[0]
    if not n_ids or not n_days:
        return
    for table in schema.DAILY_TABLES:
        _write_table(con, table, n_ids, n_days)


def _write_table(con, table, n_ids, n_days):
    t = '"' + table + '"'
    if not con.execute("SELECT count(*) FROM " + t).fetchone()[0]:
        return
    if con.execute("SELECT 1 FROM " + t + " x ANTI JOIN calendar USING (date) LIMIT 1").fetchone() is not None:
        return
    names = value_columns(table)
    # Table and column names are the schema's own constants.
    cols = "".join(', x."{0}"::DOUBLE AS "{0}"'.format(c) for c in names)
    res = con.execute(
        "WITH i AS (SELECT order_book_id, (row_number() OVER (ORDER BY order_book_id) - 1)::BIGINT AS r "
        "FROM instruments), "
        "c AS (SELECT date, (row_number() OVER (ORDER BY date) - 1)::BIGINT AS d FROM calendar) "
        "SELECT i.r * {n} + c.d AS at{cols} FROM {t} x JOIN i USING (order_book_id) JOIN c USING (date)".format(
            n=int(n_days), cols=cols, t=t
        )
    ).fetchnumpy()
    at = np.asarray(res.pop("at"), dtype=np.int64)
    present = np.zeros(n_ids * n_days, dtype=np.uint8)
    present[at] = 1
    _write_matrix(con, table, ROWS, present, n_ids, n_days)
    del present
    for c in names:
        values = res.pop(c)
        if isinstance(values, np.ma.MaskedArray):
            values = values.filled(np.nan)
        matrix = np.full(n_ids * n_days, np.nan)
        matrix[at] = np.asarray(values, dtype=np.float64)
        _write_matrix(con, table, c, matrix, n_ids, n_days)


def _write_matrix(con, table, name, flat, n_ids, n_days):
    if not _LITTLE:
        flat = flat.astype(flat.dtype.newbyteorder("<"))
    rows = flat.reshape(n_ids, n_days)
    for part, lo in enumerate(range(0, n_ids, PART_IDS)):
        con.execute(
            "INSERT INTO " + TABLE + " VALUES (?, ?, ?, ?, ?, ?)",
            [table, name, part, n_ids, n_days, rows[lo : lo + PART_IDS].tobytes()],
        )


def present(con):
    """{table: set of names kept} of the store behind ``con`` ({} for a store
    without matrices)."""
    found = con.execute(
        "SELECT 1 FROM duckdb_tables() WHERE schema_name = 'main' AND table_name = ?", [TABLE]
    ).fetchone()
    if found is None:
        return {}
    out = {}
    for source, name in con.execute("SELECT DISTINCT source, name FROM " + TABLE).fetchall():
        out.setdefault(source, set()).add(name)
    return out


def read(cursor, table, name, n_ids, n_days):
    """One matrix as a new writable (n_ids, n_days) array (float64; uint8 for
    ``ROWS``), or None when what is kept does not have that shape."""
    dtype = np.dtype(np.uint8) if name == ROWS else np.dtype("<f8")
    parts = cursor.execute(
        "SELECT n_ids, n_days, data FROM " + TABLE + " WHERE source = ? AND name = ? ORDER BY part", [table, name]
    ).fetchall()
    if not parts or any(p[0] != n_ids or p[1] != n_days for p in parts):
        return None
    out = np.empty(n_ids * n_days, dtype=dtype)
    at = 0
    for _, _, data in parts:
        block = np.frombuffer(data, dtype=dtype)
        if at + len(block) > len(out):
            return None
        out[at : at + len(block)] = block
        at += len(block)
    if at != len(out):
        return None
    if dtype.byteorder not in ("=", "|") and not _LITTLE:
        out = out.astype(np.float64)
    return out.reshape(n_ids, n_days)
