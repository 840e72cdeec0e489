"""tavrik: factors as formulas over daily stock data, evaluated by C++ kernels."""
from .leaf import *  # noqa: F401,F403  Pricing, Fundamentals, Factor
from .fix import *  # noqa: F401,F403  FIX
from .transverse import *  # noqa: F401,F403  RANK, SCALE, ..., CS_FILLNA
from .func import *  # noqa: F401,F403  REF, DELTA, IF, CROSS, DMA, TS_FILLNA, ...
