"""Test doubles for the engine tests."""

import threading

import korvane


class RecordingClient:
    """Stands in for the `korvane` module of an engine module: records every call
    (name, args, kwargs) and forwards it to the real client, unless `replies` holds a
    replacement function for that name."""

    def __init__(self, **replies):
        self.calls = []
        self.replies = replies
        self._lock = threading.Lock()  # pool workers call too

    def __getattr__(self, name):
        target = self.replies.get(name) or getattr(korvane, name)
        if not callable(target):
            return target

        def call(*args, **kwargs):
            with self._lock:
                self.calls.append((name, args, kwargs))
            return target(*args, **kwargs)

        return call

    def named(self, name):
        return [(args, kwargs) for n, args, kwargs in self.calls if n == name]


class RecordingPool:
    """Records what is submitted, in order, and hands it to the real shared pool."""

    def __init__(self, pool):
        self.pool = pool
        self.submitted = []

    def apply_async(self, func, args=()):
        self.submitted.append((func, args))
        return self.pool.apply_async(func, args=args)
