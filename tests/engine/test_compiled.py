"""Compiled evaluation against the reference tree walk.

The evaluator compiles a factor into a native plan when every kernel in its tree is
known (numpy's ufuncs and `where`, the package's kernels) and runs it for all
instruments in parallel; otherwise it walks the tree.  Both roads must give the same
table, the same warnings and the same errors.  The compiled road calls the very same
kernels (numpy's own inner loops, the package's C++ kernels), so results are compared
for exact equality, NaN positions included.

`evaluator._compiled` switches the road: False walks the tree, "require" raises
RuntimeError when a factor has no plan (so a test knows the plan really ran).
"""

import concurrent.futures
import functools
import os
import signal
import time
import warnings

import numpy as np
import pandas as pd
import pytest

import korvane
from korvane import sample
from tavrik import (
    ABS,
    AS_FLOAT,
    AVEDEV,
    BOTTOM,
    CORRELATION,
    COUNT,
    COVARIANCE,
    CROSS,
    CS_FILLNA,
    CS_REGRESSION_RESIDUAL,
    CS_ZSCORE,
    DELTA,
    DEMEAN,
    DMA,
    EMA_CN,
    EQUAL,
    EVERY,
    EXP,
    FIX,
    FMAX,
    FMIN,
    IF,
    INDUSTRY_NEUTRALIZE,
    LOG,
    MAX,
    MIN,
    PCT_CHANGE,
    PRODUCT,
    QUANTILE,
    RANK,
    REF,
    SCALE,
    SIGN,
    SIGNEDPOWER,
    SMA_CN,
    TOP,
    TS_ARGMAX,
    TS_ARGMIN,
    TS_FILLNA,
    TS_KURT,
    TS_RANK,
    TS_REGRESSION,
    TS_SKEW,
    TS_ZSCORE,
    Factor,
    transverse,
)
from tavrik.engine_v2 import evaluator
from tavrik.engine_v2.runframe import ThreadingRunframe
from tavrik.interface import AbstractFactor, CombinedFactor, ConstantFactor, UnaryCombinedFactor, UserDefinedLeafFactor
from tavrik.transverse import CombinedTransverseFactor, UnaryTransverseFactor

START, END = "2018-01-01", "2018-09-28"


# ---------------------------------------------------------------------------------------
# A small market with gaps: suspensions, missing rows, zero prices; NaN from a user leaf
# ---------------------------------------------------------------------------------------


def _market_tables(seed=11):
    t = sample.generate_tables(n_stocks=24, start=START, end=END, seed=seed)
    rng = np.random.default_rng(seed)
    p = t["prices"].copy()
    n = len(p)
    p.loc[rng.random(n) < 0.04, "volume"] = 0.0  # suspended days
    p.loc[rng.random(n) < 0.01, ["open", "close"]] = 0.0  # zeros: log/division warnings
    p = p.drop(p.index[rng.random(n) < 0.03])  # days without a row
    t["prices"] = p.reset_index(drop=True)
    return t


@pytest.fixture(scope="module")
def market(tmp_path_factory):
    tables = _market_tables()
    path = korvane.build_store(tmp_path_factory.mktemp("compiled") / "market.duckdb", **tables)
    with korvane.use_store(path):
        ids = sorted(tables["prices"]["order_book_id"].unique())[:20]
        yield ids


def _user_leaf(name, dtype, seed):
    """A user-defined leaf holding integers, booleans, or floats with NaN and infinities."""

    def values(order_book_ids, start_date, end_date):
        dates = pd.to_datetime(korvane.get_trading_dates(start_date, end_date))
        rng = np.random.default_rng(seed)
        data = rng.integers(-3, 4, size=(len(dates), len(order_book_ids)))
        if dtype is bool:
            data = data > 0
        elif dtype is float:
            data = data * rng.random(data.shape)
            data[rng.random(data.shape) < 0.05] = np.nan
            data[rng.random(data.shape) < 0.005] = np.inf
        return pd.DataFrame(data.astype(dtype), index=dates, columns=list(order_book_ids))

    values.__name__ = name
    return UserDefinedLeafFactor(name, values)


close, open_, high, low = Factor("close"), Factor("open"), Factor("high"), Factor("low")
volume, pe = Factor("volume"), Factor("pe_ratio")
INT = _user_leaf("ints", np.int64, 1)
BOOL = _user_leaf("flags", bool, 2)
NOISY = _user_leaf("noisy", float, 3)
LEAVES = [close, open_, high, low, volume, pe, INT, BOOL, NOISY]


@pytest.fixture(scope="module")
def runframe(market):
    return ThreadingRunframe(LEAVES, market, pd.Timestamp(START), pd.Timestamp(END))


