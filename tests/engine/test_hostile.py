"""The engine under hostile and careless use: odd date and id forms, a store missing one
row, pinned cross-sectional values fed to time-series kernels, loads from forked
processes and from inside a user leaf.  Every case runs on both evaluation roads."""

import multiprocessing
import subprocess
import sys
import textwrap
import threading
import warnings

import numpy as np
import pandas as pd
import pytest
from helpers import RecordingClient
from tiny_market import IDS, LAST, A

import korvane
import tavrik.rolling as rolling
from tavrik import (
    CORRELATION,
    CROSS,
    DELTA,
    DMA,
    EMA_CN,
    FIX,
    QUANTILE,
    RANK,
    REF,
    TS_FILLNA,
    TS_KURT,
    TS_RANK,
    TS_REGRESSION,
    TS_SKEW,
    TS_ZSCORE,
    Factor,
)
from tavrik.engine_v2 import evaluator as ev
from tavrik.engine_v2 import execute_factor
from tavrik.func import RefFactor
from tavrik.interface import UserDefinedLeafFactor
from tavrik.rolling import CombinedRollingWindowFactor, RollingWindowFactor

close, open_, pe = Factor("close"), Factor("open"), Factor("pe_ratio")


@pytest.fixture(params=[True, False], ids=["compiled", "walk"])
def road(request, monkeypatch):
    monkeypatch.setattr(ev, "_compiled", request.param)
    return request.param


def same(got, expected):
    assert list(got.columns) == list(expected.columns) and got.index.equals(expected.index)
    np.testing.assert_array_equal(got.to_numpy(), expected.to_numpy())


# ------------------------------------------------------------------ hostile formulas

NAN = "all NaN"
HOSTILE = [
    ("REF 2**63", lambda: REF(close, 2**63), NAN),
    ("DELTA 2**64", lambda: DELTA(close, 2**64), NAN),
    ("TS_RANK 2**64", lambda: TS_RANK(close, 2**64), NAN),
    ("REF 2**64 in a sum", lambda: close + REF(close, 2**64) * 0, NAN),
    ("window 0", lambda: RollingWindowFactor(rolling.count, 0, close), (ValueError, "window should be")),
    (
        "pair window 0",
        lambda: CombinedRollingWindowFactor(rolling.covariance, 0, close, open_),
        (ValueError, "window should be"),
    ),
    ("window -3", lambda: RollingWindowFactor(rolling.zscore, -3, close), (ValueError, "window should be")),
    ("QUANTILE 2**64", lambda: QUANTILE(close, 2**64), (ValueError, "bin edges must be unique")),
]


@pytest.mark.parametrize("make, expected", [c[1:] for c in HOSTILE], ids=[c[0] for c in HOSTILE])
def test_hostile_formulas(market, road, make, expected):
    run = lambda: execute_factor(make(), IDS, "2018-01-02", "2018-01-17")  # noqa: E731
    if expected == NAN:
        got = run()
        assert got.shape == (12, len(IDS)) and got.isna().all().all()
    else:
        with pytest.raises(expected[0], match=expected[1]):
            run()


def test_negative_count_gives_the_walks_answer(market, monkeypatch):
    factor = RefFactor(close, -1)
    monkeypatch.setattr(ev, "_compiled", False)
    walked = execute_factor(factor, IDS, "2018-01-02", "2018-01-17")
    monkeypatch.setattr(ev, "_compiled", True)
    same(execute_factor(factor, IDS, "2018-01-02", "2018-01-17"), walked)


@pytest.mark.parametrize("mode", ["ignore", "warn", "raise"])
@pytest.mark.parametrize(
    "make",
    [
        lambda: TS_ZSCORE(close * 0, 3),
        lambda: TS_SKEW(close * 0 + 1, 3),
        lambda: TS_KURT(close * 0 + 1, 4),
        lambda: CORRELATION(close, close * 0, 3),
        lambda: TS_REGRESSION(close, close * 0, 3),
    ],
    ids=["zscore", "skew", "kurt", "correlation", "regression"],
)
def test_zero_divisors_are_reported_alike_on_both_roads(market, monkeypatch, make, mode):
    def outcome(road):
        monkeypatch.setattr(ev, "_compiled", road)
        with np.errstate(all="ignore", invalid=mode), warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                got = execute_factor(make(), IDS, "2018-01-02", "2018-01-17")
            except FloatingPointError as e:
                return "raise", str(e)
        assert got.isna().all().all()
        return "warn", sorted({str(w.message) for w in caught if w.category is RuntimeWarning})

    expected = {
        "ignore": ("warn", []),
        "warn": ("warn", ["invalid value encountered in divide"]),
        "raise": ("raise", "invalid value encountered in divide"),
    }[mode]
    assert outcome(False) == expected
    assert outcome("require" if mode != "raise" else True) == expected  # "raise" keeps the walk


