"""The context's price tables cut from the client's whole columns, and how its tables are
shared and read back."""

import gc
import weakref

import numpy as np
import pandas as pd
import pytest
from helpers import RecordingClient
from tiny_market import IDS, A, B, C

from tavrik import Factor
from tavrik.engine_v2 import runframe as rf
from tavrik.engine_v2.runframe import ThreadingRunframe

START, END = "2018-01-02", "2018-01-17"
BIG = np.finfo(float).max


def leaves(*names):
    return [Factor(n) for n in names]


def _whole_parts(days, latest):
    """Hand-made whole columns: 70 served ids (more than one chunk of columns) on rows of
    80 out of order, the run's days inside a longer calendar, rows missing at random
    (their values NaN), factors with NaN, infinities and zeros, values with -0.0."""
    rng = np.random.default_rng(7)
    nall, ncal, lo = 80, days + 5, 2
    served = ["X{:03d}".format(i) for i in range(70)]
    rows = rng.permutation(nall)[: len(served)].astype(np.int64)
    has_row = rng.random((nall, ncal)) > 0.2
    values = {f: rng.normal(10, 3, (nall, ncal)) for f in ("close", "volume", "total_turnover")}
    values["close"][0::7, 1::3] = -0.0
    factor = rng.uniform(0.5, 4, (nall, ncal))
    for k, special in enumerate([np.nan, np.inf, -np.inf, 0.0]):
        factor[k::9, k::4] = special
    for v in values.values():
        v[~has_row] = np.nan
    parts = dict(
        ids=served,
        rows=rows,
        lo=lo,
        hi=lo + days,
        has_row=has_row,
        values=values,
        factor=factor,
        latest=rng.uniform(1, 3, len(served)) if latest else None,
        scale={"close": 1, "volume": -1, "total_turnover": 0},
    )
    for a in [rows, has_row, factor, *values.values()]:
        a.setflags(write=False)  # the client's arrays are read-only
    return parts


def _expected(parts, field):
    """The table of `field` from the parts, with numpy: rows in the run's days, 0 where the
    instrument has no row, the value times (or divided by) nan_to_num(factor) / latest."""
    lo, hi, rows = parts["lo"], parts["hi"], parts["rows"]
    value = parts["values"][field][rows, lo:hi]
    has = parts["has_row"][rows, lo:hi]
    f = np.nan_to_num(parts["factor"][rows, lo:hi], nan=1.0)
    if parts["latest"] is not None:
        f = f / parts["latest"][:, None]
    scale = parts["scale"][field]
    with np.errstate(all="ignore"):  # infinite factors, zero factors
        adjusted = value * f if scale > 0 else value / f if scale < 0 else value
    return np.where(has, adjusted, 0.0).T


@pytest.mark.parametrize("latest", [False, True], ids=["post", "scaled-to-latest"])
def test_price_tables_cut_from_whole_columns_equal_numpy(market, monkeypatch, latest):
    days = len(pd.DatetimeIndex(__import__("korvane").get_trading_dates(START, END)))
    parts = _whole_parts(days, latest)
    monkeypatch.setattr(rf, "korvane", RecordingClient(price_tables=lambda *a, **k: parts))
    frame = ThreadingRunframe(leaves("close", "volume", "total_turnover"), IDS, START, END)
    for field in ("close", "volume", "total_turnover"):
        table = frame._context[Factor(field)]
        expected = _expected(parts, field)
        assert table.index is frame.index and table.columns.tolist() == parts["ids"]
        np.testing.assert_array_equal(table.to_numpy(), expected)
        np.testing.assert_array_equal(np.signbit(table.to_numpy()), np.signbit(expected))  # 0.0, -0.0 kept
    # one instrument's values on its trading days (volume above 0)
    j = 33
    volume = _expected(parts, "volume")[:, j]
    ok = volume > 0
    np.testing.assert_array_equal(frame.get_mask_for(parts["ids"][j]), ok)
    np.testing.assert_array_equal(
        frame.get_factor_value(Factor("close"), parts["ids"][j]), _expected(parts, "close")[ok, j]
    )