@pytest.fixture
def road(monkeypatch):
    """Evaluates a factor on a chosen road: False, True or "require"."""

    def set_road(mode, threads=None):
        monkeypatch.setattr(evaluator, "_compiled", mode)
        monkeypatch.setattr(evaluator, "_compiled_threads", threads)

    yield set_road


def outcome(factor, ids, runframe):
    """(table or exception, warning texts) of one evaluation."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = evaluator._exec_factor(factor, ids, runframe)
        except Exception as e:  # noqa: BLE001 - the error itself is compared
            result = e
    return result, {(w.category, str(w.message)) for w in caught}


def assert_same(expected, got, factor):
    (a, wa), (b, wb) = expected, got
    if isinstance(a, Exception):
        assert type(b) is type(a) and str(b) == str(a), f"{factor!r}: {a!r} vs {b!r}"
    else:
        assert not isinstance(b, Exception), f"{factor!r}: walk gave a table, compiled {b!r}"
        pd.testing.assert_index_equal(a.index, b.index)
        pd.testing.assert_index_equal(a.columns, b.columns)
        pd.testing.assert_series_equal(a.dtypes, b.dtypes)
        np.testing.assert_array_equal(b.to_numpy(), a.to_numpy(), err_msg=repr(factor))
    assert wa == wb, f"{factor!r}: warnings differ"


def assert_keeps_the_walk(factor, ids, runframe, road, reason):
    """The compiled road answers as the walk (by walking), and refuses with `reason` when a
    plan is required."""
    road(False)
    expected = outcome(factor, ids, runframe)
    road(True)
    assert_same(expected, outcome(factor, ids, runframe), factor)
    road("require")
    with pytest.raises(RuntimeError, match=reason):
        evaluator._exec_factor(factor, ids, runframe)


# ---------------------------------------------------------------------------------------
# Random trees over every operator of the landed modules
# ---------------------------------------------------------------------------------------


class Trees:
    """Random factor trees: numeric and boolean nodes, shifts, constants, fixed and
    cross-sectional nodes, integer and boolean leaves."""

    def __init__(self, seed, ids):
        self.rng = np.random.default_rng(seed)
        self.ids = ids

    def pick(self, options):
        return options[self.rng.integers(len(options))]

    def window(self):
        return int(self.rng.integers(1, 6))

    def const(self):
        return float(self.pick([0.0, 1.0, -2.5, 0.5, 3.0, 1e-3]))

    def leaf(self):
        return self.pick([close, open_, high, low, volume, pe, INT, NOISY, close, NOISY])

    def num(self, depth):
        if depth <= 0:
            return self.leaf()
        d = depth - 1
        kind = self.rng.integers(12)
        if kind == 0:
            return self.leaf()
        if kind == 1:  # arithmetic with a factor or a number on either side
            op = self.pick(["+", "-", "*", "/", "//", "%", "**"])
            a = self.num(d)
            b = self.pick(
                [lambda: self.num(d), lambda: self.const(), lambda: ConstantFactor(self.const())]
            )()  # a factor of shift 0
            if op == "**":
                a, b = self.pick([(ABS(a), self.pick([0.5, 2.0, -1.0])), (INT, INT), (a, b)])
            if self.rng.random() < 0.3:
                a, b = (self.const(), a) if op != "**" else (a, b)
            return eval("a %s b" % op)
        if kind == 2:
            x = self.num(d)
            return self.pick(
                [
                    lambda: -x,
                    lambda: ABS(x),
                    lambda: SIGN(x),
                    lambda: LOG(ABS(x) + 1.0),
                    lambda: LOG(x),
                    lambda: EXP(x / 100.0),
                    lambda: SIGNEDPOWER(x, 0.5),
                    lambda: AS_FLOAT(x),
                    lambda: -self.cond(d),
                ]
            )()
        if kind == 3:
            x, n = self.num(d), int(self.rng.integers(0, 4))
            return self.pick([lambda: REF(x, max(n, 1)), lambda: DELTA(x, n), lambda: PCT_CHANGE(x, n)])()
        if kind == 4:
            op = self.pick([MIN, MAX, FMIN, FMAX])
            return op(self.num(d), self.num(d) if self.rng.random() < 0.7 else self.const())
        if kind == 5:
            a = self.num(d) if self.rng.random() < 0.8 else self.const()
            return IF(self.cond(d), a, self.num(d))
        if kind == 6:
            x = self.num(d)
            method = self.pick(["value", "forward", "MA"])
            nv = self.const() if method == "value" else self.window()
            return TS_FILLNA(x, nv, method)
        if kind == 7:
            x = AS_FLOAT(self.num(d))
            return self.pick(
                [
                    lambda: DMA(x, 0.3),
                    lambda: SMA_CN(x, 5, 2),
                    lambda: EMA_CN(x, 4),
                    lambda: DMA(x, AS_FLOAT(self.cond(d)) * 0.5),
                    lambda: DMA(self.num(d), 0.3),
                ]
            )()
        if kind == 8:
            x, w = self.num(d), self.window()
            op = self.pick([TS_RANK, PRODUCT, TS_ZSCORE, TS_SKEW, TS_KURT, AVEDEV, TS_ARGMAX, TS_ARGMIN])
            return op(x, w)
        if kind == 9:
            w = self.window()
            op = self.pick([COVARIANCE, CORRELATION, TS_REGRESSION])
            return op(self.num(d), self.num(d), max(w, 2))
        if kind == 10:
            return COUNT(self.cond(d), self.window()) * 1.0
        # cross-sectional and fixed nodes, inside a time-series tree or at the root
        x = self.num(d)
        return self.pick(
            [
                lambda: RANK(x),
                lambda: DEMEAN(x),
                lambda: CS_ZSCORE(x),
                lambda: SCALE(x),
                lambda: FIX(x, self.ids[1]),
                lambda: self.pick([TOP, BOTTOM])(x, self.pick([0, 3, 7.5, 50, 150]), self.pick([False, True])),
                lambda: self.pick([INDUSTRY_NEUTRALIZE, CS_FILLNA])(x, self.pick(["citics_2019", "sws"])),
                lambda: CS_REGRESSION_RESIDUAL(x, self.num(d), add_const=self.pick([True, False])),
                lambda: CS_REGRESSION_RESIDUAL(x, self.num(d), self.cond(d)),
            ]
        )()

    def cond(self, depth):
        d = depth - 1
        kind = self.rng.integers(6 if depth > 0 else 2) if depth > 0 else 0
        if kind == 0:
            return BOOL
        if kind == 1:
            op = self.pick(["<", "<=", ">", ">=", "!="])
            return eval("a %s b" % op, {"a": self.num(d), "b": self.pick([self.num(d), self.const()])})
        if kind == 2:
            op = self.pick(["&", "|", "^"])
            return eval("a %s b" % op, {"a": self.cond(d), "b": self.cond(d)})
        if kind == 3:
            return ~self.cond(d)
        if kind == 4:
            return self.pick(
                [
                    lambda: EQUAL(self.num(d), self.num(d)),
                    lambda: CROSS(self.num(d), self.const()),
                    lambda: EVERY(self.cond(d), self.window()),
                ]
            )()
        return self.pick(
            [
                lambda: BOOL + self.cond(d),  # numpy's add of booleans: logical or
                lambda: BOOL - self.cond(d),
            ]
        )()  # refused by numpy


def random_factors(seed, count, ids):
    trees = Trees(seed, ids)
    out = []
    while len(out) < count:
        f = trees.num(int(trees.rng.integers(1, 6))) if trees.rng.random() < 0.8 else trees.cond(3)
        if isinstance(f, AbstractFactor):
            out.append(f)
    return out


FACTORS = 240


def test_random_trees_give_the_walks_tables_warnings_and_errors(market, runframe, road):
    compiled = 0
    for factor in random_factors(2024, FACTORS, market):
        road(False)
        expected = outcome(factor, market, runframe)
        road(True)
        assert_same(expected, outcome(factor, market, runframe), factor)
        road("require")
        got, _ = outcome(factor, market, runframe)
        if not (isinstance(got, RuntimeError) and "no compiled plan" in str(got)):
            compiled += 1
    # the trees that keep the walk are those the walk itself fails on, and fixed nodes
    # over cross-sectional ones (their values are pandas Series)
    assert compiled >= FACTORS * 0.75


@pytest.mark.parametrize("universe", ["000905.XSHG", "all"])
def test_random_trees_under_a_universe_give_the_walks_tables(market, road, universe):
    # the universe masks only what cross-sectional nodes read, at any depth
    rf = ThreadingRunframe(LEAVES, market, pd.Timestamp(START), pd.Timestamp(END), universe=universe)
    assert rf.mask is not None
    for factor in random_factors(99, 60, market):
        road(False)
        expected = outcome(factor, market, rf)
        road(True)
        assert_same(expected, outcome(factor, market, rf), factor)


CROSS_SECTIONS = [
    RANK(RANK(close) * SCALE(volume, 3) - DEMEAN(CS_ZSCORE(NOISY))),
    RANK(NOISY, method="min", ascending=False)
    + RANK(INT, method="dense")
    + RANK(BOOL, method="first")
    + RANK(close - open_, method="max"),
    SCALE(DEMEAN(INT), 2.5) + CS_ZSCORE(TS_RANK(RANK(high), 5)),
    CS_ZSCORE(REF(SCALE(LOG(close), 10**400 // 10**399), 3)),
    QUANTILE(close, 3) + QUANTILE(RANK(NOISY), 7, ascending=False),
    QUANTILE(INT, 6),  # repeated edges: the error names the date and the edges
    # over a user's cross-sectional node: its table takes the pandas road, mask included
    RANK(UnaryTransverseFactor(lambda df: df.fillna(0.0), close)),
    # integer tables of top and bottom, at the root and under other cross sections
    TOP(close - open_, 30, pct=True),
    BOTTOM(RANK(NOISY), 5) + RANK(TOP(INT, 4)) - CS_ZSCORE(BOTTOM(BOOL, 12.5, pct=True)),
    INDUSTRY_NEUTRALIZE(RANK(NOISY)) + CS_FILLNA(DEMEAN(REF(NOISY, 2)), "sws"),
    CS_REGRESSION_RESIDUAL(RANK(close), CS_ZSCORE(volume), BOTTOM(pe, 5), INT),
    CS_REGRESSION_RESIDUAL(NOISY, INDUSTRY_NEUTRALIZE(high), add_const=False) * SCALE(close),
    # a regression bound with another truthy add_const: the kernel reads its truth
    CombinedTransverseFactor(functools.partial(transverse.regression, add_const=1), close, open_),
]

# nodes built around the kernels directly: their stored arguments are bound and read as a
# call of the kernel binds and reads them
NODES_OVER_KERNELS = [
    UnaryTransverseFactor(transverse.scale, close, 2) - UnaryTransverseFactor(transverse.demean, open_),
    UnaryTransverseFactor(transverse.quantile, close, np.int64(4), ascending=0),
    UnaryTransverseFactor(transverse.top, close, threshold=np.float64(20.0), pct=np.True_),
    UnaryTransverseFactor(transverse.rank, close, ascending=np.False_, method="dense"),
    CROSS_SECTIONS[-1],
]


@pytest.mark.parametrize("factor", CROSS_SECTIONS)
@pytest.mark.parametrize("universe", [None, "000300.XSHG"])
def test_nested_cross_sections_give_the_walks_tables(market, road, factor, universe):
    rf = ThreadingRunframe(LEAVES, market, pd.Timestamp(START), pd.Timestamp(END), universe=universe)
    road(False)
    expected = outcome(factor, market, rf)
    road(True)
    assert_same(expected, outcome(factor, market, rf), factor)


@pytest.mark.parametrize("factor", [CROSS_SECTIONS[0], CROSS_SECTIONS[8], CROSS_SECTIONS[10]] + NODES_OVER_KERNELS)
def test_native_cross_sections_build_no_table_in_between(market, runframe, road, monkeypatch, factor):
    class NoPandas:
        def __getattr__(self, name):
            raise AssertionError("a table kernel ran: " + name)

    road(False)
    expected = outcome(factor, market, runframe)
    monkeypatch.setattr(transverse, "pd", NoPandas())
    road(True)
    assert_same(expected, outcome(factor, market, runframe), factor)


def test_industry_kernels_ask_the_client_as_the_walk_does(market, road, monkeypatch):
    calls = []

    class Client:  # the client in the kernels' namespace, counting and warning
        def __getattr__(self, name):
            return getattr(korvane, name)

        def get_instrument_industry(self, *args, **kwargs):
            calls.append((args, kwargs))
            warnings.warn("industries of %d instruments" % len(args[0]), UserWarning, stacklevel=2)
            return korvane.get_instrument_industry(*args, **kwargs)

    monkeypatch.setattr(transverse, "korvane", Client(), raising=False)
    factor = INDUSTRY_NEUTRALIZE(RANK(close)) - CS_FILLNA(INDUSTRY_NEUTRALIZE(NOISY, "jy"), "sws")
    rf = ThreadingRunframe(LEAVES, market, pd.Timestamp(START), pd.Timestamp(END), universe="000300.XSHG")
    road(False)
    expected = outcome(factor, market, rf)
    walk_calls, calls[:] = calls[:], []
    road("require")
    assert_same(expected, outcome(factor, market, rf), factor)
    assert len(walk_calls) == 3 and calls == walk_calls
    # an answer the kernel refuses: the same error on both roads
    monkeypatch.setattr(Client, "get_instrument_industry", lambda self, *a, **k: None)
    road(False)
    expected = outcome(factor, market, rf)
    assert isinstance(expected[0], ValueError)
    road(True)
    assert_same(expected, outcome(factor, market, rf), factor)


def test_a_replaced_cross_sectional_kernel_keeps_the_walk(market, runframe, road, monkeypatch):
    import tavrik.transverse

    original = tavrik.transverse.rank
    calls = []
    monkeypatch.setattr(tavrik.transverse, "rank", lambda df, **kw: calls.append(1) or original(df, **kw) * 2)
    factor = RANK(close)  # built with the replacement
    road(False)
    expected = outcome(factor, market, runframe)
    road(True)
    assert_same(expected, outcome(factor, market, runframe), factor)
    assert len(calls) == 2
    # a node over the native kernel with options it does not take natively: pandas' rank
    factor = UnaryTransverseFactor(original, close, na_option="top")
    road(False)
    expected = outcome(factor, market, runframe)
    road(True)
    assert_same(expected, outcome(factor, market, runframe), factor)


def test_results_do_not_depend_on_the_thread_count(market, runframe, road):
    for factor in random_factors(7, 12, market):
        tables = []
        for threads in (1, 3, None):
            road("require", threads)
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    tables.append(evaluator._exec_factor(factor, market, runframe).to_numpy())
            except RuntimeError:
                break
        for t in tables[1:]:
            np.testing.assert_array_equal(t, tables[0], err_msg=repr(factor))


def _tables(factors, ids, runframe):
    """Each factor's values, or its error as text."""
    out = []
    for f in factors:
        got = outcome(f, ids, runframe)[0]
        out.append(got.to_numpy() if isinstance(got, pd.DataFrame) else repr(got))
    return out


