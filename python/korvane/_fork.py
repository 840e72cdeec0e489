"""What a child process renews after ``os.fork``.

A child starts with one thread, the one that forked.  A lock that another
thread held at that moment stays held in the child for good, and DuckDB's
connections arrive without the threads behind them.  The client's modules
register here what the child needs:

- ``renew_lock(owner, name, factory)``: ``owner.name`` is a new
  ``factory()`` lock in the child.  With ``hold=True`` the lock is also taken
  before the fork (and given back in the parent right after it), so the
  child never sees a half-made change of what it guards; only for locks
  that are never held while waiting on another thread, nor taken while a
  lock of this registry is held (held locks are taken in registration
  order).
- ``after_fork_in_child(func)``: ``func()`` runs in the child, after the
  locks are renewed, in the order of registration.

Forks that do not go through ``os.fork`` (a C library's own ``fork``) run
none of this; ``subprocess`` starts its programs with ``exec`` and needs
none of it.
"""

import os
import threading

_locks = []  # (owner, attribute name, factory, held across the fork)
_hooks = []
_registry_lock = threading.Lock()


def renew_lock(owner, name, factory=threading.Lock, hold=False):
    """Give ``owner.name`` a new ``factory()`` lock in a forked child."""
    with _registry_lock:
        _locks.append((owner, name, factory, hold))


def after_fork_in_child(func):
    """Run ``func()`` in every forked child; returns ``func``."""
    with _registry_lock:
        _hooks.append(func)
    return func


def _held():
    return [getattr(owner, name) for owner, name, _, hold in _locks if hold]


def _before():
    _registry_lock.acquire()
    for lock in _held():
        lock.acquire()


def _after_in_parent():
    for lock in reversed(_held()):
        lock.release()
    _registry_lock.release()


def _after_in_child():
    global _registry_lock
    _registry_lock = threading.Lock()
    for owner, name, factory, _ in _locks:
        setattr(owner, name, factory())
    for func in list(_hooks):
        func()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_before, after_in_parent=_after_in_parent, after_in_child=_after_in_child)
