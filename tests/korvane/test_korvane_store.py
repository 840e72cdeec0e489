"""The store: building, refusing bad tables and arguments, read-only queries,
configuration, the importer and concurrent use."""

import hashlib
import os
import subprocess
import sys
import threading
from multiprocessing.pool import ThreadPool

import pandas as pd
import pytest
from korvane_fixtures import IDX, A, B, D, build_tiny_store, tiny_tables

import korvane
import korvane.sample
from korvane import importer

PYTHON_PATH = os.path.dirname(os.path.dirname(korvane.__file__))


@pytest.fixture(scope="module")
def tiny_path(tmp_path_factory):
    return build_tiny_store(tmp_path_factory.mktemp("tiny") / "tiny.duckdb")


@pytest.fixture
def tiny(tiny_path):
    with korvane.use_store(tiny_path):
        yield tiny_path


def _assert_same(got, want):
    if isinstance(want, pd.DataFrame):
        pd.testing.assert_frame_equal(got, want)
    elif isinstance(want, pd.Series):
        pd.testing.assert_series_equal(got, want)
    elif isinstance(want, pd.Index):
        pd.testing.assert_index_equal(got, want)
    else:
        assert got == want


def _digest(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def _run(code, **env):
    full = dict(os.environ, PYTHONPATH=PYTHON_PATH + os.pathsep + os.environ.get("PYTHONPATH", ""))
    full.update(env)
    out = subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout


# -- building ----------------------------------------------------------------------


def _with(table, df):
    tables = tiny_tables()
    tables[table] = df
    return tables


def _prices_plus(row):
    prices = tiny_tables()["prices"]
    return pd.concat([prices, pd.DataFrame([row])], ignore_index=True)


@pytest.mark.parametrize(
    "tables, message",
    [
        (_with("prices", tiny_tables()["prices"].drop(columns="close")), "^prices: missing required column"),
        (
            _with("prices", _prices_plus({"order_book_id": A, "date": "2018-01-02", "close": 1.0})),
            "^prices: repeated key",
        ),
        (
            _with("prices", _prices_plus({"order_book_id": "999999.XSHE", "date": "2018-01-02", "close": 1.0})),
            "^prices: order_book_id '999999.XSHE' is not in instruments",
        ),
        (
            _with("prices", _prices_plus({"order_book_id": A, "date": "2018-01-06", "close": 1.0})),
            "^prices: date 2018-01-06 is not in the calendar",
        ),
        (
            _with("prices", _prices_plus({"order_book_id": A, "date": "not a date", "close": 1.0})),
            "^prices: cannot read",
        ),
        (_with("industries", tiny_tables()["industries"].assign(source="nonsense")), "^industries: unknown source"),
        (
            _with(
                "st_periods",
                pd.DataFrame({"order_book_id": [D], "start_date": ["2018-01-05"], "end_date": ["2018-01-03"]}),
            ),
            "^st_periods: period",
        ),
    ],
)
def test_build_refuses_bad_tables_and_leaves_nothing_behind(tmp_path, tables, message):
    target = tmp_path / "bad.duckdb"
    with pytest.raises(ValueError, match=message):
        korvane.build_store(target, **tables)
    assert os.listdir(tmp_path) == []


def test_build_never_replaces_a_store_by_accident(tmp_path, tiny_path):
    target = tmp_path / "s.duckdb"
    build_tiny_store(target)
    before = _digest(target)
    with pytest.raises(ValueError, match="^path:"):
        build_tiny_store(target)
    assert _digest(target) == before
    bad = _with("prices", tiny_tables()["prices"].drop(columns="date"))
    with pytest.raises(ValueError):
        korvane.build_store(target, overwrite=True, **bad)
    assert _digest(target) == before


def test_minimal_tables_get_defaults(tmp_path):
    ins = pd.DataFrame(
        {"order_book_id": ["000001.XSHE", "600000.XSHG"], "listed_date": [pd.Timestamp("2001-01-02"), None]}
    )
    prices = pd.DataFrame(
        {"order_book_id": "000001.XSHE", "date": pd.to_datetime(["2020-01-02", "2020-01-03"]), "close": [1.0, 2.0]}
    )
    with korvane.use_store(korvane.build_store(tmp_path / "m.duckdb", instruments=ins, prices=prices)):
        cs = korvane.all_instruments("CS")
        assert cs.exchange.tolist() == ["XSHE", "XSHG"]
        assert cs.listed_date.tolist() == ["2001-01-02", "2999-12-31"]
        assert list(korvane.get_trading_dates("2020-01-01", "2020-01-31")) == list(
            pd.to_datetime(["2020-01-02", "2020-01-03"])
        )
        assert korvane.get_price(
            "000001.XSHE", "2020-01-01", "2020-01-31", fields="close", adjust_type="post"
        ).tolist() == [1.0, 2.0]
        assert korvane.get_factor(["000001.XSHE"], "market_cap", "2020-01-02", "2020-01-02").isna().all()
        assert korvane.index_components("000300.XSHG", "2020-01-02") is None


# -- bad arguments ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: korvane.get_trading_dates("2018-02-30", "2018-03-01"), "start_date"),
        (lambda: korvane.get_trading_dates("2018-01-05", "2018-01-02"), "start_date"),
        (lambda: korvane.get_trading_dates("2018-01-02", None), "end_date"),
        (lambda: korvane.get_trading_dates(True, "2018-01-02"), "start_date"),
        (lambda: korvane.get_trading_dates(20181301, "2018-01-02"), "start_date"),
        (lambda: korvane.get_trading_dates("yesterday-ish", "2018-01-02"), "start_date"),
        (lambda: korvane.get_previous_trading_date("2018-01-05", n=0), "n"),
        (lambda: korvane.trading_date_offset("2018-01-05", 1.5), "n"),
        (lambda: korvane.get_price(A, "2018-01-02", "2018-01-05", adjust_type="forward"), "adjust_type"),
        (lambda: korvane.get_price(A, "2018-01-02", "2018-01-05", frequency="1m"), "frequency"),
        (lambda: korvane.get_price(None, "2018-01-02", "2018-01-05"), "order_book_ids"),
        (lambda: korvane.get_price([A, 5], "2018-01-02", "2018-01-05"), "order_book_ids"),
        (lambda: korvane.get_price(A, "2018-01-02", "2018-01-05", fields=[3]), "fields"),
        (lambda: korvane.get_factor([A], None, "2018-01-02", "2018-01-05"), "factor"),
        (lambda: korvane.get_factor([A], "pe_ratio", "2018-01-02", "2018-01-05", universe=3), "universe"),
        (lambda: korvane.get_instrument_industry([A], source="csrc"), "source"),
        (lambda: korvane.get_instrument_industry([A], level=2), "level"),
        (lambda: korvane.all_instruments("ETF"), "type"),
        (lambda: korvane.index_components(IDX, "2018-01-05", start_date="2018-01-02"), "date"),
        (lambda: korvane.index_components(IDX, start_date="2018-01-02"), "end_date"),
        (lambda: korvane.ensure_date_int("2018-01-0x"), "date"),
        (lambda: korvane.sample.generate_tables(n_stocks=-1), "n_stocks"),
        (lambda: korvane.sample.generate_tables(n_stocks=10, start="2020-02-01", end="2020-01-01"), "start"),
    ],
)
def test_bad_arguments_raise_value_error_naming_the_argument(tiny, call, name):
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value).startswith(name + ":"), str(err.value)