def _same(a, b):
    return all(
        np.array_equal(x, y, equal_nan=True) if isinstance(x, np.ndarray) else x == y for x, y in zip(a, b, strict=True)
    )


def test_evaluations_on_several_threads_and_after_a_fork_give_the_same_tables(market, runframe, road):
    # the worker threads are shared by the process: callers at the same time, and a child
    # process forked after they started, still get every table
    road(True)
    factors = random_factors(9, 12, market)
    expected = _tables(factors, market, runframe)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda _: _tables(factors, market, runframe), range(4)))
    assert all(_same(expected, got) for got in runs)
    pid = os.fork()
    if pid == 0:  # the child: 0 when every table is equal, 1 otherwise
        same = False
        try:
            same = _same(expected, _tables(factors, market, runframe))
        finally:
            os._exit(0 if same else 1)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            assert os.waitstatus_to_exitcode(status) == 0
            return
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    pytest.fail("the forked evaluation did not finish")


@pytest.fixture(scope="module")
def large_market(tmp_path_factory):
    """A market whose tables are large enough (over a megabyte) to reuse the memory of
    earlier tables of their size."""
    tables = sample.generate_tables(n_stocks=800, start=START, end=END, seed=5)
    rng = np.random.default_rng(5)
    p = tables["prices"]
    p.loc[rng.random(len(p)) < 0.05, "volume"] = 0.0  # suspended days
    tables["prices"] = p.drop(p.index[rng.random(len(p)) < 0.03]).reset_index(drop=True)  # no row
    path = korvane.build_store(tmp_path_factory.mktemp("large") / "market.duckdb", **tables)
    with korvane.use_store(path):
        ids = sorted(tables["prices"]["order_book_id"].unique())
        assert len(korvane.get_trading_dates(START, END)) * len(ids) * 8 > 2**20
        yield ids


