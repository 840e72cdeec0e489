"""tavrik: factors as formulas over daily stock data, evaluated by C++ kernels."""
from .leaf import *  # noqa: F401,F403  Pricing, Fundamentals, Factor
from .fix import *  # noqa: F401,F403  FIX
from .rolling import *  # noqa: F401,F403  COUNT, TS_RANK, CORRELATION, ...
