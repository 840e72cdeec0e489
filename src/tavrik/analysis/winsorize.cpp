// tavrik.analysis.winsorize: clipping one date's factor values.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(winsorize, m) {
    m.attr("__doc__") = py::none();
}