def test_large_tables_reusing_memory_hold_only_their_own_values(large_market, road):
    ids, start, end = large_market, pd.Timestamp(START), pd.Timestamp(END)
    leaves = [close, open_, high, low, volume]
    factors = [(close - open_) / (high - low + 0.01), close * volume - open_]
    road(True)
    for order in (leaves, leaves[::-1], leaves):  # each table takes the memory another had
        frame = ThreadingRunframe(order, ids, start, end)
        dates = frame.index
        long = korvane.get_price(
            ids,
            start,
            end,
            fields=["open", "close", "high", "low", "volume"],
            adjust_type="post_volume",
            expect_df=True,
        )
        for leaf in order:
            name = leaf.name
            reference = long[name].unstack("order_book_id").reindex(index=dates, columns=ids).fillna(0.0)
            frame.get_factor_value(leaf, ids[0])
            table = frame._context[leaf].reindex(columns=ids)
            np.testing.assert_array_equal(table.to_numpy(), reference.to_numpy(), err_msg=name)
        got = [evaluator._exec_factor(f, ids, frame).to_numpy() for f in factors]
        road(False)
        walked = [evaluator._exec_factor(f, ids, frame).to_numpy() for f in factors]
        road(True)
        for g, w in zip(got, walked):
            assert np.isnan(w).any()
            np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("n", [203, 800])
