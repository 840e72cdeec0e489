"""Factor analysis: data source, winsorisation, neutralisation, charts and the analysis driver."""


def __getattr__(name):
    # The driver and its result type are loaded on first use, so importing one analysis
    # module does not load the others (and scipy, bokeh, the client) with it.
    if name in ("factor_analysis", "FactorAnalysisResult"):
        from . import assay

        return getattr(assay, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
