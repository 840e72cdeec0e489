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
import os
import sys

from .schema import TABLES
from .store import write_store

_FORMATS = (".parquet", ".csv")


def find_files(directory):
    """{table: file} for the table files found in ``directory``."""
    if not os.path.isdir(directory):
        raise ValueError("source: {!r} is not a directory".format(directory))
    found = {}
    for table in TABLES:
        if table == "meta":
            continue
        hits = [os.path.join(directory, table + ext) for ext in _FORMATS
                if os.path.isfile(os.path.join(directory, table + ext))]
        if len(hits) > 1:
            raise ValueError("source: both {} for table {}".format(
                " and ".join(os.path.basename(h) for h in hits), table))
        if hits:
            found[table] = hits[0]
    return found


def _reader(path):
    ext = os.path.splitext(path)[1].lower()
    if ext not in _FORMATS:
        raise ValueError("source: {!r} is neither a .parquet nor a .csv file".format(path))

    def read(con):
        if ext == ".parquet":
            return con.read_parquet(path)
        # every column as text: ids and codes keep their leading zeros, and the
        # store's own types are applied when the rows are written
        return con.read_csv(path, header=True, all_varchar=True)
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
        sources[table] = _reader(path)
    meta = {"origin": "imported", "source": os.fspath(source)
            if isinstance(source, (str, os.PathLike)) else "files"}
    return write_store(store_path, sources, meta=meta, overwrite=overwrite)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m korvane.importer",
                                     description="Build a korvane store from Parquet/CSV files.")
    parser.add_argument("source", help="directory with one file per table")
    parser.add_argument("store", help="path of the store file to write")
    parser.add_argument("--overwrite", action="store_true", help="replace an existing store")
    args = parser.parse_args(argv)
    try:
        path = import_files(args.store, args.source, overwrite=args.overwrite)
    except ValueError as exc:
        print("error: {}".format(exc), file=sys.stderr)
        return 2
    print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