def test_every_instrument_is_evaluated_on_any_number_of_threads(large_market, road, n):
    # instruments go to the threads in chunks, smaller ones at the end of the run
    ids, start, end = large_market[:n], pd.Timestamp(START), pd.Timestamp(END)
    factor = COVARIANCE(close, volume, 10) - open_
    frame = ThreadingRunframe([close, open_, volume], ids, start, end)
    road(False)
    walked = evaluator._exec_factor(factor, ids, frame).to_numpy()
    for threads in (1, 3, 7, None):
        road("require", threads)
        np.testing.assert_array_equal(
            evaluator._exec_factor(factor, ids, frame).to_numpy(), walked, err_msg=f"{threads} threads"
        )


# ---------------------------------------------------------------------------------------
# Factors that keep the walk, and run-time surprises
# ---------------------------------------------------------------------------------------


class Expr(AbstractFactor):
    """A researcher's node with its own expression tree."""

    def __init__(self, expr, shift=0):
        self._expr, self._shift = expr, shift

    expr = property(lambda self: self._expr)
    shift = property(lambda self: self._shift)
    dependencies = property(lambda self: [close])


def double(s):
    return s * 2


@pytest.mark.parametrize(
    "make, reason",
    [
        (lambda ids: CombinedFactor(double, close), "has no native plan"),
        (lambda ids: Expr((double, (close,))), "has no native plan"),
        (lambda ids: UnaryCombinedFactor(np.log, close, close), "called with 2 arguments"),  # `out`
    ],
    ids=["user kernel", "overridden expr", "ufunc with out"],
)
def test_factors_without_a_plan_keep_the_walk(market, runframe, road, make, reason):
    assert_keeps_the_walk(make(market), market, runframe, road, reason)


