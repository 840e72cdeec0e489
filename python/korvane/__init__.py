"""korvane: market-data client backed by an embedded DuckDB store.

Without configuration the client serves a sample market that it generates
deterministically on first use (see ``korvane.sample``).  ``init(path)`` or
the environment variable KORVANE_STORE points it at another store; stores are
built with ``build_store`` (from DataFrames) or ``korvane.importer`` (from
Parquet or CSV files).  See README.md in this package for the store layout.
"""

from . import client, schema, validators
from .api import (
    ENV_STORE,
    Instrument,
    _industry_names,  # noqa: F401 - the analysis' roads to its per-date answers
    _status_bits,  # noqa: F401
    _status_flags,  # noqa: F401
    all_instruments,
    current_store_path,
    factor_table,
    get_all_factor_names,
    get_factor,
    get_instrument_industry,
    get_latest_trading_date,
    get_next_trading_date,
    get_previous_trading_date,
    get_price,
    get_style_factor_exposure,
    get_trading_dates,
    index_components,
    init,
    instruments,
    listed_bars_on,
    price_tables,
    trading_date_offset,
    use_store,
)
from .cache import panel_cache_info, set_panel_cache
from .store_write import build_store
from .validators import ensure_date_int

__all__ = [
    "init",
    "use_store",
    "current_store_path",
    "build_store",
    "ENV_STORE",
    "get_trading_dates",
    "get_previous_trading_date",
    "get_next_trading_date",
    "get_latest_trading_date",
    "trading_date_offset",
    "all_instruments",
    "instruments",
    "Instrument",
    "get_instrument_industry",
    "index_components",
    "get_price",
    "get_factor",
    "get_all_factor_names",
    "get_style_factor_exposure",
    "price_tables",
    "factor_table",
    "listed_bars_on",
    "ensure_date_int",
    "client",
    "validators",
    "schema",
    "set_panel_cache",
    "panel_cache_info",
]
