// Support half of tavrik.analysis.assay.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tavrik::assay {
void register_support(py::module_& m) { (void)m; }
}  // namespace tavrik::assay
