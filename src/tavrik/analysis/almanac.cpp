// tavrik.analysis.almanac: the analysis layer's data source.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(almanac, m) {
    m.attr("__doc__") = py::none();
}
