"""Factor analysis: data source, winsorisation, neutralisation, charts and the analysis driver.

``factor_analysis`` and ``FactorAnalysisResult`` are the driver's (``tavrik.analysis.assay``),
loaded on first access so that importing a sibling module does not load the driver.
"""

_DRIVER_NAMES = ("factor_analysis", "FactorAnalysisResult")


def __getattr__(name):
    if name in _DRIVER_NAMES:
        from . import assay
        return getattr(assay, name)
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
