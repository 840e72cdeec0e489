"""Hostile input and hostile timing: zoned dates, the importer's bad inputs,
damaged stores, store switches under concurrent queries, leftovers of a
killed build."""

import hashlib
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pandas as pd
import pytest
from korvane_fixtures import A, B, D, build_tiny_store, tiny_tables

import korvane
import korvane.api
import korvane.sample
from korvane import importer

PYTHON_PATH = os.path.dirname(os.path.dirname(korvane.__file__))
TESTS_PATH = os.path.dirname(__file__)


def _digest(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def _env(**extra):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_PATH, TESTS_PATH]))
    env.update(extra)
    return env


# -- zoned dates ------------------------------------------------------------------

_ZONED = r"""
import json, sys
import pandas as pd
import korvane
from korvane import importer
from korvane_fixtures import tiny_tables
out, zone_dir = sys.argv[1], sys.argv[2]
tables = tiny_tables()
# the same days as midnights in Shanghai, in New York, and at a fixed +08:00
shanghai = pd.to_datetime(tables["prices"]["date"]).dt.tz_localize("Asia/Shanghai")
tables["prices"]["date"] = shanghai
tables["calendar"]["date"] = tables["calendar"]["date"].dt.tz_localize("America/New_York")
tables["instruments"]["listed_date"] = pd.to_datetime(
    tables["instruments"]["listed_date"].where(
        tables["instruments"]["listed_date"] != "2999-12-31")).dt.tz_localize("Asia/Shanghai")
tables["instruments"]["de_listed_date"] = pd.to_datetime(
    tables["instruments"]["de_listed_date"].where(
        tables["instruments"]["de_listed_date"] != "0000-00-00")).dt.tz_localize("Asia/Shanghai")
korvane.build_store(out + ".frames.duckdb", **tables)
import pyarrow as pa, pyarrow.parquet as pq
for name, df in tables.items():
    t = pa.Table.from_pandas(df, preserve_index=False)
    if name == "prices":   # a fixed-offset zone as some writers store it
        i = t.schema.get_field_index("date")
        t = t.set_column(i, "date", t.column("date").cast(pa.timestamp("us", tz="+08:00")))
    pq.write_table(t, zone_dir + "/" + name + ".parquet")
importer.import_files(out + ".parquet.duckdb", zone_dir)
result = {}
for kind in ("frames", "parquet"):
    with korvane.use_store(out + "." + kind + ".duckdb"):
        result[kind] = {
            "calendar": [str(d.date()) for d in korvane.get_trading_dates("2018-01-01",
                                                                          "2018-01-31")],
            "closes": korvane.get_price("000001.XSHE", "2018-01-01", "2018-01-31",
                                        fields="close").index.strftime("%Y-%m-%d").tolist(),
            "listed": korvane.instruments("600000.XSHG").listed_date,
            "delisted": korvane.instruments("300001.XSHE").de_listed_date,
        }
print(json.dumps(result))
"""


