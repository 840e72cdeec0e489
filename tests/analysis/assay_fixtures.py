"""Imports tavrik.analysis.assay for the support tests.

The analysis module imports `winsorize` and `neutralize` by name when it loads.  Until
those functions exist in their modules, stand-ins that fail loudly let the module load;
the support helpers never call them.
"""
import tavrik.analysis.neutralize as _neutralize_module
import tavrik.analysis.winsorize as _winsorize_module


def _missing(name):
    def stand_in(*args, **kwargs):
        raise NotImplementedError(f"{name} is not built yet")
    return stand_in


for _module, _name in ((_winsorize_module, "winsorize"), (_neutralize_module, "neutralize")):
    if not hasattr(_module, _name):
        setattr(_module, _name, _missing(_name))

import tavrik.analysis.assay as assay  # noqa: E402