# -- queries never change the store ---------------------------------------------------

HOSTILE = [
    "x'; DROP TABLE prices; --",
    'close" FROM prices; DROP TABLE calendar; --',
    "1); DELETE FROM instruments; --",
]


def test_queries_leave_the_store_untouched_and_treat_hostile_text_as_data(tiny):
    before = _digest(tiny)
    for text in HOSTILE:
        assert korvane.get_price([text], "2018-01-02", "2018-01-12") is None
        assert korvane.get_price([A], "2018-01-02", "2018-01-12", fields=[text]) is None
        assert korvane.get_factor([A], text, "2018-01-02", "2018-01-12") is None
        assert korvane.get_factor([text], "pe_ratio", "2018-01-02", "2018-01-12") is None
        assert korvane.get_style_factor_exposure([A], "2018-01-02", "2018-01-12", [text]) is None
        assert korvane.instruments(text) is None
        assert korvane.index_components(text, "2018-01-05") is None
        assert korvane.client.get_client().execute("get_suspended_days", [text], 20180102, 20180112) == {text: []}
        assert korvane.get_instrument_industry([text]).first_industry_name.isna().all()
    assert korvane.get_price(A, "2018-01-02", "2018-01-02", fields="close").tolist() == [10.0]
    store = korvane.api.get_store()
    with pytest.raises(Exception, match="read-only"):
        store.query("CREATE TABLE scratch (a INTEGER)")
    assert _digest(tiny) == before