def test_contexts_on_the_same_ids_share_one_column_index_until_it_is_renamed(market):
    close, pe = leaves("close", "pe_ratio")
    ids = [A, B, C]  # each with price rows: the price and the pe_ratio tables have the same columns
    first = ThreadingRunframe([close, pe], ids, START, END)
    second = ThreadingRunframe([close, pe], ids, START, END)
    columns = first._context[close].columns
    assert second._context[close].columns is columns
    reference = __import__("korvane").get_factor(ids, "pe_ratio", START, END, expect_df=True)["pe_ratio"]
    reference = reference.unstack("order_book_id")
    first.get_factor_value(pe, A)  # the pool's table, served on the run's dates and columns
    second.get_factor_value(pe, A)  # no load left running for the tests that follow
    assert first._context[pe].columns is columns
    np.testing.assert_array_equal(first._context[pe].to_numpy(), reference.reindex(first.index).to_numpy())

    columns.name = "renamed"  # a researcher's change to one table is not handed to later contexts
    third = ThreadingRunframe([close], ids, START, END)
    assert third._context[close].columns.name == "order_book_id" and columns.name == "renamed"
    other = ThreadingRunframe([close], [C, A], START, END)
    assert sorted(other._context[close].columns) == [A, C]
    assert ThreadingRunframe([close], ids, START, END)._context[close].columns.tolist() == ids


def test_served_values_follow_the_table_in_the_context(market):
    frame = ThreadingRunframe(leaves("close"), IDS, START, END)
    close = Factor("close")
    table = frame._context[close]
    mask = frame.get_mask_for(A)
    served = frame.get_factor_value(close, A)
    served[:] = -1.0  # the caller's own copy
    np.testing.assert_array_equal(frame.get_factor_value(close, A), table[A].to_numpy()[mask])

    table.loc[:, A] = 7.5  # written in place
    np.testing.assert_array_equal(frame.get_factor_value(close, A), np.full(mask.sum(), 7.5))

    replaced = table * 2 + 1
    frame.update(close, replaced)
    np.testing.assert_array_equal(frame.get_factor_value(close, A), replaced[A].to_numpy()[mask])

    mixed = table.astype({B: object})  # another block layout: read through pandas
    frame.update(close, mixed)
    got = frame.get_factor_value(close, B)
    assert got.dtype == object
    np.testing.assert_array_equal(got, mixed[B].to_numpy()[frame.get_mask_for(B)])

    volume = frame._context[frame._volume_factor]
    frame.update(frame._volume_factor, volume.assign(**{C: 0.0}))  # the mask reads the new table
    assert not frame.get_mask_for(C).any()

    fresh = ThreadingRunframe(leaves("close"), IDS, START, END)
    replaced_away = weakref.ref(fresh._context[close])
    fresh.update(close, fresh._context[close] * 1.0)
    gc.collect()
    assert replaced_away() is None  # a replaced table is not kept alive by the context


def test_contexts_over_the_same_ids_and_days_share_tables_that_stay_as_cut(market):
    import korvane

    close = Factor("close")
    first = ThreadingRunframe(leaves("close", "open"), IDS, START, END)
    second = ThreadingRunframe(leaves("close"), IDS, START, END)
    cut = first._context[close].to_numpy().copy()
    a = first._context[close].columns.get_loc(A)
    assert np.shares_memory(first._context[close].to_numpy(), second._context[close].to_numpy())
    assert second._context[close].index is second.index

    with pytest.raises(ValueError, match="read-only"):
        first._arrays[close][1][0, 0] = -1.0  # the kept array itself takes no writes
    first._context[close].iloc[:, a] = -1.0  # a researcher's write stays in that context
    first.update(close, first._context[close] * 2)
    for later in (second, ThreadingRunframe(leaves("close"), IDS, START, END)):
        np.testing.assert_array_equal(later._context[close].to_numpy(), cut)
        np.testing.assert_array_equal(later.get_factor_value(close, A), cut[later.get_mask_for(A), a])

    previous = korvane.set_panel_cache(0)
    try:
        own = ThreadingRunframe(leaves("close"), IDS, START, END)
    finally:
        korvane.set_panel_cache(previous)
    np.testing.assert_array_equal(own._context[close].to_numpy(), cut)
    assert not np.shares_memory(own._context[close].to_numpy(), second._context[close].to_numpy())