def test_zoned_dates_are_the_calendar_days_they_name_in_any_session_zone(tmp_path):
    pytest.importorskip("pyarrow")
    from korvane_fixtures import CALENDAR

    want_calendar = [str(d.date()) for d in CALENDAR]
    want_closes = [d for d in tiny_tables()["prices"].query("order_book_id == @A")["date"]]
    for zone in ("America/Los_Angeles", "Asia/Tokyo"):
        work = tmp_path / zone.replace("/", "_")
        (work / "files").mkdir(parents=True)
        res = subprocess.run(
            [sys.executable, "-c", _ZONED, str(work / "s"), str(work / "files")],
            env=_env(TZ=zone),
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert res.returncode == 0, res.stderr
        got = json.loads(res.stdout)
        for kind in ("frames", "parquet"):
            assert got[kind] == {
                "calendar": want_calendar,
                "closes": want_closes,
                "listed": "2018-01-04",
                "delisted": "2018-01-09",
            }, (zone, kind)


# -- the importer's bad inputs ------------------------------------------------------


def _write_files(folder, fmt="csv", **replace):
    folder.mkdir(parents=True, exist_ok=True)
    for name, df in tiny_tables().items():
        if name in replace:
            data = replace[name]
            (folder / (name + "." + fmt)).write_bytes(data)
        elif fmt == "csv":
            df.to_csv(folder / (name + ".csv"), index=False)
        else:
            df.to_parquet(folder / (name + ".parquet"), index=False)
    return folder


def _parquet_bytes(name, fraction=1.0):
    import io

    buf = io.BytesIO()
    tiny_tables()[name].to_parquet(buf, index=False)
    data = buf.getvalue()
    return data[: int(len(data) * fraction)]


def _csv_bytes(name, encoding="utf-8"):
    return tiny_tables()[name].to_csv(index=False).encode(encoding)


def _case_truncated_parquet(tmp):
    return _write_files(tmp / "src", "parquet", prices=_parquet_bytes("prices", 0.5)), None


def _case_text_as_parquet(tmp):
    return _write_files(tmp / "src", "parquet", prices=b"order_book_id,date\n1,2\n"), None


def _case_gbk_csv(tmp):
    return _write_files(tmp / "src", instruments=_csv_bytes("instruments", "gbk")), None


def _case_csv_cut_mid_line(tmp):
    data = _csv_bytes("prices")
    return _write_files(tmp / "src", prices=data[: data.rindex(b"\n", 0, len(data) - 1) + 20]), None


def _case_empty_csv(tmp):
    return _write_files(tmp / "src", prices=b""), None


def _case_bad_date_text(tmp):
    data = _csv_bytes("prices").replace(b"2018-01-03", b"2018-13-03", 1)
    return _write_files(tmp / "src", prices=data), None


def _case_hostile_zone_name(tmp):
    import pyarrow as pa
    import pyarrow.parquet as pq

    folder = _write_files(tmp / "src", "parquet")
    t = pa.Table.from_pandas(
        tiny_tables()["prices"].assign(date=lambda d: pd.to_datetime(d["date"])), preserve_index=False
    )
    i = t.schema.get_field_index("date")
    t = t.set_column(
        i,
        "date",
        t.column("date").cast(pa.timestamp("us", tz="UTC")).cast(pa.timestamp("us", tz="x'); DROP TABLE meta; --")),
    )
    pq.write_table(t, folder / "prices.parquet")
    return folder, None


def _case_store_is_a_directory(tmp):
    target = tmp / "out" / "store.duckdb"
    target.mkdir(parents=True)
    (target / "keep.txt").write_text("mine")
    return _write_files(tmp / "src"), target


def _case_store_under_a_file(tmp):
    (tmp / "out").mkdir()
    (tmp / "out" / "plain.txt").write_text("mine")
    return _write_files(tmp / "src"), tmp / "out" / "plain.txt" / "store.duckdb"


def _case_source_missing(tmp):
    return tmp / "nowhere", None


@pytest.mark.parametrize(
    "case, message",
    [
        (_case_truncated_parquet, r"^error: prices: prices\.parquet is not a readable Parquet"),
        (_case_text_as_parquet, r"^error: prices: prices\.parquet is not a readable Parquet"),
        (_case_gbk_csv, r"^error: instruments: instruments\.csv is not UTF-8 text"),
        (_case_csv_cut_mid_line, r"^error: prices: .*Line: \d+.*Expected Number of Columns"),
        (_case_empty_csv, r"^error: prices: prices\.csv has no header row"),
        (_case_bad_date_text, r"^error: prices: cannot read the table"),
        (_case_hostile_zone_name, r"^error: prices: column date: unknown time zone"),
        (_case_store_is_a_directory, r"^error: path: .* is a directory"),
        (_case_store_under_a_file, r"^error: path: cannot create the folder"),
        (_case_source_missing, r"^error: source: .* is not a directory"),
    ],
)
def test_importer_bad_inputs_get_one_line_and_change_nothing(tmp_path, case, message):
    source, target = case(tmp_path)
    if target is None:
        target = tmp_path / "out" / "store.duckdb"
        build_tiny_store(target)
    before = {p: (_digest(p) if os.path.isfile(p) else None) for p in map(str, target.parent.rglob("*"))}
    res = subprocess.run(
        [sys.executable, "-m", "korvane.importer", str(source), str(target), "--overwrite"],
        env=_env(),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert res.returncode == 2
    assert res.stdout == ""
    lines = res.stderr.splitlines()
    assert len(lines) == 1 and "Traceback" not in res.stderr, res.stderr
    assert pd.Series(lines).str.match(message).all(), lines[0]
    if target.parent.exists():
        after = {p: (_digest(p) if os.path.isfile(p) else None) for p in map(str, target.parent.rglob("*"))}
        assert after == before


# (table, column, row, value): a date pandas cannot hold, the vendors' "never" among them
FAR_DATES = [
    ("instruments", "de_listed_date", 1, "9999-12-31"),
    ("instruments", "listed_date", 0, "1600-01-04"),
    ("prices", "date", 3, "9999-12-31"),
    ("st_periods", "end_date", 0, "9999-12-31"),
    ("industries", "end_date", 2, "9999-12-31"),
    ("index_members", "end_date", 0, "9999-12-31"),
    ("valuations", "date", 0, "2262-04-12"),
    ("financials", "announce_date", 1, "1677-09-21"),
]


@pytest.mark.parametrize("road", ["frames", "files"])
@pytest.mark.parametrize("table, column, row, value", FAR_DATES)
def test_a_date_pandas_cannot_hold_is_refused_at_build(tmp_path, road, table, column, row, value):
    tables = tiny_tables()
    tables[table].loc[row, column] = value
    target = tmp_path / "out" / "store.duckdb"
    with pytest.raises(ValueError) as err:
        if road == "frames":
            korvane.build_store(target, **tables)
        else:
            folder = tmp_path / "src"
            folder.mkdir()
            for name, df in tables.items():
                df.to_csv(folder / (name + ".csv"), index=False)
            importer.import_files(target, folder)
    message = str(err.value)
    assert message.startswith("{}: column {}: date {}".format(table, column, value)), message
    assert "\n" not in message and "1677-09-22 to 2262-04-11" in message
    assert not target.parent.exists() or os.listdir(target.parent) == []


def test_the_first_and_last_days_pandas_holds_build_and_open(tmp_path):
    tables = tiny_tables()
    tables["instruments"].loc[0, "listed_date"] = "1677-09-22"
    tables["st_periods"].loc[0, "end_date"] = "2262-04-11"
    with korvane.use_store(korvane.build_store(tmp_path / "s.duckdb", **tables)):
        assert korvane.instruments(A).listed_date == "1677-09-22"
        st_days = korvane.client.get_client().execute("get_st_days", [D], 20180102, 20180112)[D]
        assert st_days == [20180103, 20180104, 20180105, 20180109, 20180110, 20180111, 20180112]


def test_importer_in_a_read_only_folder(tmp_path):
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        pytest.skip("permissions do not bind root")
    folder = tmp_path / "ro"
    folder.mkdir()
    folder.chmod(0o555)
    try:
        res = subprocess.run(
            [sys.executable, "-m", "korvane.importer", str(_write_files(tmp_path / "src")), str(folder / "s.duckdb")],
            env=_env(),
            capture_output=True,
            text=True,
            timeout=300,
        )
    finally:
        folder.chmod(0o755)
    assert res.returncode == 2 and res.stderr.startswith("error: path:")
    assert len(res.stderr.splitlines()) == 1 and os.listdir(folder) == []


@pytest.mark.parametrize("fraction", [0.2, 0.6, 0.9, 0.97])
def test_damaged_store_is_a_value_error(tmp_path, fraction):
    good = build_tiny_store(tmp_path / "good.duckdb")
    data = open(good, "rb").read()
    bad = tmp_path / "bad.duckdb"
    bad.write_bytes(data[: int(len(data) * fraction)])
    ids = [A, B, D]
    with korvane.use_store(good):
        try:
            korvane.init(bad)
        except ValueError as exc:
            assert str(exc).startswith("path:")
            return
        # the damage may lie beyond what opening reads: then a read that
        # reaches it refuses, and a read that does not answers as the whole
        # store does
        reads = [
            lambda: korvane.get_price(ids, "2018-01-01", "2018-02-01", expect_df=True),
            lambda: korvane.get_factor(ids, ["revenue", "market_cap"], "2018-01-01", "2018-02-01"),
            lambda: korvane.get_style_factor_exposure(ids, "2018-01-01", "2018-02-01"),
        ]
        with korvane.use_store(good):
            want = [read() for read in reads]
        refused = []
        for read, expected in zip(reads, want):
            try:
                got = read()
            except ValueError as exc:
                refused.append(str(exc))
            else:
                if expected is None:
                    assert got is None
                else:
                    pd.testing.assert_frame_equal(got, expected)
        assert all(e.startswith("path: cannot read") for e in refused), refused


# -- switching stores under load ----------------------------------------------------


def test_store_switches_under_concurrent_queries(tmp_path, monkeypatch):
    paths = []
    for k, close in enumerate((1.0, 2.0)):
        tables = tiny_tables()
        tables["prices"] = tables["prices"].assign(close=close)
        tables["valuations"] = tables["valuations"].assign(market_cap=close)
        paths.append(korvane.build_store(tmp_path / "s{}.duckdb".format(k), **tables))
    opened = []

    class Recorded(korvane.api.Store):
        def __init__(self, path):
            super().__init__(path)
            opened.append(self)

    monkeypatch.setattr(korvane.api, "Store", Recorded)
    ids = [A, B, D]
    stop = threading.Event()
    errors, answers = [], []

    def query(k):
        while not stop.is_set():
            try:
                if k % 3 == 0:
                    v = korvane.get_price(
                        ids, "2018-01-01", "2018-01-31", fields="close", adjust_type="none", expect_df=True
                    )["close"]
                elif k % 3 == 1:
                    v = korvane.get_factor(ids, "market_cap", "2018-01-02", "2018-01-04", expect_df=True)["market_cap"]
                else:
                    v = korvane.get_price(A, "2018-01-02", "2018-01-12", fields="close", adjust_type="none")
                answers.append(frozenset(v.dropna().tolist()))
            except Exception as exc:
                errors.append(exc)

    with korvane.use_store(paths[0]):
        threads = [threading.Thread(target=query, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        try:
            # includes switches to the store already in use (same file); after each switch
            # wait (briefly) for a new answer, so that queries overlap every switch however
            # busy the machine is
            for i in range(200):
                seen = len(answers)
                korvane.init(paths[(i // 2) % 2])
                deadline = time.monotonic() + 2.0
                while len(answers) <= seen and not errors and time.monotonic() < deadline:
                    time.sleep(0.0005)
        finally:
            stop.set()
            for t in threads:
                t.join()
    assert not errors, errors[:3]
    assert len(answers) > 200
    assert set(answers) <= {frozenset([1.0]), frozenset([2.0])}
    assert len(set(answers)) == 2
    # every replaced store was closed once its last query ended
    assert len(opened) > 150
    assert all(s._done.is_set() for s in opened)


def test_a_store_rebuilt_in_place_is_seen_without_init(tmp_path):
    path = build_tiny_store(tmp_path / "s.duckdb")
    with korvane.use_store(path):
        assert korvane.get_price(A, "2018-01-02", "2018-01-02", fields="close").iloc[0] == 10.0
        assert korvane.instruments(B).listed_date == "2018-01-04"
        tables = tiny_tables()
        tables["prices"] = tables["prices"].assign(close=7.0)
        tables["instruments"].loc[1, "listed_date"] = "2018-01-03"
        korvane.build_store(path, overwrite=True, **tables)
        assert korvane.get_price(A, "2018-01-02", "2018-01-02", fields="close").iloc[0] == 7.0
        assert korvane.instruments(B).listed_date == "2018-01-03"


# -- leftovers of an interrupted sample build ----------------------------------------

_HOLD = (
    "import sys, time, fcntl, korvane.store as s; "
    "open(s._temp_name(sys.argv[1]), 'w').write('x'); "
    "lock = open(sys.argv[1] + '.lock', 'a'); fcntl.flock(lock, fcntl.LOCK_EX); "
    "print('ready', flush=True); time.sleep(120)"
)
_BUILD = (
    "import sys, korvane.sample as s; s.ensure_sample(sys.argv[1], n_stocks=3000, start='2010-01-01', end='2021-12-31')"
)


def _start_build(path):
    proc = subprocess.Popen(
        [sys.executable, "-c", _BUILD, str(path)], env=_env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
    )
    deadline = time.time() + 120
    while time.time() < deadline:
        if any(n.startswith("." + path.name + ".") and n.endswith(".tmp") for n in os.listdir(path.parent)):
            return proc
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    pytest.fail("the build never started writing: " + proc.stderr.read().decode())


def test_leftovers_of_a_killed_build_are_removed_on_the_next_start(tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    # a build in progress: its temporary file, written by a live process
    running = subprocess.Popen(
        [sys.executable, "-c", _HOLD, str(cache / "big.duckdb")], env=_env(), stdout=subprocess.PIPE, text=True
    )
    assert running.stdout.readline().strip() == "ready"
    killed = _start_build(cache / "other.duckdb")
    try:
        time.sleep(0.5)
        killed.send_signal(signal.SIGKILL)
        killed.wait()
        left = sorted(n for n in os.listdir(cache) if ".tmp" in n)
        assert any(n.startswith(".other.duckdb.") for n in left)
        # the next start cleans up; the build still running is left alone
        small = cache / "small.duckdb"
        korvane.sample.ensure_sample(small, n_stocks=10, start="2020-01-01", end="2020-03-31", seed=1)
        remaining = sorted(n for n in os.listdir(cache) if ".tmp" in n)
        assert not any(n.startswith(".other.duckdb.") for n in remaining)
        assert any(n.startswith(".big.duckdb.") for n in remaining)
    finally:
        running.kill()
        running.wait()
    # and once that builder is gone too, its files go on the next start
    korvane.sample._CLEANED.discard(str(cache))
    assert korvane.sample.clean_leftovers(str(cache))
    assert not [n for n in os.listdir(cache) if ".tmp" in n]
