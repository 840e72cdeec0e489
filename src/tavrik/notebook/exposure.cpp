// tavrik.notebook.exposure: notebook entry points.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(exposure, m) {
    m.attr("__doc__") = py::none();
}
