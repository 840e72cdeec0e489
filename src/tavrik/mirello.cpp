// tavrik.mirello: the 101 formulaic alphas.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(mirello, m) {
    m.attr("__doc__") = py::none();
}
