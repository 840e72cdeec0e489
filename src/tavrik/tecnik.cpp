// tavrik.tecnik: window statistics computed by TA-Lib, and its compatibility mode.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(tecnik, m) {
    m.attr("__doc__") = py::none();
}
