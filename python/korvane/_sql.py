"""Small helpers around DuckDB shared by the store's reading and writing."""


def quote(name):
    """``name`` as a quoted SQL identifier."""
    return '"' + name.replace('"', '""') + '"'


def error_text(exc):
    """DuckDB's message on one line: the error and the lines that locate it."""
    lines = [ln.strip() for ln in str(exc).splitlines() if ln.strip()]
    keep = [ln for ln in lines[:4] if not ln.startswith(("Possible", "*", "LINE "))]
    return "; ".join(keep or lines[:1]) or type(exc).__name__