# -- pointing the client at a store ---------------------------------------------------


def test_init_switches_stores_and_refuses_a_bad_path(tmp_path, tiny_path):
    other = korvane.build_store(tmp_path / "other.duckdb", **_with("prices", tiny_tables()["prices"].assign(close=1.0)))
    with korvane.use_store(tiny_path):
        assert korvane.init(other) == os.path.abspath(other)
        assert korvane.get_price(A, "2018-01-02", "2018-01-02", fields="close").iloc[0] == 1.0
        with pytest.raises(ValueError, match="^path:"):
            korvane.init(tmp_path / "missing.duckdb")
        junk = tmp_path / "junk.duckdb"
        junk.write_bytes(b"not a database")
        with pytest.raises(ValueError, match="^path:"):
            korvane.init(junk)
        assert korvane.init(tiny_path) == os.path.abspath(tiny_path)
        assert korvane.get_price(A, "2018-01-02", "2018-01-02", fields="close").iloc[0] == 10.0


def test_rebuilt_store_at_the_same_path_is_seen_after_init(tmp_path):
    path = tmp_path / "s.duckdb"
    build_tiny_store(path)
    with korvane.use_store(path):
        korvane.build_store(path, overwrite=True, **_with("prices", tiny_tables()["prices"].assign(close=2.0)))
        korvane.init(path)
        assert korvane.get_price(A, "2018-01-02", "2018-01-02", fields="close").iloc[0] == 2.0


def test_environment_variable_names_the_store(tiny_path):
    code = (
        "import korvane; print(korvane.current_store_path()); "
        "print(korvane.get_price('000001.XSHE', '2018-01-02', '2018-01-02', "
        "fields='close').iloc[0])"
    )
    out = _run(code, KORVANE_STORE=str(tiny_path)).split()
    assert out == [os.path.abspath(tiny_path), "10.0"]
    code = "import korvane; korvane.get_trading_dates('2018-01-02', '2018-01-05')"
    full = dict(os.environ, PYTHONPATH=PYTHON_PATH, KORVANE_STORE=str(tiny_path) + ".missing")
    res = subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True)
    assert res.returncode != 0 and "KORVANE_STORE: no korvane store" in res.stderr


# -- importer -----------------------------------------------------------------------


def _comparable(path):
    with korvane.use_store(path):
        ids = korvane.all_instruments().order_book_id.tolist()
        return {
            "instruments": korvane.all_instruments(),
            "dates": korvane.get_trading_dates("2018-01-01", "2018-01-31"),
            "prices": korvane.get_price(ids, "2018-01-01", "2018-01-31", expect_df=True, adjust_type="post_volume"),
            "factors": korvane.get_factor(
                ids, ["market_cap", "pe_ratio", "revenue"], "2018-01-01", "2018-01-31", expect_df=True
            ),
            "style": korvane.get_style_factor_exposure(ids, "2018-01-01", "2018-01-31"),
            "industry": korvane.get_instrument_industry(ids, date="2018-01-10"),
            "members": korvane.index_components(IDX, start_date="2018-01-01", end_date="2018-01-31"),
            "st": korvane.client.get_client().execute("get_st_days", ids, 20180101, 20180131),
            "susp": korvane.client.get_client().execute("get_suspended_days", ids, 20180101, 20180131),
        }


