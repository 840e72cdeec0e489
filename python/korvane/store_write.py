"""Writing korvane stores (DuckDB database files).

``write_store`` builds a store from tables (pandas DataFrames, or relations
made on the writing connection) in a temporary file next to the target,
checks it (missing keys, repeated keys, unknown ids, dates a reader cannot
hold, periods that end before they start, ...) and renames it into place;
``build_store`` is its form over DataFrames, and the importer and the sample
generator use the same path.  Every failure raises ``ValueError`` and leaves
the target as it was.
"""

import os
import re
import tempfile
import uuid

import duckdb
import pandas as pd

from . import columns as matrices
from . import schema
from ._sql import error_text, quote
from .schema import TABLES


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
    ref = "src." + quote(col)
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
            raise ValueError("{}: cannot read the table: {}".format(table, error_text(exc))) from None
        missing = [c for c in required if c not in src_types]
        if missing:
            raise ValueError("{}: missing required column(s) {}".format(table, ", ".join(missing)))
        exprs = ", ".join(_column_expr(table, c, t, src_types, zones) + " AS " + quote(c) for c, t in cols)
        order = ", ".join(quote(c) for c in sort_key)
        try:
            con.execute(
                "INSERT INTO {} SELECT * FROM (SELECT {} FROM src) ORDER BY {}".format(quote(table), exprs, order)
            )
        except duckdb.Error as exc:
            raise ValueError("{}: cannot read the table: {}".format(table, error_text(exc))) from None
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
                    c=quote(col), k=", order_book_id" if of else "", t=quote(table)
                ),
                "{}: column {}: date {{!s}}{} is outside the dates a store can hold ({} to {})".format(
                    table, col, of, _FIRST_DAY, _LAST_DAY
                ),
                {"first": _FIRST_DAY, "last": _LAST_DAY},
            )


def _validate(con, calendar_given):
    q = quote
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
        raise ValueError("path: cannot write a store in {!r}: {}".format(directory, error_text(exc))) from None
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
            raise ValueError("path: cannot write the store {!r}: {}".format(path, error_text(exc))) from None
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
        con.execute("COMMENT ON TABLE {} IS '{}'".format(quote(table), comment.replace("'", "''")))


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
