// tavrik.extension: the node classes and helpers for writers of their own operators.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(extension, m) {
    m.attr("__doc__") = py::none();
}
