// tavrik.indicators: technical indicator builders.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(indicators, m) {
    m.attr("__doc__") = py::none();
}
