"""A tiny market for the engine tests, built with korvane's store builder.

Twelve trading days, 2018-01-02 .. 2018-01-17, and five common stocks:

  A 000001.XSHE  trades every day, except a suspension on 01-08 (a row with volume 0) and
                 no price row at all on 01-09; its adjustment factor doubles on 01-10
  B 000002.XSHE  listed on 01-09 inside the range; rows from then on
  C 600000.XSHG  delisted on 01-16 (last row 01-15)
  D 600001.XSHG  listed, but without a single price row
  E 600002.XSHG  not yet listed

The raw tables that went into the store stay on the fixture, so tests compute their
reference values from them with pandas, independently of the engine.
"""

import types

import pytest
from tiny_market import _raw_tables

import korvane


@pytest.fixture(scope="session")
def market_path(tmp_path_factory):
    tables = _raw_tables()
    path = korvane.build_store(tmp_path_factory.mktemp("market") / "tiny.duckdb", **tables)
    return path, tables


@pytest.fixture(scope="module")
def market(market_path):
    """The tiny market as the client's store for a test module, with its raw tables."""
    path, tables = market_path
    with korvane.use_store(path):
        yield types.SimpleNamespace(path=path, **tables)
