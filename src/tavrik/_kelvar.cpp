// tavrik._kelvar: the dynamic moving-average kernels over double buffers.
//
// `dma(s, alpha)` and `dma_array(s, alpha)` take any one-dimensional buffer of
// doubles (numpy float64 arrays, memoryviews, array('d')), read it in place whatever
// its stride, and return a new float64 array.  They are made from the module's entries
// of the kernel table (compiled/kernels_func.cpp): buffers are validated holding the
// GIL; the recurrence itself (core/dma) runs without it.
#include <pybind11/pybind11.h>

#include "common/kernel_binding.h"
#include "compiled/registry.h"

namespace py = pybind11;

PYBIND11_MODULE(_kelvar, m) {
    m.attr("__doc__") = py::none();
    m.attr("np") = py::module_::import("numpy");
    py::options options;
    options.disable_function_signatures();
    for (const tavrik::compiled::Kernel* k : tavrik::compiled::kernels("tavrik._kelvar")) {
        tavrik::bind::def_series_kernel(m, *k);
    }
}
