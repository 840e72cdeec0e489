"""Fixtures of the korvane tests, on the tiny market of korvane_fixtures."""

import pytest
from korvane_fixtures import build_tiny_store


@pytest.fixture(scope="module")
def tiny_store(tmp_path_factory):
    """The tiny store, in use for the whole test module."""
    import korvane

    path = build_tiny_store(tmp_path_factory.mktemp("tiny") / "tiny.duckdb")
    with korvane.use_store(path):
        yield path


@pytest.fixture
def no_panel_cache():
    """Every panel read from the store (the cache off for one test)."""
    import korvane

    old = korvane.set_panel_cache(0)
    yield
    korvane.set_panel_cache(old)
