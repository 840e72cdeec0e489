"""Whole columns of the price table, kept a second time in read order.

A store holds, beside its daily table ``T`` of prices (``KEPT``), a table
``T_columns`` with one
row per (instrument, trading day) of the whole market, instrument-major: the
store's instruments in their sorted order, each with every calendar day in
order.  Its columns are the daily table's value columns (float64, NaN where
the table has no row) and ``ROWS`` (1 where it has one).  It is written when
the store is built, in the same file, so it changes exactly when the store
does; read back column by column in insertion order, a column comes out as
an (instrument x day) matrix with no sort, no join and no reordering pass.

A table with no rows, or with rows on days the calendar lacks, gets no such
table; stores written before have none at all.  Readers then answer from
the rows through SQL.  Only prices are kept so (every factor reads them, and
a whole column as large as the table's rows doubles what it takes on disk);
the other daily tables' rows are written straight into place when read.
"""

import numpy as np

from . import schema
from ._sql import quote

try:
    import pyarrow
except ImportError:
    pyarrow = None

#: the column that marks which (instrument, day) has a row (no daily table has it)
ROWS = "has_row"
#: the daily tables whose whole columns a store keeps
KEPT = ("prices",)


def table_name(table):
    return table + "_columns"


def value_columns(table):
    """The columns of a daily table kept whole (all but the key)."""
    return [c for c in schema.table_columns(table) if c not in ("order_book_id", "date")]


def write(con):
    """Write the whole columns of every daily table from the rows ``con`` holds."""
    n_ids = con.execute("SELECT count(*) FROM instruments").fetchone()[0]
    n_days = con.execute("SELECT count(*) FROM calendar").fetchone()[0]
    if not n_ids or not n_days:
        return
    for table in KEPT:
        _write_table(con, table, n_ids, n_days)


def _write_table(con, table, n_ids, n_days):
    t = quote(table)
    if not con.execute("SELECT count(*) FROM " + t).fetchone()[0]:
        return
    if con.execute("SELECT 1 FROM " + t + " x ANTI JOIN calendar USING (date) LIMIT 1").fetchone() is not None:
        return
    names = value_columns(table)
    # table and column names are the schema's own constants
    cols = "".join(", x.{0}::DOUBLE AS {0}".format(quote(c)) for c in names)
    res = con.execute(
        "WITH i AS (SELECT order_book_id, (row_number() OVER (ORDER BY order_book_id) - 1)::BIGINT AS r "
        "FROM instruments), "
        "c AS (SELECT date, (row_number() OVER (ORDER BY date) - 1)::BIGINT AS d FROM calendar) "
        "SELECT i.r * {n} + c.d AS at{cols} FROM {t} x JOIN i USING (order_book_id) JOIN c USING (date)".format(
            n=int(n_days), cols=cols, t=t
        )
    ).fetchnumpy()
    at = np.asarray(res.pop("at"), dtype=np.int64)
    whole = {}
    for c in names:
        values = res.pop(c)
        if isinstance(values, np.ma.MaskedArray):
            values = values.filled(np.nan)
        column = np.full(n_ids * n_days, np.nan)
        column[at] = np.asarray(values, dtype=np.float64)
        whole[c] = column
    present = np.zeros(n_ids * n_days, dtype=np.uint8)
    present[at] = 1
    whole[ROWS] = present
    body = ", ".join("{} {}".format(quote(c), "UTINYINT" if c == ROWS else "DOUBLE") for c in whole)
    con.execute("CREATE TABLE {} ({})".format(quote(table_name(table)), body))
    con.execute(
        "COMMENT ON TABLE {} IS '{}'".format(
            quote(table_name(table)),
            "The columns of {} for every instrument (sorted) on every calendar day, instrument-major in "
            "insertion order; NaN and {} = 0 where {} has no row. Derived when the store is built.".format(
                table, ROWS, table
            ),
        )
    )
    # in insertion order, a block at a time (DuckDB keeps it)
    step = 1 << 20
    for lo in range(0, n_ids * n_days, step):
        block = {c: v[lo : lo + step] for c, v in whole.items()}
        con.register("whole_block", block if pyarrow is None else pyarrow.table(block))
        try:
            con.execute("INSERT INTO {} SELECT * FROM whole_block".format(quote(table_name(table))))
        finally:
            con.unregister("whole_block")


def present(con):
    """{table: set of column names kept whole} of the store behind ``con``
    ({} for a store without whole columns)."""
    tables = {table_name(t): t for t in schema.DAILY_TABLES}  # those written by earlier builds too
    out = {}
    for name, column in con.execute(
        "SELECT table_name, column_name FROM duckdb_columns() WHERE schema_name = 'main'"
    ).fetchall():
        if name in tables:
            out.setdefault(tables[name], set()).add(column)
    return out


#: rows per batch when a result is read as a stream
STREAM_ROWS = 1 << 17


def arrow_batches(cursor, sql, params=None):
    """The result of ``sql`` on ``cursor`` as a stream of Arrow record batches
    of at most ``STREAM_ROWS`` rows (pyarrow must be installed).  Batches this
    small are made in memory the allocator hands out again batch after batch,
    where a whole result of hundreds of megabytes is memory fresh from the
    system, which costs a zeroed page the first time each page is written,
    on every read."""
    relation = cursor.sql(sql, params=params or {})
    # to_arrow_reader from DuckDB 1.5 on, which deprecates fetch_arrow_reader
    reader = getattr(relation, "to_arrow_reader", relation.fetch_arrow_reader)(STREAM_ROWS)
    try:
        yield from reader
    finally:
        reader.close()


def read(cursor, table, names, n_ids, n_days):
    """Whole columns ``names`` as new writable (n_ids, n_days) arrays
    (float64; uint8 for ``ROWS``), or None when what is kept does not have
    that shape.  Streamed batch by batch into the matrices."""
    cursor.execute("SET preserve_insertion_order = true")
    sql = "SELECT {} FROM {}".format(", ".join(quote(c) for c in names), quote(table_name(table)))
    size = n_ids * n_days
    if pyarrow is not None:
        out = {c: np.empty(size, dtype=np.uint8 if c == ROWS else np.float64) for c in names}
        at = 0
        for batch in arrow_batches(cursor, sql):
            n = batch.num_rows
            if at + n > size:
                return None
            for c, column in zip(names, batch.columns):
                if column.null_count:
                    column = column.fill_null(np.nan if c != ROWS else 0)
                out[c][at : at + n] = column.to_numpy(zero_copy_only=False)
            at += n
        if at != size:
            return None
        return {c: values.reshape(n_ids, n_days) for c, values in out.items()}
    result = cursor.execute(sql).fetchnumpy()
    out = {}
    for c in names:
        values = result.pop(c)
        if len(values) != size:
            return None
        if isinstance(values, np.ma.MaskedArray):
            values = values.filled(np.nan if c != ROWS else 0)
        out[c] = np.array(values, dtype=np.uint8 if c == ROWS else np.float64).reshape(n_ids, n_days)
    return out
