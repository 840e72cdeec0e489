"""Fixtures that install the recording stand-ins of notebook_fixtures."""

import pandas as pd
import pytest
from notebook_fixtures import CALENDAR, Recorder, Source

import tavrik.analysis
import tavrik.engine_v2
from tavrik.notebook import exposure


@pytest.fixture
def source(monkeypatch):
    src = Source()
    monkeypatch.setattr(exposure, "_almanac", src)
    return src


@pytest.fixture
def driver(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(tavrik.analysis, "factor_analysis", rec, raising=False)
    return rec


@pytest.fixture
def engine(monkeypatch):
    """The module's own execute_factor replaced: a table of ones for the asked ids over the
    calendar from the asked start to the asked end."""

    def table(factor, ids, start_date=None, end_date=None, universe=None):
        days = CALENDAR[(CALENDAR >= pd.Timestamp(start_date)) & (CALENDAR <= pd.Timestamp(end_date))]
        return pd.DataFrame(1.0, index=days, columns=list(ids))

    rec = Recorder(table)
    monkeypatch.setattr(exposure, "execute_factor", rec)
    return rec


@pytest.fixture
def engine_v2_stand_in(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(tavrik.engine_v2, "execute_factor", rec)
    return rec
