"""Table kernels of tavrik.transverse against pandas/numpy on the same tables (slow.transverse)."""

import numpy as np
import pandas as pd
import pytest

import slow.transverse
import tavrik.transverse as T

inf, nan = np.inf, np.nan


# ---------------------------------------------------------------- fixtures and helpers


def make_table(rows, cols, seed, *, order="F", ints=False, signed_zeros=False):
    """Random dates-by-instruments table with NaN, +-inf, ties, an all-NaN row and a
    single-value row.  order "C" gives a frame over a row-major buffer."""
    rng = np.random.default_rng(seed)
    a = rng.integers(-5, 6, (rows, cols)).astype(float) if ints else rng.standard_normal((rows, cols))
    a[rng.random(a.shape) < 0.15] = nan
    a[rng.random(a.shape) < 0.02] = inf
    a[rng.random(a.shape) < 0.02] = -inf
    a[0] = nan  # warm-up row
    a[1] = nan
    a[1, cols // 2] = 1.5  # one value
    a[2, : cols // 2] = 3.0  # ties
    if signed_zeros:  # -0.0 and 0.0 are one value
        a[(a == 0) & (rng.random(a.shape) < 0.5)] = -0.0
    index = pd.date_range("2020-01-01", periods=rows, freq="B")
    columns = ["%06d.XSHE" % i for i in range(cols)]
    if order == "C":
        return pd.DataFrame(np.ascontiguousarray(a), index=index, columns=columns, copy=False)
    return pd.DataFrame(a, index=index, columns=columns)


# Small and large (several threads), column-major and row-major buffers.
TABLES = {
    "small": lambda: make_table(12, 9, 1),
    "ties": lambda: make_table(40, 30, 2, ints=True),
    "rowmajor": lambda: make_table(70, 25, 3, order="C"),
    "large": lambda: make_table(400, 700, 4),
    "wide ties": lambda: make_table(20, 600, 5, ints=True, signed_zeros=True),
}


@pytest.fixture(params=list(TABLES))
def table(request):
    return TABLES[request.param]()


def run(kernel, df, *args, **kwargs):
    """Calls a kernel and checks the table contract: a new frame with the input's
    labels, the input left as it was."""
    before = df.copy(deep=True)
    out = kernel(df, *args, **kwargs)
    pd.testing.assert_frame_equal(df, before)
    assert isinstance(out, pd.DataFrame) and out is not df
    assert out.index.equals(df.index) and out.columns.equals(df.columns)
    assert not np.shares_memory(out.to_numpy(), df.to_numpy())
    return out


def assert_close(out, ref, rtol=1e-9, atol=1e-12):
    np.testing.assert_array_equal(np.isnan(out.to_numpy()), np.isnan(ref.to_numpy()))
    np.testing.assert_allclose(out.to_numpy(), ref.to_numpy(), rtol=rtol, atol=atol)


def row(values):
    return pd.DataFrame([values], dtype=float)


# ---------------------------------------------------------------- rank


@pytest.mark.parametrize("method", ["average", "min", "max", "first", "dense"])
@pytest.mark.parametrize("ascending", [True, False])
def test_rank_matches_pandas(table, method, ascending):
    out = run(T.rank, table, method=method, ascending=ascending)
    pd.testing.assert_frame_equal(out, slow.transverse.rank(table, method, ascending), check_exact=True)


@pytest.mark.parametrize("method", ["average", "min", "max", "first", "dense"])
@pytest.mark.parametrize("ascending", [True, False])
def test_rank_of_values_apart_only_in_their_last_bits_matches_pandas(method, ascending):
    # wide rows of values that share all but their lowest bits, some of them equal
    rng = np.random.default_rng(7)
    a = 1.0 + rng.integers(0, 60, (6, 900)) * 2.0**-45
    a[1] = -a[1]
    a[2, ::3] = 2.0 ** rng.integers(-3, 3, 300)
    a[3, rng.random(900) < 0.2] = nan
    df = pd.DataFrame(a)
    ref = df.rank(axis=1, pct=True, method=method, ascending=ascending)
    pd.testing.assert_frame_equal(T.rank(df, method=method, ascending=ascending), ref, check_exact=True)


@pytest.mark.parametrize(
    "values, kwargs, expected",
    [
        ([1, 2, 3], {}, [1 / 3, 2 / 3, 1]),
        ([1, 2, 3], {"ascending": False}, [1, 2 / 3, 1 / 3]),
        ([1, 1, 2], {"method": "average"}, [0.5, 0.5, 1]),
        ([1, 1, 2], {"method": "min"}, [1 / 3, 1 / 3, 1]),
        ([1, 1, 2], {"method": "max"}, [2 / 3, 2 / 3, 1]),
        ([1, 1, 2], {"method": "first"}, [1 / 3, 2 / 3, 1]),
        ([nan, 2, 1], {}, [nan, 1.0, 0.5]),
    ],
)
def test_rank_examples(values, kwargs, expected):
    np.testing.assert_allclose(T.rank(row(values), **kwargs).to_numpy()[0], expected, rtol=1e-15)


def test_rank_other_keywords_and_tables_go_to_pandas():
    df = pd.DataFrame({"a": [1.0, nan], "b": [3.0, 2.0], "c": [2.0, 5.0]})
    for kwargs in ({"na_option": "bottom"}, {"method": "first", "ascending": 0}):
        pd.testing.assert_frame_equal(T.rank(df, **kwargs), df.rank(axis=1, pct=True, **kwargs))
    words = pd.DataFrame({"a": ["x", "z"], "b": ["y", "a"]})
    pd.testing.assert_frame_equal(T.rank(words), words.rank(axis=1, pct=True))
    with pytest.raises((KeyError, ValueError)):  # pandas' own refusal
        T.rank(df, method="mean")


@pytest.mark.parametrize("key", ["axis", "pct"])
def test_rank_refuses_axis_and_pct(key):
    with pytest.raises(TypeError, match="multiple values for keyword argument '%s'" % key):
        T.rank(row([1, 2]), **{key: 1})


# ---------------------------------------------------------------- scale, demean, zscore


@pytest.mark.parametrize("to", [1, 2.5])
def test_scale_matches_pandas_without_infinities(table, to):
    assert_close(run(T.scale, table, to), slow.transverse.scale(table, to))


def test_demean_matches_pandas_without_infinities(table):
    assert_close(run(T.demean, table), slow.transverse.demean(table))


def test_zscore_matches_pandas_without_infinities(table):
    out = run(T.zscore, table)
    # Rows whose finite values are all equal: exactly NaN here (see the test below).
    assert_close(out, slow.transverse.zscore(table))


@pytest.mark.parametrize(
    "kernel, values, expected",
    [
        (lambda d: T.scale(d), [1, -3], [0.25, -0.75]),
        (lambda d: T.scale(d, 2), [1, -3], [0.5, -1.5]),
        (lambda d: T.scale(d), [nan, 2, 2], [nan, 0.5, 0.5]),
        (lambda d: T.scale(d), [inf, 1, 3], [inf, 0.25, 0.75]),
        (lambda d: T.scale(d), [0, 0], [nan, nan]),
        (T.demean, [1, 2, 6], [-2, -1, 3]),
        (T.demean, [-inf, 2, 4], [-inf, -1, 1]),
        (T.zscore, [1, 2, 3], [-1, 0, 1]),
        (T.zscore, [5, nan], [nan, nan]),
        (T.zscore, [4, 4], [nan, nan]),
        (T.zscore, [inf, 4, 4], [inf, nan, nan]),
        # Equal values whose plain sum rounds: a mean off by one ulp would turn these
        # into +-inf or noise; the sound answer is exact zeros / NaN.
        (T.demean, [0.1, 0.1, 0.1], [0, 0, 0]),
        (T.zscore, [0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1], [nan] * 7),
    ],
)
def test_moment_examples(kernel, values, expected):
    np.testing.assert_array_equal(kernel(row(values)).to_numpy()[0], expected)


def test_moments_are_stable_on_large_offsets():
    rng = np.random.default_rng(5)
    a = 1e9 + rng.standard_normal((3, 50))
    b = a - 1e9  # exact; accurate statistics at this scale
    dev = b - b.mean(axis=1, keepdims=True)
    # One rounding of the mean near 1e9 (an ulp is 1.2e-7) is all that may remain.
    np.testing.assert_allclose(T.demean(pd.DataFrame(a)).to_numpy(), dev, rtol=0, atol=3e-7)
    np.testing.assert_allclose(
        T.zscore(pd.DataFrame(a)).to_numpy(), dev / b.std(axis=1, ddof=1, keepdims=True), rtol=0, atol=3e-7
    )


def test_zscore_same_bits_in_either_memory_order_and_row_by_row():
    """Rows are computed several at a time in either memory order, and one by one in a
    table of one row: the bits agree, rows without a finite value, of one value, of equal
    values, with infinities and near the ends of the double range (which the rows around
    them in a group of eight give way to) included, over a count of rows that leaves a
    group of four and three single rows."""
    rng = np.random.default_rng(5)
    a = 100 + rng.normal(size=(23, 41)) * 10
    a[rng.random(a.shape) < 0.1] = nan
    a[1] = nan
    a[2, 1:] = nan
    a[3] = 7.25
    a[4, [0, 5]] = [inf, -inf]
    a[9] *= 1e305
    a[10] *= 1e-320
    a[14, :-1] = nan
    with np.errstate(all="ignore"):
        by_rows = T.zscore(pd.DataFrame(np.ascontiguousarray(a))).to_numpy()
        by_columns = T.zscore(pd.DataFrame(np.asfortranarray(a))).to_numpy()
        one_by_one = np.vstack([T.zscore(pd.DataFrame(a[[r]])).to_numpy() for r in range(len(a))])
    np.testing.assert_array_equal(by_rows.view(np.int64), one_by_one.view(np.int64))
    np.testing.assert_array_equal(by_columns.view(np.int64), one_by_one.view(np.int64))


def test_all_missing_row_stays_missing():
    df = pd.DataFrame([[nan, nan, nan], [1.0, 2.0, 3.0]])
    for kernel in (T.rank, T.scale, T.demean, T.zscore, T.quantile):
        assert np.isnan(kernel(df).to_numpy()[0]).all(), kernel.__name__


def test_scale_refuses_a_non_number():
    with pytest.raises(TypeError, match="scale: to must be a real number"):
        T.scale(row([1, 2]), "2")


@pytest.mark.parametrize("kernel", [T.rank, T.scale, T.demean, T.zscore, T.quantile, T.top])
def test_kernels_refuse_a_non_table(kernel):
    with pytest.raises(TypeError, match="must be a pandas DataFrame"):
        kernel(np.ones((2, 2)))


def test_integer_and_nullable_tables_are_read_as_floats():
    ints = pd.DataFrame({"a": [1, 4], "b": [3, 2]})
    np.testing.assert_array_equal(T.demean(ints).to_numpy(), [[-1, 1], [1, -1]])
    nullable = pd.DataFrame({"a": [1.0, None], "b": [3.0, 2.0]}, dtype="Float64")
    np.testing.assert_array_equal(T.demean(nullable).to_numpy(), [[-1, 1], [nan, 0]])


# ---------------------------------------------------------------- quantile


@pytest.mark.parametrize("bins", [1, 2, 3, 5, 10])
@pytest.mark.parametrize("ascending", [True, False])
def test_quantile_matches_qcut(bins, ascending):
    # Distinct values per row (so no edge repeats) on a coarse grid, so that many
    # of them fall exactly on an edge; plus a warm-up row and a one-value row.
    rng = np.random.default_rng(bins)
    a = np.array([rng.choice(200, 35, replace=False) for _ in range(60)]) / 4.0
    a[rng.random(a.shape) < 0.2] = nan
    a[0] = nan
    a[1, 1:] = nan
    df = pd.DataFrame(a, columns=["c%d" % i for i in range(35)])
    out = run(T.quantile, df, bins, ascending)
    np.testing.assert_array_equal(out.to_numpy(), slow.transverse.quantile(df, bins, ascending).to_numpy())


@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")  # qcut's own edges
def test_quantile_rows_with_infinities_follow_qcut():
    # An infinite neighbour makes interpolated edges NaN; such rows are either
    # refused (repeated edges) or placed as qcut places them.
    rng = np.random.default_rng(9)
    checked = raised = 0
    for _ in range(300):
        n = int(rng.integers(2, 12))
        r = rng.choice([-inf, inf, nan, 0.0, 1.0, 2.0, 3.5, -1.0], size=n)
        df = row(r)
        if df.notna().sum(axis=1).iloc[0] < 2:
            continue
        bins = int(rng.integers(1, 5))
        try:
            ref = slow.transverse.quantile(df, bins, True).to_numpy()
        except ValueError:
            with pytest.raises(ValueError, match="bin edges must be unique"):
                T.quantile(df, bins)
            raised += 1
            continue
        np.testing.assert_array_equal(T.quantile(df, bins).to_numpy(), ref, err_msg=str(r))
        checked += 1
    assert checked > 50 and raised > 20


@pytest.mark.parametrize(
    "values, bins, ascending, expected",
    [
        ([10, 20, 30, 40, 50], 5, True, [1, 2, 3, 4, 5]),
        ([10, 20, 30, 40, 50], 5, False, [5, 4, 3, 2, 1]),
        (list(range(1, 11)), 5, True, [1, 1, 2, 2, 3, 3, 4, 4, 5, 5]),
        ([1, 2, 3, 4], 2, True, [1, 1, 2, 2]),
        ([nan, 10, 20, 30, 40, 50], 5, True, [nan, 1, 2, 3, 4, 5]),
        ([3, 7], 1, True, [1, 1]),
        ([5, 5], 1, True, [1, 1]),  # two edges never count as repeated
        ([5, 5], 1, 0, [1, 1]),
    ],
)
def test_quantile_examples(values, bins, ascending, expected):
    np.testing.assert_array_equal(T.quantile(row(values), bins, ascending).to_numpy()[0], expected)


def test_quantile_dates_with_fewer_than_two_values_give_nan_rows():
    df = pd.DataFrame([[nan, nan, nan], [nan, 4.0, nan], [1.0, 2.0, 3.0]], index=pd.date_range("2021-01-04", periods=3))
    np.testing.assert_array_equal(T.quantile(df, 3).to_numpy(), [[nan, nan, nan], [nan, nan, nan], [1, 2, 3]])
    one = pd.DataFrame({"000001.XSHE": [1.0, 2.0, nan]})  # one-instrument run
    assert T.quantile(one).isna().all().all()


def test_quantile_refuses_repeated_edges_and_bad_bins():
    df = pd.DataFrame([[1.0, 2.0, 3.0, 4.0, 5.0], [1, 1, 1, 2, 3]], index=pd.to_datetime(["2021-01-04", "2021-01-05"]))
    with pytest.raises(ValueError, match="2021-01-05.*1.0, 1.0, 1.0"):
        T.quantile(df, 5)
    with pytest.raises(ValueError, match="bins should be greater than 0, got 0"):
        T.quantile(df, 0)
    with pytest.raises(TypeError):
        T.quantile(df, 2.5)


# ---------------------------------------------------------------- top and bottom


@pytest.mark.parametrize("kernel", ["top", "bottom"])
@pytest.mark.parametrize(
    "threshold, pct",
    [(3, False), (2.5, False), (50, True), (33.3, True), (0, False), (-1, True), (100, True), (10**6, False)],
)
def test_top_bottom_match_pandas(table, kernel, threshold, pct):
    out = run(getattr(T, kernel), table, threshold, pct)
    ref = getattr(slow.transverse, kernel)(table, threshold, pct)
    pd.testing.assert_frame_equal(out, ref, check_exact=True)


@pytest.mark.parametrize(
    "kernel, values, threshold, pct, expected",
    [
        (T.top, [3, 1, 2], 1, False, [1, 0, 0]),
        (T.top, [3, 1, 2], 2, False, [1, 0, 1]),
        (T.bottom, [3, 1, 2], 1, False, [0, 1, 0]),
        (T.top, [3, nan, 2], 50, False, [1, 0, 1]),
        (T.top, [5, 5, 1], 1, False, [1, 0, 0]),
        (T.bottom, [1, 1, 5], 1, False, [1, 0, 0]),
        (T.top, [4, 3, 2, 1], 50, True, [1, 1, 0, 0]),
        (T.bottom, [4, 3, 2, 1], 50, True, [0, 0, 1, 1]),
        (T.top, [4, nan, 2, 1], 50, True, [1, 0, 0, 0]),
        (T.top, [nan, nan], 50, False, [0, 0]),
        (T.top, [inf, 1, -inf], 1, 0, [1, 0, 0]),
        (T.bottom, [inf, 1, -inf], 1, False, [0, 0, 1]),
    ],
)
def test_top_bottom_examples(kernel, values, threshold, pct, expected):
    out = kernel(row(values), threshold, pct)
    assert (out.dtypes == np.int64).all()
    np.testing.assert_array_equal(out.to_numpy()[0], expected)


# ---------------------------------------------------------------- industry kernels


class StubClient:
    """Answers get_instrument_industry in shuffled order, like a client that sorts by id.
    `industries` maps id -> level-1 name; ids missing from it are left out of the answer."""

    def __init__(self, industries, seed=0, id_in="index"):
        self.industries, self.seed, self.id_in, self.calls = industries, seed, id_in, []

    def get_instrument_industry(self, order_book_ids, source="citics_2019", date=None):
        self.calls.append((list(order_book_ids), source, date))
        ids = [i for i in order_book_ids if i in self.industries]
        ids = list(np.random.default_rng(self.seed).permutation(ids))
        frame = pd.DataFrame(
            {"first_industry_code": range(len(ids)), "first_industry_name": [self.industries[i] for i in ids]},
            index=pd.Index(ids, name="order_book_id"),
        )
        return frame.reset_index() if self.id_in == "column" else frame


@pytest.fixture
def client(monkeypatch):
    def install(industries, **kwargs):
        stub = StubClient(industries, **kwargs)
        monkeypatch.setattr(T, "korvane", stub, raising=False)
        return stub

    return install


@pytest.mark.parametrize("id_in", ["index", "column"])
def test_industry_kernels_match_numpy_with_shuffled_answer(table, client, id_in):
    rng = np.random.default_rng(11)
    names = ["Banks", "Media", "Steel", "Retail", "Coal"]
    # Every fifth instrument is missing from the answer.
    industries = {c: names[int(rng.integers(0, 5))] for j, c in enumerate(table.columns) if j % 5 != 4}
    stub = client(industries, id_in=id_in)
    assert_close(run(T.industry_neutralize, table, "sws"), slow.transverse.industry_neutralize(table, industries))
    assert_close(run(T.fillna, table), slow.transverse.fillna(table, industries))
    assert stub.calls[0] == (list(table.columns), "sws", table.index[-1])
    assert stub.calls[1][1] == "citics_2019"


def test_industry_examples(client):
    df = pd.DataFrame(
        {"a": [1.0, nan, nan, inf], "b": [2.0, nan, 3.0, 2.0], "c": [nan, nan, 7.0, 4.0], "d": [5.0, nan, nan, nan]},
        index=pd.date_range("2022-03-01", periods=4),
    )
    client({"a": "X", "b": "X", "c": "X", "d": "Y"})
    np.testing.assert_array_equal(
        T.industry_neutralize(df).to_numpy(),
        [
            [-0.5, 0.5, nan, 0.0],
            [nan, nan, nan, nan],  # all-missing row
            [nan, -2.0, 2.0, nan],  # one-member industry without a value
            [nan, -1.0, 1.0, nan],  # the infinity takes no part
        ],
    )
    np.testing.assert_array_equal(
        T.fillna(df).to_numpy(),
        [
            [1.0, 2.0, 1.5, 5.0],
            [nan, nan, nan, nan],  # nothing to fill from: stays missing
            [5.0, 3.0, 7.0, nan],  # industry Y has no value that day
            [3.0, 2.0, 4.0, nan],
        ],
    )


def test_industry_kernels_without_industry(client):
    df = pd.DataFrame({"a": [1.0, nan], "b": [3.0, nan], "z": [2.0, nan]})
    client({"a": "X", "b": "X"})  # z is not in the answer
    np.testing.assert_array_equal(T.industry_neutralize(df).to_numpy(), [[-1, 1, nan], [nan] * 3])
    np.testing.assert_array_equal(T.fillna(df).to_numpy(), [[1, 3, 2], [nan] * 3])
    client({"a": "X", "b": None, "z": nan})  # names missing in the answer
    np.testing.assert_array_equal(T.fillna(df).to_numpy(), [[1, 3, 2], [nan] * 3])


def test_industry_uses_the_client_module_when_not_replaced(monkeypatch):
    import types

    fake = types.ModuleType("korvane")
    fake.get_instrument_industry = StubClient({"a": "X", "b": "X"}).get_instrument_industry
    monkeypatch.setitem(__import__("sys").modules, "korvane", fake)
    monkeypatch.delattr(T, "korvane", raising=False)
    np.testing.assert_array_equal(
        T.demean(pd.DataFrame({"a": [1.0], "b": [3.0]})).to_numpy(),
        T.industry_neutralize(pd.DataFrame({"a": [1.0], "b": [3.0]})).to_numpy(),
    )


def test_industry_errors(client):
    stub = client({})
    stub.get_instrument_industry = lambda *a, **k: None
    with pytest.raises(ValueError, match="no industries for source 'jy'"):
        T.fillna(row([1, 2]), "jy")
    with pytest.raises(ValueError, match="no rows"):
        T.industry_neutralize(pd.DataFrame({"a": []}, dtype=float))
    stub.get_instrument_industry = lambda *a, **k: pd.DataFrame({"name": ["X"]})
    with pytest.raises(KeyError):
        T.industry_neutralize(row([1]))


# ---------------------------------------------------------------- regression


@pytest.mark.parametrize("k", [1, 3])
@pytest.mark.parametrize("add_const", [True, False])
def test_regression_matches_pinv_definition(table, k, add_const):
    Xs = [make_table(*table.shape, seed=20 + j) for j in range(k)]
    out = run(T.regression, table, *Xs, add_const=add_const)
    ref = slow.transverse.regression(table, *Xs, add_const=add_const).to_numpy()
    np.testing.assert_array_equal(np.isnan(out.to_numpy()), np.isnan(ref))
    np.testing.assert_allclose(out.to_numpy(), ref, rtol=1e-8, atol=1e-10)


def test_regression_examples():
    Y, X = row([1, 3, 2, 4]), row([1, 2, 3, 4])
    np.testing.assert_allclose(T.regression(Y, X).to_numpy()[0], [-0.3, 0.9, -0.9, 0.3], atol=1e-14)
    np.testing.assert_allclose(
        T.regression(Y, X, add_const=False).to_numpy()[0], [1 / 30, 16 / 15, -9 / 10, 2 / 15], atol=1e-14
    )
    # Only the constant: the values less their mean.
    np.testing.assert_allclose(T.regression(Y).to_numpy()[0], [-1.5, 0.5, -0.5, 1.5], atol=1e-14)


def test_regression_degenerate_designs():
    rng = np.random.default_rng(3)
    x1 = rng.standard_normal((6, 8))
    X1, X2 = pd.DataFrame(x1), pd.DataFrame(2 * x1)  # collinear regressors
    Y = pd.DataFrame(rng.standard_normal((6, 8)))
    ref = slow.transverse.regression(Y, X1, X2).to_numpy()
    np.testing.assert_allclose(T.regression(Y, X1, X2).to_numpy(), ref, atol=1e-12)
    exact = pd.DataFrame(3 * x1 - 2 * rng.standard_normal((6, 1)) + 0.5)  # y in the span
    assert (
        np.abs(T.regression(exact, X1, pd.DataFrame(np.ones((6, 8))) * np.arange(6)[:, None]).to_numpy()).max() < 1e-12
    )
    # Fewer kept instruments than design columns, and dates without any.
    Ys = pd.DataFrame([[1.0, nan, nan], [2.0, 5.0, nan], [nan, nan, nan]])
    Xs = pd.DataFrame([[3.0, 1.0, 1.0], [1.0, 2.0, 2.0], [1.0, 1.0, 1.0]])
    np.testing.assert_allclose(
        T.regression(Ys, Xs).to_numpy(), slow.transverse.regression(Ys, Xs).to_numpy(), atol=1e-12
    )
    assert np.isnan(T.regression(Ys, Xs).to_numpy()[2]).all()


def test_regression_reads_regressors_by_position():
    Y = pd.DataFrame([[1.0, 3.0, 2.0, 4.0]], index=["d"], columns=list("abcd"))
    X = pd.DataFrame([[1.0, 2.0, 3.0, 4.0]], index=["other"], columns=list("wxyz"))
    out = T.regression(Y, X)
    assert list(out.columns) == list("abcd") and list(out.index) == ["d"]
    np.testing.assert_allclose(out.to_numpy()[0], [-0.3, 0.9, -0.9, 0.3], atol=1e-14)
    np.testing.assert_allclose(T.regression(Y, X.to_numpy()).to_numpy(), out.to_numpy())


def test_regression_errors():
    Y = row([1, 2, 3])
    with pytest.raises(ValueError, match="X2 has shape"):
        T.regression(Y, row([1, 2, 3]), row([1, 2]))
    with pytest.raises(ValueError, match="at least one X"):
        T.regression(Y, add_const=False)
    with pytest.raises(TypeError):
        T.regression(Y, row([1, 2, 3]), const=True)


# ---------------------------------------------------------------------------
# Hostile input: units, extremes of the double range, non-numeric tables
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("unit", [1.0, 1e10, 1e-170, 1e150, 1e-300, 1e300])
def test_regression_residuals_do_not_depend_on_units(unit):
    rng = np.random.default_rng(7)
    y = rng.normal(size=(4, 30))
    x1 = rng.uniform(1.0, 5.0, size=(4, 30))
    x2 = rng.normal(size=(4, 30))
    got = T.regression(pd.DataFrame(y), pd.DataFrame(x1 * unit), pd.DataFrame(x2)).to_numpy()
    for r in range(4):
        a = np.c_[x1[r], x2[r], np.ones(30)]  # the same column space in plain units
        ref = y[r] - a @ np.linalg.lstsq(a, y[r], rcond=None)[0]
        np.testing.assert_allclose(got[r], ref, atol=1e-12)


@pytest.mark.parametrize(
    "kernel, values, expected",
    [
        ("scale", [1e308, 1e308], [0.5, 0.5]),
        ("scale", [1e308, -1e308, 0.0], [0.5, -0.5, 0.0]),
        ("demean", [1e308, 1.5e308], [-2.5e307, 2.5e307]),
        ("demean", [-1.7e308, 1.7e308, 0.0], [-1.7e308, 1.7e308, 0.0]),
        ("zscore", [1e308, -1e308, 0.0], [1.0, -1.0, 0.0]),
        ("zscore", [1e-170, 2e-170, 3e-170], [-1.0, 0.0, 1.0]),
        ("zscore", [5e-324, 1e-323, 1.5e-323], [-1.0, 0.0, 1.0]),
    ],
)
def test_row_statistics_near_the_ends_of_the_double_range(kernel, values, expected):
    got = getattr(T, kernel)(row(values)).to_numpy()[0]
    np.testing.assert_allclose(got, expected, rtol=1e-12)


@pytest.mark.parametrize("kernel", ["demean", "scale", "zscore", "quantile", "top", "bottom"])
@pytest.mark.parametrize(
    "column",
    [
        pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-03"]),
        np.array(["1.5", "2", "3"], dtype=object),
        pd.array(["1.5", "2", "3"], dtype="string"),
    ],
    ids=["datetime", "object texts", "string dtype"],
)
def test_non_numeric_tables_are_refused(kernel, column):
    df = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": column})
    with pytest.raises(TypeError, match="numeric values expected"):
        getattr(T, kernel)(df)


def test_object_columns_of_numbers_still_work():
    df = pd.DataFrame({"a": [1.0, 2.0], "b": np.array([3, 5.0], dtype=object)})
    pd.testing.assert_frame_equal(T.demean(df), df.astype(float).sub(df.astype(float).mean(axis=1), axis=0))


def test_misaligned_tables_are_read_as_aligned_copies():
    raw = np.zeros(4 * 3 * 8 + 1, dtype=np.uint8)
    misaligned = np.ndarray((4, 3), dtype=np.float64, buffer=raw[1:].data)
    assert not misaligned.flags.aligned
    misaligned[...] = np.arange(12.0).reshape(4, 3) ** 1.5
    aligned = misaligned.copy()
    pd.testing.assert_frame_equal(T.zscore(pd.DataFrame(misaligned, copy=False)), T.zscore(pd.DataFrame(aligned)))


@pytest.mark.parametrize("bins", [4999, 10**5, 2**20 + 3, 10**7])
def test_quantile_with_very_many_groups_matches_qcut(bins):
    rng = np.random.default_rng(bins % 1000)
    rows = [rng.normal(size=n) for n in (2, 3, 17, 40)]
    rows += [rng.integers(0, 1000, size=30) * 1e-3, 1 + rng.integers(0, 3, size=9) * 2.0**-40]
    for values in rows:
        try:
            expected = pd.qcut(pd.Series(values), bins, labels=False).to_numpy() + 1.0
        except ValueError:
            with pytest.raises(ValueError, match="bin edges must be unique"):
                T.quantile(row(values), bins)
            continue
        np.testing.assert_array_equal(T.quantile(row(values), bins).to_numpy()[0], expected)
        np.testing.assert_array_equal(T.quantile(row(values), bins, ascending=False).to_numpy()[0], bins + 1 - expected)


def test_quantile_cost_does_not_grow_with_the_groups():
    # 2**64 groups: the fractions i / bins collide, so edges repeat whatever the values
    df = pd.DataFrame(np.random.default_rng(3).uniform(5, 30, size=(22, 50)))
    with pytest.raises(ValueError, match=r"bin edges must be unique, but on 0 they are \[.*, \.\.\., .*\]"):
        T.quantile(df, 2**64)
    got = T.quantile(df, 2**31)  # no edge list of 2**31 entries per date
    assert got.notna().all().all() and got.min().min() >= 1 and got.max().max() <= 2**31