def test_fixed_over_a_cross_section_compiles(market, runframe, road):
    # the pinned values are served as a float array, like any other node's
    factor = FIX(RANK(close), market[0]) + close
    road(False)
    expected = outcome(factor, market, runframe)
    road("require")
    assert_same(expected, outcome(factor, market, runframe), factor)


def test_an_overridden_expr_of_known_kernels_compiles(market, runframe, road):
    factor = Expr((np.multiply, (close, (np.log, (open_,)))))
    road(False)
    expected = outcome(factor, market, runframe)
    road("require")
    assert_same(expected, outcome(factor, market, runframe), factor)


def test_plans_read_the_trading_days_of_the_volume_in_the_context(market, road):
    # the contexts' volume tables come from one kept table; writing into one context's
    # table changes that context's trading days only
    factor = CORRELATION(close, REF(close, 1), 3) + RANK(DELTA(close, 2))
    frames = [ThreadingRunframe(LEAVES, market, pd.Timestamp(START), pd.Timestamp(END)) for _ in range(2)]
    volume = frames[0]._context[frames[0]._volume_factor]
    volume.iloc[3:6, ::2] = 0.0
    volume.iloc[8, 1:4] = np.nan
    for frame in frames:
        road(False)
        expected = outcome(factor, market, frame)
        road("require")
        assert_same(expected, outcome(factor, market, frame), factor)
    first, second = (outcome(factor, market, frame)[0] for frame in frames)
    assert not first.equals(second)


def test_numpy_loops_found_before_serve_only_the_same_operands(market, runframe, road):
    # the same ufunc over the same dtypes, once with a series and once with a scalar operand
    # (strides 8 and 0), in a row and again: every plan takes the loop of its own operands
    factors = [
        Expr((np.subtract, (close, open_))),
        Expr((np.subtract, (close, np.float64(1.5)))),
        Expr((np.subtract, (np.float64(1.5), close))),
        Expr((np.subtract, (close, 2))),
        Expr((np.subtract, (close, open_))),
    ]
    for factor in factors * 2:
        road(False)
        expected = outcome(factor, market, runframe)
        road("require")
        assert_same(expected, outcome(factor, market, runframe), factor)


def test_a_replaced_module_kernel_is_not_taken_for_the_native_one(market, runframe, road, monkeypatch):
    import tavrik.rolling

    original = tavrik.rolling.ts_rank
    calls = []
    monkeypatch.setattr(tavrik.rolling, "ts_rank", lambda s, w: calls.append(1) or original(s, w))
    factor = TS_RANK(close, 3)  # built with the replacement
    road(False)
    expected = outcome(factor, market, runframe)
    road(True)
    assert_same(expected, outcome(factor, market, runframe), factor)
    assert calls
    road("require")
    with pytest.raises(RuntimeError, match="has no native plan"):
        evaluator._exec_factor(factor, market, runframe)


