// tavrik.extension: the node classes and helpers for writers of their own operators.
//
// Nothing is defined here: every name is the very object of its home module.
#include <pybind11/pybind11.h>

#include "common/pymodule.h"

namespace py = pybind11;

PYBIND11_MODULE(extension, m) {
    m.attr("__doc__") = py::none();
    tavrik::import_from(m, "tavrik.rolling",
                        {"RollingWindowFactor", "CombinedRollingWindowFactor"});
    tavrik::import_from(m, "tavrik.transverse",
                        {"UnaryTransverseFactor", "CombinedTransverseFactor"});
    tavrik::import_from(m, "tavrik.interface", {"UserDefinedLeafFactor", "CombinedFactor"});
    tavrik::import_from(m, "tavrik.utils", {"rolling_window"});
    tavrik::import_from(m, "tavrik.tecnik", {"TALibFactor", "CombinedTALibFactor"});
    m.attr("__all__") = py::list(
        py::make_tuple("RollingWindowFactor", "CombinedRollingWindowFactor",
                       "UnaryTransverseFactor", "CombinedTransverseFactor", "UserDefinedLeafFactor",
                       "CombinedFactor", "TALibFactor", "CombinedTALibFactor", "rolling_window"));
}
