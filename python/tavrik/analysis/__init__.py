"""Factor analysis: data source, winsorisation, neutralisation, charts and the analysis driver."""


def __getattr__(name):
    # The driver is loaded on first use, so importing one analysis module does not load
    # the others (and scipy, bokeh, the client) with it.
    if name == "factor_analysis":
        from .assay import factor_analysis

        return factor_analysis
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