def test_a_module_kernel_bound_under_another_kernels_name_runs_as_itself(market, runframe, road, monkeypatch):
    import tavrik.rolling

    monkeypatch.setattr(tavrik.rolling, "ts_argmax", tavrik.rolling.ts_argmin)
    factor = TS_ARGMAX(close, 5)  # built with ts_argmin under ts_argmax's name
    road(False)
    expected = outcome(factor, market, runframe)
    road("require")
    assert_same(expected, outcome(factor, market, runframe), factor)


def test_another_context_class_keeps_the_walk(market, runframe, road):
    class Recording(ThreadingRunframe):
        pass

    rf = Recording([close, open_], market, pd.Timestamp(START), pd.Timestamp(END))
    assert_keeps_the_walk(close / open_, market, rf, road, "not a ThreadingRunframe")


@pytest.mark.parametrize(
    "factor",
    [
        # misaligned series: numpy refuses to broadcast them
        Expr((np.add, (close, (REF(close, 2).expr[0], (close, 2))))),
        # a window longer than the series: the kernel's binding refuses it
        Expr((TS_RANK(close, 2).expr[0], (close, 400))),
    ],
    ids=["misaligned", "window"],
)
def test_run_time_surprises_give_the_walks_error(market, runframe, road, factor):
    road(False)
    expected = outcome(factor, market, runframe)
    road(True)
    assert_same(expected, outcome(factor, market, runframe), factor)


def test_numpy_error_state_and_warning_filters_are_honoured(market, runframe, road):
    factor = LOG(close - close)
    road(True)
    with np.errstate(divide="raise"):
        with pytest.raises(FloatingPointError, match="divide by zero encountered in log"):
            evaluator._exec_factor(factor, market, runframe)
        road("require")
        with pytest.raises(RuntimeError, match="error state divide='raise'"):
            evaluator._exec_factor(factor, market, runframe)
    with np.errstate(divide="ignore"), warnings.catch_warnings():
        warnings.simplefilter("error")
        evaluator._exec_factor(factor, market, runframe)  # nothing to warn
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for mode in (False, "require"):
            road(mode)
            with pytest.raises(RuntimeWarning, match="divide by zero encountered in log"):
                evaluator._exec_factor(factor, market, runframe)


def test_inputs_are_touched_only_when_an_instrument_is_evaluated(market, runframe, road):
    missing = Factor("no_such_field")
    runframe.update(missing, None)  # the client had nothing for it
    for mode in (False, "require"):
        road(mode)
        table = evaluator._exec_factor(TS_RANK(missing, 400), market, runframe)
        assert table.isna().all().all()
        with pytest.raises(Exception, match="factor no_such_field@.* not available"):
            evaluator._exec_factor(TS_RANK(missing, 3), market, runframe)


def test_an_integer_table_without_some_instrument_keeps_the_walk(market, runframe, road):
    leaf = Factor("int_field")
    frame = pd.DataFrame(
        np.arange(len(runframe.index) * 3).reshape(-1, 3) % 7, index=runframe.index, columns=market[:3]
    )
    runframe.update(leaf, frame)  # the other instruments read as NaN (float) series
    factor = COUNT(leaf > 2, 3) + leaf
    assert_keeps_the_walk(factor, market, runframe, road, "lacks a requested instrument")
    # the instruments it has: integer series, compiled
    road(False)
    expected = outcome(factor, market[:3], runframe)
    road("require")
    assert_same(expected, outcome(factor, market[:3], runframe), factor)


class _Frame(pd.DataFrame):
    pass


@pytest.mark.parametrize("kind", [pd.DataFrame, _Frame], ids=["DataFrame", "subclass"])
def test_a_table_of_several_dtypes_keeps_the_walk(market, runframe, road, kind):
    leaf = Factor("mixed_field")
    rows = np.arange(len(runframe.index))
    columns = {oid: (rows % 7 + i) * (0.5 if i == 1 else 1) for i, oid in enumerate(market)}
    runframe.update(leaf, kind(columns, index=runframe.index))  # one float column, int others
    assert_keeps_the_walk(TS_RANK(leaf, 3) + leaf, market, runframe, road, "has columns of several dtypes")


