"""The panel cache: daily-table panels served once are kept in memory.

A process-wide, thread-safe, least-recently-used map from a request (store,
table, columns, ids, dates) to the ``Panel`` that answered it, bounded by the
bytes of its arrays.  The arrays are read-only: callers get copies or new
arrays computed from them, never a view they could write into the cache
through.  Entries belong to one opened store and go when it closes (``init``
to another store, a store file rebuilt in place).

The budget comes from the environment variable KORVANE_PANEL_CACHE (bytes,
with an optional K, M or G suffix; 0 or "off" turns the cache off), else
a quarter of the machine's memory, at most 2 GiB.  ``set_limit`` changes it
at run time.
"""

import collections
import os
import re
import threading

from . import _fork

ENV_LIMIT = "KORVANE_PANEL_CACHE"
_MAX_DEFAULT = 2 << 30
_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


def parse_size(text, name=ENV_LIMIT):
    """'512M' -> bytes; '0', 'off', 'no', 'false' -> 0."""
    value = str(text).strip()
    if value.lower() in ("off", "no", "false", "none"):
        return 0
    m = re.fullmatch(r"(\d+(?:\.\d*)?)\s*([kmgt]?)(?:i?b)?", value, re.IGNORECASE)
    if not m:
        raise ValueError("{}: expected a size such as 512M or 0, got {!r}".format(name, text))
    return int(float(m.group(1)) * _UNITS[m.group(2).upper()])


def default_limit():
    try:
        memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, ValueError, OSError):
        return 1 << 30
    return int(min(_MAX_DEFAULT, memory // 4))


class PanelCache:
    def __init__(self, limit=None):
        self._lock = threading.Lock()
        self._entries = collections.OrderedDict()  # key -> (value, nbytes)
        self._bytes = 0
        self._limit = None
        self.hits = 0
        self.misses = 0
        self._pending_limit = limit

    def _ensure_limit(self):
        if self._limit is None:
            limit = self._pending_limit
            if limit is None:
                env = os.environ.get(ENV_LIMIT)
                limit = parse_size(env) if env not in (None, "") else default_limit()
            self._limit = limit

    @property
    def limit(self):
        with self._lock:
            self._ensure_limit()
            return self._limit

    @property
    def enabled(self):
        return self.limit > 0

    def set_limit(self, nbytes):
        """Set the byte budget (0 turns the cache off); returns the old one."""
        if isinstance(nbytes, str):
            nbytes = parse_size(nbytes, "nbytes")
        if isinstance(nbytes, bool) or not isinstance(nbytes, int) or nbytes < 0:
            raise ValueError("nbytes: expected a byte count >= 0, got {!r}".format(nbytes))
        with self._lock:
            self._ensure_limit()
            old, self._limit = self._limit, nbytes
            self._evict()
        return old

    def get(self, key):
        with self._lock:
            entry = self._entries.get(key)
            if entry is None:
                self.misses += 1
                return None
            self._entries.move_to_end(key)
            self.hits += 1
            return entry[0]

    def put(self, key, value, nbytes):
        with self._lock:
            self._ensure_limit()
            if nbytes > self._limit:
                return
            old = self._entries.pop(key, None)
            if old is not None:
                self._bytes -= old[1]
            self._entries[key] = (value, nbytes)
            self._bytes += nbytes
            self._evict()

    def _evict(self):
        while self._bytes > self._limit and self._entries:
            _, (_, nbytes) = self._entries.popitem(last=False)
            self._bytes -= nbytes

    def drop_store(self, serial):
        """Forget every entry of the store with this serial number."""
        with self._lock:
            for key in [k for k in self._entries if k[0] == serial]:
                self._bytes -= self._entries.pop(key)[1]

    def clear(self):
        with self._lock:
            self._entries.clear()
            self._bytes = 0

    def info(self):
        with self._lock:
            self._ensure_limit()
            return {
                "limit": self._limit,
                "bytes": self._bytes,
                "entries": len(self._entries),
                "hits": self.hits,
                "misses": self.misses,
            }


panels = PanelCache()
# Not held across a fork: it is taken under the client's lock, which is.  A forked child
# opens its stores anew, so what the parent's stores served is of no use there.
_fork.renew_lock(panels, "_lock")
_fork.after_fork_in_child(panels.clear)


def set_panel_cache(nbytes):
    """Set the panel cache's byte budget (an int, or text such as '512M');
    0 turns it off.  Returns the previous budget."""
    return panels.set_limit(nbytes)


def panel_cache_info():
    """{'limit', 'bytes', 'entries', 'hits', 'misses'} of the panel cache."""
    return panels.info()