# ------------------------------------------------------------------ deep formulas

DEEP = textwrap.dedent("""
    import sys
    import numpy as np
    import korvane
    from tavrik import Factor
    from tavrik.engine_v2 import evaluator as ev, execute_factor
    from tavrik.interface import AbstractFactor

    path, limit, depth, kind = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    if limit:
        sys.setrecursionlimit(limit)
    close = Factor("close")
    if kind == "formula":
        f = close
        for _ in range(depth):
            f = f + 1
    else:
        e = close
        for _ in range(depth):
            e = (np.add, (e, 1.0))

        class Deep(AbstractFactor):
            expr, dependencies, shift = e, [close], 0
        f = Deep()
    with korvane.use_store(path):
        for step in ("dependencies", "repr", "compiled", "walk"):
            try:
                if step == "dependencies":
                    f.dependencies
                elif step == "repr":
                    repr(f)
                else:
                    ev._compiled = step == "compiled"
                    got = execute_factor(f, ["000001.XSHE"], "2018-01-02", "2018-01-05")
                    assert got.iloc[-1, 0] == 13.0 + depth, got
                print(step, "ok")
            except RecursionError:
                print(step, "RecursionError")
""")


@pytest.mark.parametrize(
    "limit, depth, kind, must_finish",
    [
        (0, 300, "formula", True),  # the default limit
        (10000, 3000, "formula", True),
        (10000, 7000, "formula", False),
        (10**6, 50000, "formula", False),
        (0, 30000, "tuple", False),
        (10**6, 100000, "tuple", False),
    ],
)
def test_deep_formulas_finish_or_raise_recursion_error(market, limit, depth, kind, must_finish):
    proc = subprocess.run(
        [sys.executable, "-c", DEEP, str(market.path), str(limit), str(depth), kind],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, "crashed ({}): {}".format(proc.returncode, proc.stderr[-2000:])
    lines = proc.stdout.split()
    assert len(lines) == 8, proc.stdout
    if must_finish:
        assert proc.stdout.count("ok") == (4 if kind == "formula" else 3), proc.stdout


# ------------------------------------------------------------------ dates and ids


@pytest.mark.parametrize("factor", [close, close * 2, pe, pe + 0], ids=["close", "close*2", "pe", "pe+0"])
def test_date_and_id_forms_agree(market, road, factor):
    expected = execute_factor(factor, IDS, "2018-01-03", "2018-01-12")
    assert expected.index[0] == pd.Timestamp("2018-01-03") and len(expected) == 8
    same(execute_factor(factor, IDS, 20180103, 20180112), expected)
    same(execute_factor(factor, IDS, "2018-01-03 15:00", pd.Timestamp("2018-01-12 09:30")), expected)
    same(execute_factor(factor, (i for i in IDS), "2018-01-03", "2018-01-12"), expected)


@pytest.mark.parametrize("start", [20181345, "not a date", None])
def test_bad_dates_are_refused(market, start):
    with pytest.raises(ValueError, match="start_date"):
        execute_factor(close, IDS, start, "2018-01-12")


# ------------------------------------------------------------------ the end-date probe


def test_end_date_stays_when_any_listed_stock_has_a_bar(market, monkeypatch):
    # the store lacks the first listed stock's bar on the latest day, and only that one
    def get_price(ids, *args, **kwargs):
        rest = [i for i in ([ids] if isinstance(ids, str) else ids) if i != A]
        return korvane.get_price(rest, *args, **kwargs) if rest else None

    monkeypatch.setattr(ev, "korvane", RecordingClient(get_price=get_price))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert ev.ensure_end_date(LAST) == LAST
    assert len(ev.korvane.named("get_price")) == 1

    monkeypatch.setattr(
        ev, "korvane", RecordingClient(all_instruments=lambda *a, **k: korvane.all_instruments(*a, **k).iloc[:0])
    )
    with pytest.warns(UserWarning, match="volumes at .* is not available currently"):
        assert ev.ensure_end_date(LAST) == pd.Timestamp("2018-01-16")


# ------------------------------------------------------------------ pinned cross sections


@pytest.mark.parametrize(
    "make",
    [
        lambda f: TS_FILLNA(f, 3, "MA"),
        lambda f: TS_FILLNA(f, 3, "forward"),
        lambda f: DMA(f, 0.5),
        lambda f: EMA_CN(f, 3),
        lambda f: CROSS(f, f * 0 + 0.5),
    ],
    ids=["fillna-ma", "fillna-forward", "dma", "ema", "cross"],
)
def test_pinned_cross_section_feeds_kernels_like_any_series(market, road, make):
    # FIX over RANK is computed as a table; FIX over RANK + 0 as a series: same values
    got = execute_factor(make(FIX(RANK(close), A)), IDS, "2018-01-02", "2018-01-17")
    expected = execute_factor(make(FIX(RANK(close) + 0, A)), IDS, "2018-01-02", "2018-01-17")
    same(got, expected)
    assert got[A].notna().any()


# ------------------------------------------------------------------ the loading pool


def _nested_leaf(name):
    def load(order_book_ids, start_date, end_date):
        inner = execute_factor(pe * 1, order_book_ids, start_date, end_date)
        return inner.reindex(pd.to_datetime(korvane.get_trading_dates(start_date, end_date)))

    load.__name__ = name
    return UserDefinedLeafFactor(name, load)


def _in_thread(fn, timeout=60):
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # reported to the test below
            out["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), "deadlocked"
    if "error" in out:
        raise out["error"]
    return out["value"]


def test_user_leaves_that_evaluate_factors_do_not_deadlock_the_pool(market, road):
    leaves = [_nested_leaf("nested_{}".format(k)) for k in range(5)]
    factor = leaves[0] + leaves[1] + leaves[2] + leaves[3] + leaves[4]
    got = _in_thread(lambda: execute_factor(factor, IDS, "2018-01-02", "2018-01-17"))
    expected = execute_factor(pe * 5, IDS, "2018-01-02", "2018-01-17")
    np.testing.assert_allclose(got.to_numpy(), expected.to_numpy(), equal_nan=True)

    # four callers at once, one nested leaf each
    results = _in_thread(
        lambda: _parallel(
            [lambda k=k: execute_factor(leaves[k] * 1, IDS, "2018-01-02", "2018-01-17") for k in range(4)]
        )
    )
    for r in results:
        np.testing.assert_allclose(r.to_numpy(), (expected / 5).to_numpy(), equal_nan=True)


def _parallel(fns):
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(len(fns)) as ex:
        return [f.result(timeout=60) for f in [ex.submit(fn) for fn in fns]]


def _child_loads():
    # the child reads the store it inherited (pe_ratio loads on the pool)
    return execute_factor(pe * 2, IDS, "2018-01-02", "2018-01-17").to_numpy()


def test_forked_child_loads_through_a_fresh_pool(market):
    expected = execute_factor(pe * 2, IDS, "2018-01-02", "2018-01-17").to_numpy()
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(1) as procs:
        got = procs.apply_async(_child_loads).get(timeout=120)
    np.testing.assert_array_equal(got, expected)


def test_user_leaf_on_a_misaligned_buffer(market, road):
    def load(aligned):
        def fn(order_book_ids, start_date, end_date):
            dates = pd.to_datetime(korvane.get_trading_dates(start_date, end_date))
            shape = (len(dates), len(order_book_ids))
            raw = np.zeros(shape[0] * shape[1] * 8 + 1, dtype=np.uint8)
            values = np.ndarray(shape, dtype=np.float64, buffer=raw[1:].data)
            values[...] = np.arange(shape[0] * shape[1]).reshape(shape) ** 0.5
            if aligned:
                values = values.copy()
            return pd.DataFrame(values, index=dates, columns=list(order_book_ids), copy=False)

        fn.__name__ = "sqrt_{}".format(aligned)
        return UserDefinedLeafFactor(fn.__name__, fn)

    got = execute_factor(TS_ZSCORE(load(False), 3) + load(False), IDS, "2018-01-02", "2018-01-17")
    expected = execute_factor(TS_ZSCORE(load(True), 3) + load(True), IDS, "2018-01-02", "2018-01-17")
    same(got, expected)
    assert got.notna().any().any()