def test_execute_factor_gives_the_same_table_on_both_roads(market, road):
    factors = [
        EMA_CN(close, 5),
        DELTA(close, 3) / REF(volume, 1),
        RANK(TS_RANK(close, 5)),
        CORRELATION(close, volume, 10) * FIX(close, market[2]),
        IF(close > open_, pe, -pe),
        # warm-up rows before the start reach the cross sections
        REF(RANK(DELTA(close, 2)), 4) - SCALE(TS_RANK(CS_ZSCORE(volume), 6)),
        TS_RANK(TOP(DELTA(close, 3), 20, pct=True) + INDUSTRY_NEUTRALIZE(REF(volume, 2)), 3),
        CS_REGRESSION_RESIDUAL(REF(close, 5), BOTTOM(DELTA(pe, 1), 7), CS_FILLNA(REF(NOISY, 3))),
    ]
    for factor in factors:
        for universe in (None, "000905.XSHG"):
            tables = []
            for mode in (False, "require"):
                road(mode)
                tables.append(evaluator.execute_factor(factor, market, "2018-03-01", "2018-09-28", universe=universe))
            pd.testing.assert_frame_equal(tables[1], tables[0], check_exact=True)


def test_a_table_that_cannot_be_made_gives_the_walks_error(market, runframe, road):
    # the compiled road makes the table while its other threads compute the values; an
    # error there reaches the caller once they are done, and the next evaluation runs
    class Refused(type):  # a DataFrame class that tells tables apart but makes none
        def __instancecheck__(cls, table):
            return isinstance(table, pd.DataFrame)

        def __call__(cls, *args, **kwargs):
            raise ValueError("no table today")

    class NoTables:
        DataFrame = Refused("DataFrame", (), {})

        def __getattr__(self, name):
            return getattr(pd, name)

    factor = TS_RANK(close, 4) * volume
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(evaluator, "pd", NoTables())
        road(False)
        expected = outcome(factor, market, runframe)
        assert isinstance(expected[0], ValueError)
        road("require")
        assert_same(expected, outcome(factor, market, runframe), factor)
    road(False)
    expected = outcome(factor, market, runframe)
    road("require")
    assert_same(expected, outcome(factor, market, runframe), factor)


@pytest.mark.parametrize(
    "pick",
    [
        lambda m: [m[3], m[0], m[3], "999999.XSHE"] + m[5:9][::-1],
        lambda m: [m[19], "999999.XSHE", m[1], m[19]],  # columns far apart
        lambda m: [m[0], "999999.XSHE", m[2], m[5]],  # in order but for the unknown one
    ],
    ids=["near", "far", "in order"],
)
def test_requested_ids_in_any_order_repeated_or_unknown(market, runframe, road, pick):
    ids = pick(market)
    factor = TS_RANK(close, 4) + FIX(open_, market[0])
    road(False)
    expected = outcome(factor, ids, runframe)
    road("require")
    assert_same(expected, outcome(factor, ids, runframe), factor)
    assert expected[0]["999999.XSHE"].isna().all()
    # a cross-sectional table with a repeated column: the walk fails, and so do we
    factor = factor + RANK(pe)
    road(False)
    expected = outcome(factor, ids, runframe)
    road(True)
    assert_same(expected, outcome(factor, ids, runframe), factor)


def test_calls_on_one_context_follow_what_changed_between_them(market, road):
    # each step changes what the next evaluation reads (ids, stored tables, the context);
    # plans on one context must see it as the walk does
    rf = ThreadingRunframe(LEAVES, market, pd.Timestamp(START), pd.Timestamp(END))
    later = ThreadingRunframe(LEAVES, market, pd.Timestamp("2018-03-01"), pd.Timestamp(END))
    ids = list(market[:12])
    factor = CORRELATION(close, open_, 3) + TS_RANK(close, 4) * NOISY + close / open_

    def check(frame=rf, on=ids):
        road(False)
        expected = outcome(factor, on, frame)
        road("require")
        assert_same(expected, outcome(factor, on, frame), factor)
        return expected[0]

    def store(leaf, table):
        rf._context[leaf] = table

    first = check()
    check()
    ids.reverse()  # the same list, changed in place
    check()
    ids[3] = "999999.XSHE"
    check()
    check(on=market[5:] + market[:2])  # another list
    check(on=tuple(ids))  # the same texts, not in a list
    check(frame=later)  # another context, other dates
    check()
    store(close, rf._context[close] * 2.0)  # a new table for a leaf
    doubled = check(on=list(market[:12]))
    assert not doubled.equals(first)
    store(open_, rf._context[open_][rf._context[open_].columns[::-1]])  # columns reordered
    check()
    store(NOISY, rf._context[NOISY].iloc[:, :0])  # empty: not available, on both roads
    assert isinstance(check(), Exception)
    check(frame=later)


def test_a_repeated_subexpression_is_computed_once():
    # DELTA holds its operand twice; the plan reads the leaf and takes the log once
    plan = evaluator._compiled_plan(DELTA(LOG(close), 1).expr)
    assert plan.count("input") == 1 and plan.count("loop log") == 1, plan
    assert evaluator._compiled_plan(CombinedFactor(double, close).expr) is None
