// tavrik.analysis.assay: factor analysis.  The module is wired here; the support
// helpers (results, progress, dates, returns, IC, normalisation, drawing, saving) live in
// assay_support.cpp and the analysis driver in assay_driver.cpp.
#include "common/pymodule.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tavrik::assay {
void register_support(py::module_& m);
void register_driver(py::module_& m);
}  // namespace tavrik::assay

TAVRIK_MODULE(assay, m) {
    m.attr("__doc__") = py::none();
    tavrik::assay::register_support(m);
    tavrik::assay::register_driver(m);
}
