"""Build a korvane store from your own Parquet or CSV files.

Put one file per table in a directory, named after the table
(``instruments.parquet``, ``prices.csv``, ...), and run::

    python -m korvane.importer DIRECTORY STORE.duckdb

or call ``import_files(store_path, directory)``.  Only ``instruments`` and
``prices`` are required.  The columns of each table are listed in
README.md of this package and in ``korvane.schema.TABLES``; columns beyond
those are ignored, missing optional columns are left empty.  CSV files need a
header row; dates are written 'YYYY-MM-DD'.
"""

import argparse
import codecs
import csv
import os
import sys

import duckdb

from ._sql import error_text
from .schema import TABLES
from .store_write import write_store

_FORMATS = (".parquet", ".csv")


def find_files(directory):
    """{table: file} for the table files found in ``directory``."""
    if not os.path.isdir(directory):
        raise ValueError("source: {!r} is not a directory".format(directory))
    found = {}
    for table in TABLES:
        if table == "meta":
            continue
        hits = [
            os.path.join(directory, table + ext)
            for ext in _FORMATS
            if os.path.isfile(os.path.join(directory, table + ext))
        ]
        if len(hits) > 1:
            raise ValueError(
                "source: both {} for table {}".format(" and ".join(os.path.basename(h) for h in hits), table)
            )
        if hits:
            found[table] = hits[0]
    return found


def _csv_header(path, table):
    """Column names of a CSV file's header row (the file must be UTF-8 text)."""
    try:
        with open(path, encoding="utf-8-sig", newline="") as f:
            header = next(csv.reader(f), None)
        # the whole file must be UTF-8 (a GBK file would otherwise fail deep in
        # the reader); checked in large blocks
        decoder = codecs.getincrementaldecoder("utf-8")()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 22), b""):
                decoder.decode(block)
            decoder.decode(b"", final=True)
    except UnicodeDecodeError:
        raise ValueError("{}: {} is not UTF-8 text (save it as UTF-8)".format(table, os.path.basename(path))) from None
    except (OSError, csv.Error) as exc:
        raise ValueError(
            "{}: cannot read {}: {}".format(table, os.path.basename(path), getattr(exc, "strerror", None) or exc)
        ) from None
    if not header or not any(h.strip() for h in header):
        raise ValueError("{}: {} has no header row".format(table, os.path.basename(path)))
    names = [h.strip() for h in header]
    if len(set(names)) != len(names):
        raise ValueError("{}: {} repeats a column name in its header".format(table, os.path.basename(path)))
    return names


def _parquet_zones(path, table):
    """{column: time zone} of the zoned timestamp columns of a Parquet file;
    refuses a file that is not Parquet."""
    try:
        import pyarrow
        import pyarrow.parquet as pq
    except ImportError:  # DuckDB alone: zoned stamps are read as UTC days
        return {}
    try:
        file_schema = pq.read_schema(path)
    except (pyarrow.ArrowException, OSError) as exc:
        raise ValueError(
            "{}: {} is not a readable Parquet file: {}".format(
                table, os.path.basename(path), str(exc).splitlines()[0] if str(exc) else type(exc).__name__
            )
        ) from None
    zones = {}
    for field in file_schema:
        tz = getattr(field.type, "tz", None)
        if tz:
            zones[field.name] = tz
    return zones


def _reader(path, table):
    ext = os.path.splitext(path)[1].lower()
    if ext not in _FORMATS:
        raise ValueError("source: {!r} is neither a .parquet nor a .csv file".format(path))
    # checked before the build starts, so a bad file stops it early
    if ext == ".parquet":
        zones = _parquet_zones(path, table)

        def read(con):
            try:
                return con.read_parquet(path), zones
            except duckdb.Error as exc:
                raise ValueError(
                    "{}: {} is not a readable Parquet file: {}".format(table, os.path.basename(path), error_text(exc))
                ) from None

        return read

    names = _csv_header(path, table)

    def read(con):
        # every column as text: ids and codes keep their leading zeros, and the
        # store's own types are applied when the rows are written.  The dialect
        # is fixed, so a damaged line is reported where it is.
        try:
            return con.read_csv(
                path,
                header=True,
                sep=",",
                quotechar='"',
                escapechar='"',
                auto_detect=False,
                columns={n: "VARCHAR" for n in names},
            )
        except duckdb.Error as exc:
            raise ValueError("{}: cannot read {}: {}".format(table, os.path.basename(path), error_text(exc))) from None

    return read


def import_files(store_path, source, overwrite=False):
    """Build a store at ``store_path`` from ``source``: a directory of table
    files, or a dict {table name: file path}.  Returns the store path."""
    files = find_files(source) if isinstance(source, (str, os.PathLike)) else dict(source)
    unknown = [t for t in files if t not in TABLES or t == "meta"]
    if unknown:
        raise ValueError("source: unknown table(s) {}".format(", ".join(sorted(unknown))))
    for table in ("instruments", "prices"):
        if table not in files:
            raise ValueError("source: no file for the required table {}".format(table))
    sources = {}
    for table, path in files.items():
        path = os.fspath(path)
        if not os.path.isfile(path):
            raise ValueError("source: no file {!r} for table {}".format(path, table))
        sources[table] = _reader(path, table)
    meta = {"origin": "imported", "source": os.fspath(source) if isinstance(source, (str, os.PathLike)) else "files"}
    return write_store(store_path, sources, meta=meta, overwrite=overwrite)


def _fail(message):
    text = " ".join(str(message).split()) or "failed"
    print("error: {}".format(text), file=sys.stderr)
    return 2


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python -m korvane.importer", description="Build a korvane store from Parquet/CSV files."
    )
    parser.add_argument("source", help="directory with one file per table")
    parser.add_argument("store", help="path of the store file to write")
    parser.add_argument("--overwrite", action="store_true", help="replace an existing store")
    args = parser.parse_args(argv)
    try:
        path = import_files(args.store, args.source, overwrite=args.overwrite)
    except ValueError as exc:
        return _fail(exc)
    except (OSError, duckdb.Error) as exc:
        return _fail(getattr(exc, "strerror", None) or error_text(exc))
    except Exception as exc:  # never a traceback at the command line
        return _fail("{}: {}".format(type(exc).__name__, error_text(exc)))
    print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
