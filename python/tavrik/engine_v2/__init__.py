"""The evaluation engine: ``execute_factor`` turns a factor into a date-by-instrument table."""

from .evaluator import execute_factor  # noqa: F401
