"""use_store blocks of several threads, entered and left in every order: a
block's thread is answered from its block, other threads from the latest
block still open, and everyone from the configured store once all have
ended."""

import queue
import threading

import pytest
from korvane_fixtures import A, tiny_tables

import korvane


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    """Three stores told apart by the close they answer (0.0, 1.0, 2.0), the
    first of them configured."""
    folder = tmp_path_factory.mktemp("threads")
    paths = []
    for k in range(3):
        tables = tiny_tables()
        tables["prices"] = tables["prices"].assign(close=float(k))
        paths.append(korvane.build_store(folder / "s{}.duckdb".format(k), **tables))
    korvane.init(paths[0])
    yield paths
    korvane.init(None)


def _answer():
    return int(korvane.get_price(A, "2018-01-02", "2018-01-02", fields="close", adjust_type="none").iloc[0])


class Actor:
    """A thread that does one step at a time when told: enter a block on a
    store, leave its innermost block, init, or say which store answers."""

    def __init__(self, paths):
        self.paths = paths
        self.orders = queue.Queue()
        self.replies = queue.Queue()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        blocks = []
        while True:
            order = self.orders.get()
            try:
                if order is None:
                    while blocks:
                        blocks.pop().__exit__(None, None, None)
                    return
                what, k = order
                if what == "enter":
                    block = korvane.use_store(self.paths[k])
                    block.__enter__()
                    blocks.append(block)
                elif what == "leave":
                    blocks.pop().__exit__(None, None, None)
                elif what == "init":
                    korvane.init(None if k is None else self.paths[k])
                self.replies.put(_answer())
            except Exception as exc:  # reported to the test's thread
                self.replies.put(exc)

    def do(self, what, k=None):
        self.orders.put((what, k))
        reply = self.replies.get(timeout=60)
        if isinstance(reply, Exception):
            raise reply
        return reply

    def stop(self):
        self.orders.put(None)
        self.thread.join(60)


# (actor, step, store) then what each actor and a thread without blocks answer
INTERLEAVINGS = {
    "A and B overlap, A leaves first": [
        ("A", "enter", 1, {"A": 1, "B": 1, "other": 1}),
        ("B", "enter", 2, {"A": 1, "B": 2, "other": 2}),
        ("A", "leave", None, {"A": 2, "B": 2, "other": 2}),
        ("B", "leave", None, {"A": 0, "B": 0, "other": 0}),
    ],
    "A and B overlap, B leaves first": [
        ("A", "enter", 1, {"A": 1, "B": 1, "other": 1}),
        ("B", "enter", 2, {"A": 1, "B": 2, "other": 2}),
        ("B", "leave", None, {"A": 1, "B": 1, "other": 1}),
        ("A", "leave", None, {"A": 0, "B": 0, "other": 0}),
    ],
    "nested in one thread, another enters in between": [
        ("A", "enter", 1, {"A": 1, "B": 1, "other": 1}),
        ("B", "enter", 2, {"A": 1, "B": 2, "other": 2}),
        ("A", "enter", 0, {"A": 0, "B": 2, "other": 0}),
        ("B", "leave", None, {"A": 0, "B": 0, "other": 0}),
        ("A", "leave", None, {"A": 1, "B": 1, "other": 1}),
        ("A", "leave", None, {"A": 0, "B": 0, "other": 0}),
    ],
    "both threads on the same store": [
        ("A", "enter", 2, {"A": 2, "B": 2, "other": 2}),
        ("B", "enter", 2, {"A": 2, "B": 2, "other": 2}),
        ("A", "leave", None, {"A": 2, "B": 2, "other": 2}),
        ("B", "leave", None, {"A": 0, "B": 0, "other": 0}),
    ],
    "init inside a block switches that block until it ends": [
        ("A", "enter", 1, {"A": 1, "B": 1, "other": 1}),
        ("B", "enter", 0, {"A": 1, "B": 0, "other": 0}),
        ("A", "init", 2, {"A": 2, "B": 0, "other": 0}),
        ("B", "leave", None, {"A": 2, "B": 2, "other": 2}),
        ("A", "leave", None, {"A": 0, "B": 0, "other": 0}),
    ],
    "init outside a block waits for the blocks to end": [
        ("A", "enter", 1, {"A": 1, "B": 1, "other": 1}),
        ("B", "init", 2, {"A": 1, "B": 1, "other": 1}),
        ("A", "leave", None, {"A": 2, "B": 2, "other": 2}),
        ("B", "init", 0, {"A": 0, "B": 0, "other": 0}),
    ],
}


@pytest.mark.parametrize("steps", INTERLEAVINGS.values(), ids=list(INTERLEAVINGS))
def test_overlapping_blocks_of_several_threads(stores, steps):
    actors = {name: Actor(stores) for name in ("A", "B")}
    try:
        for who, what, k, expected in steps:
            actors[who].do(what, k)
            seen = {name: actor.do("ask") for name, actor in actors.items()}
            seen["other"] = _answer()  # this thread never enters a block
            assert seen == expected, (who, what, k)
    finally:
        for actor in actors.values():
            actor.stop()
    # whatever the order, everybody ends on the configured store
    assert _answer() == 0
    assert korvane.current_store_path() == stores[0]


def test_a_thread_started_inside_a_block_follows_it(stores):
    got = []
    with korvane.use_store(stores[2]):
        helper = threading.Thread(target=lambda: got.append(_answer()))
        helper.start()
        helper.join()
    assert got == [2] and _answer() == 0
