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


# The node modules are imported when the helpers below run, not with this module: the
# operator modules import this one while they load.


def get_leaves(factor):
    """The data leaves of ``factor``, once each, in the order they are met.

    Data-field leaves and user-defined leaves anywhere in the factor, including those
    under the sub-factors of cross-sectional nodes and under the inner factor of fixed
    nodes (whose own ``dependencies`` name only the node itself).  Data-field leaves of
    one field name count once.
    """
    from tavrik.fix import FixedFactor
    from tavrik.interface import LeafFactor
    from tavrik.transverse import TransverseFactor

    leaves = {}
    stack = [iter(factor.dependencies)]
    while stack:
        node = next(stack[-1], None)
        if node is None:
            stack.pop()
        elif isinstance(node, TransverseFactor):
            for sub in reversed(list(node.sub_factors)):
                stack.append(iter(sub.dependencies))
        elif isinstance(node, FixedFactor):
            stack.append(iter(node.factor.dependencies))
        elif isinstance(node, LeafFactor):
            leaves.setdefault(node, node)
    return list(leaves)


def use_dma(factor):
    """Whether ``factor`` holds a dynamic moving average (a node whose kernel is
    ``dma`` or ``dma_array``) at any depth, inside cross-sectional sub-factors and the
    inner factors of fixed nodes included.  Such a factor needs history before its first
    date even when its shift is 0."""
    from tavrik._kelvar import dma, dma_array
    from tavrik.fix import FixedFactor
    from tavrik.transverse import TransverseFactor

    kernels = (dma, dma_array)
    stack = [factor.expr]
    while stack:
        expr = stack.pop()
        if isinstance(expr, tuple):
            if len(expr) == 2:
                func, args = expr
                if any(func is k for k in kernels):
                    return True
                stack.extend(args)
        elif isinstance(expr, TransverseFactor):
            stack.extend(sub.expr for sub in expr.sub_factors)
        elif isinstance(expr, FixedFactor):
            stack.append(expr.factor.expr)
    return False


def is_transverse(factor):
    """Whether ``factor`` is a cross-sectional node (evaluated over whole tables)."""
    from tavrik.transverse import TransverseFactor

    return isinstance(factor, TransverseFactor)
