"""Helpers shared by the operator modules and the engine."""
import operator

import numpy as np
from numpy.lib.stride_tricks import as_strided

from tavrik.interface import AbstractFactor


def rolling_window(a, w):
    """Trailing windows of a one-dimensional array, as a read-only view.

    Row i of the result is ``a[i:i + w]`` (oldest value in column 0), so the
    shape is ``(len(a) - w + 1, w)``.  A window one longer than the series
    gives zero rows.  Nothing is copied; the rows share ``a``'s memory.
    """
    a = np.asarray(a)
    if a.ndim != 1:
        raise ValueError("rolling_window: a one-dimensional array expected, got {} dimensions".format(a.ndim))
    w = operator.index(w)
    if w < 1 or w > len(a) + 1:
        raise ValueError("rolling_window: window should be between 1 and {}, got {}".format(len(a) + 1, w))
    step = a.strides[0]
    return as_strided(a, shape=(len(a) - w + 1, w), strides=(step, step), writeable=False)


class FixShift(AbstractFactor):
    """A factor whose values are its operand's, declared ``n`` days shorter.

    For kernels that return fewer values than they receive (``cross`` returns
    one value fewer): the wrapper raises the shift by ``n`` so that the engine
    right-aligns the shorter result on the instrument's last valid days.
    """

    def __init__(self, factor, n):
        assert isinstance(factor, AbstractFactor), "factor expected"
        self._factor = factor
        self._n = n

    @property
    def expr(self):
        return self._factor.expr

    @property
    def dependencies(self):
        return self._factor.dependencies

    @property
    def shift(self):
        return self._factor.shift + self._n

    def __repr__(self):
        return repr(self._factor)
