import importlib.machinery

import pytest

import tavrik.exception as exc_mod
from tavrik.exception import (
    InvalidArgument,
    InvalidUserFactor,
    TavrikDataUnavailable,
    TavrikUserException,
)

ALL = [TavrikUserException, InvalidArgument, TavrikDataUnavailable, InvalidUserFactor]


def test_module_is_compiled():
    assert exc_mod.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_hierarchy():
    assert TavrikUserException.__bases__ == (Exception,)
    assert InvalidArgument.__bases__ == (TavrikUserException,)
    assert InvalidUserFactor.__bases__ == (TavrikUserException,)
    assert TavrikDataUnavailable.__bases__ == (Exception,)
    assert not issubclass(TavrikDataUnavailable, TavrikUserException)


@pytest.mark.parametrize("cls", ALL)
def test_plain_exception_behaviour(cls):
    assert cls.__module__ == "tavrik.exception"
    assert cls.__doc__ is None
    assert str(cls("no volume for 000001.XSHE")) == "no volume for 000001.XSHE"
    assert str(cls()) == ""
    assert cls("a", 1).args == ("a", 1)
    assert cls.__name__ in dir(exc_mod)


def test_catching_by_class():
    with pytest.raises(TavrikUserException):
        raise InvalidUserFactor("bad table")
    with pytest.raises(TavrikDataUnavailable):
        try:
            raise TavrikDataUnavailable("missing")
        except TavrikUserException:  # must not catch it
            pytest.fail("TavrikDataUnavailable caught as TavrikUserException")


def test_module_defines_only_the_classes():
    public = {n for n in dir(exc_mod) if not n.startswith("_")}
    assert public == {c.__name__ for c in ALL}