@pytest.mark.parametrize("fmt", ["parquet", "csv"])
def test_importer_round_trip(tmp_path, tiny_path, fmt):
    pytest.importorskip("pyarrow")
    source = tmp_path / "files"
    source.mkdir()
    for name, df in tiny_tables().items():
        if fmt == "parquet":
            df.to_parquet(source / (name + ".parquet"), index=False)
        else:
            df.to_csv(source / (name + ".csv"), index=False)
    store = tmp_path / "imported.duckdb"
    assert importer.main([str(source), str(store)]) == 0
    got, want = _comparable(store), _comparable(tiny_path)
    for key in want:
        _assert_same(got[key], want[key])
    assert importer.main([str(source), str(store)]) == 2  # exists: refused


def test_importer_reports_missing_and_unknown_files(tmp_path):
    (tmp_path / "prices.csv").write_text("order_book_id,date,close\n000001.XSHE,2018-01-02,1\n")
    with pytest.raises(ValueError, match="instruments"):
        importer.import_files(tmp_path / "s.duckdb", tmp_path)
    with pytest.raises(ValueError, match="unknown table"):
        importer.import_files(
            tmp_path / "s.duckdb",
            {
                "prices": tmp_path / "prices.csv",
                "instruments": tmp_path / "prices.csv",
                "trades": tmp_path / "prices.csv",
            },
        )


# -- concurrency ----------------------------------------------------------------------


def _workload(i):
    ids = [A, B, D, "nope"]
    k = i % 5
    if k == 0:
        return korvane.get_price(
            ids, "2018-01-02", "2018-01-12", adjust_type="post_volume", fields=["close", "volume"], expect_df=True
        )
    if k == 1:
        return korvane.get_factor(
            ids, ["market_cap", "revenue"], "2018-01-02", "2018-01-12", universe="all", expect_df=True
        )
    if k == 2:
        return pd.Series(korvane.get_trading_dates("2018-01-02", "2018-01-12"))
    if k == 3:
        return pd.Series(korvane.client.get_client().execute("get_suspended_days", ids, 20180102, 20180112))
    return korvane.get_style_factor_exposure(ids, "2018-01-02", "2018-01-12", None)


@pytest.mark.parametrize("budget", [None, "3K", 0], ids=["cache", "evicting", "no-cache"])
def test_concurrent_calls_from_threads_match_sequential_answers(tiny, budget):
    expected = [_workload(i) for i in range(5)]
    old = korvane.set_panel_cache(budget) if budget is not None else None
    try:
        with ThreadPool(8) as pool:
            got = pool.map(_workload, range(400))
    finally:
        if old is not None:
            korvane.set_panel_cache(old)
    for i, value in enumerate(got):
        _assert_same(value, expected[i % 5])


def test_first_use_of_a_sample_from_many_processes_and_threads(tmp_path):
    path = tmp_path / "cache" / "sample.duckdb"
    code = (
        "import sys, korvane, korvane.sample as s; "
        "p = s.ensure_sample(sys.argv[1], n_stocks=25, start='2020-01-01', "
        "end='2020-06-30', seed=5); korvane.init(p); "
        "print(korvane.get_price(korvane.all_instruments('CS').order_book_id.tolist(), "
        "'2020-01-01', '2020-06-30', fields='close').sum().sum())"
    )
    env = dict(os.environ, PYTHONPATH=PYTHON_PATH)
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", code, str(path)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        for _ in range(4)
    ]
    outs = [p.communicate(timeout=300) for p in procs]
    assert all(p.returncode == 0 for p in procs), [e for _, e in outs]
    assert len({o for o, _ in outs}) == 1
    errors = []

    def again():
        try:
            korvane.sample.ensure_sample(path, n_stocks=25, start="2020-01-01", end="2020-06-30", seed=5)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=again) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert sorted(os.listdir(path.parent)) == ["sample.duckdb", "sample.duckdb.lock"]
