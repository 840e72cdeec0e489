// tavrik.analysis.plot: the analysis charts.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(plot, m) {
    m.attr("__doc__") = py::none();
}
