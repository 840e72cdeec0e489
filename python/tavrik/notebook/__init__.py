"""Entry points for notebooks: ``factor_analysis`` tests a factor (or a table of factor
values) end to end, ``execute_factor`` evaluates a factor into a date-by-instrument table."""

from .exposure import execute_factor, factor_analysis  # noqa: F401
