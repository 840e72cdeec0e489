// tavrik.analysis.neutralize: regression residuals of one date's factor values.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(neutralize, m) {
    m.attr("__doc__") = py::none();
}