def test_price_road_reads_raw_columns_only_for_tables_not_kept_and_keeps_none(market, monkeypatch):
    import korvane
    from korvane import cache
    from korvane.store_columns import WholeColumnReads

    read = []
    real_read = WholeColumnReads._whole_columns

    def recording(self, table, names, *args):
        read.extend(n for n in names if n != "adj_factor")
        return real_read(self, table, names, *args)

    monkeypatch.setattr(WholeColumnReads, "_whole_columns", recording)

    def reference(field):
        long = korvane.get_price(IDS, START, END, fields=[field], adjust_type="post_volume", expect_df=True)
        return long[field].unstack("order_book_id", fill_value=0.0)

    cache.panels.clear()
    for _ in range(2):  # the first request may be answered from the rows
        ThreadingRunframe(leaves("close", "open"), IDS, START, END)
    read.clear()
    frame = ThreadingRunframe(leaves("close", "open", "high"), IDS, START, END)
    assert read == ["high"]  # the kept tables are not cut again, nor their raw columns read
    ThreadingRunframe(leaves("high", "open"), IDS, START, END)
    assert read == ["high"]
    reference("high")
    assert read == ["high", "high"]  # the engine's road kept no raw column for the others

    # a kept table gone between the client's look and the engine's (another thread filled
    # the cache meanwhile): the engine's lookup reads the raw column then
    real_get, looks = cache.panels.get, {}

    def forgetting(key):
        if "engine table" in key and key[-1] == "close":
            looks[key] = looks.get(key, 0) + 1
            if looks[key] > 1:
                return None
        return real_get(key)

    monkeypatch.setattr(cache.panels, "get", forgetting)
    read.clear()
    again = ThreadingRunframe(leaves("close", "high"), IDS, START, END)
    assert read == ["close"]
    for field, table in [("close", again._context[Factor("close")]), ("high", frame._context[Factor("high")])]:
        want = reference(field).reindex(index=table.index, columns=table.columns, fill_value=0.0)
        np.testing.assert_array_equal(table.to_numpy(), want.to_numpy())

    # a field asked for over a second window of days keeps its raw column from then on
    monkeypatch.setattr(cache.panels, "get", real_get)
    read.clear()
    for first_day in ("2018-01-03", "2018-01-04", "2018-01-05"):
        ThreadingRunframe(leaves("open"), IDS, first_day, END)
    assert sorted(read) == ["open", "volume"]  # volume: the context's trading days


def test_price_road_holds_one_raw_column_at_a_time(market, monkeypatch):
    """The raw whole columns of a cold call are read one field at a time, each gone before
    the next is read, and the tables cut from them are the long road's."""
    import korvane
    from korvane import cache
    from korvane.store_columns import WholeColumnReads

    read, alive = [], []
    real_read = WholeColumnReads._whole_columns

    def recording(self, table, names, *args):
        got = real_read(self, table, names, *args)
        fields = [n for n in names if n != "adj_factor"]
        if fields:
            assert all(r() is None for r in alive), read  # the earlier ones went
            read.append(fields)
            alive.extend(weakref.ref(got[0][n]) for n in fields)
        return got

    monkeypatch.setattr(WholeColumnReads, "_whole_columns", recording)
    cache.panels.clear()
    fields = ["close", "open", "high", "volume"]
    for _ in range(2):  # the first request may be answered from the rows
        frame = ThreadingRunframe(leaves(*fields), IDS, START, END)
    assert sorted(read) == [[f] for f in sorted(fields)]
    monkeypatch.setattr(WholeColumnReads, "_whole_columns", real_read)  # get_price keeps its columns
    for field in fields:
        table = frame._context[Factor(field)]
        long = korvane.get_price(IDS, START, END, fields=[field], adjust_type="post_volume", expect_df=True)
        want = long[field].unstack("order_book_id", fill_value=0.0)
        want = want.reindex(index=table.index, columns=table.columns, fill_value=0.0)
        np.testing.assert_array_equal(table.to_numpy(), want.to_numpy())
