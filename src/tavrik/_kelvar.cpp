// tavrik._kelvar: the dynamic moving-average kernels over double buffers.
//
// `dma(s, alpha)` and `dma_array(s, alpha)` take any one-dimensional buffer of
// doubles (numpy float64 arrays, memoryviews, array('d')), read it in place
// whatever its stride, and return a new float64 array.  Buffers are validated
// here, holding the GIL; the recurrence itself (core/dma) runs without it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/double_buffer.h"
#include "common/ndarray.h"
#include "common/pyerr.h"
#include "core/dma.h"

namespace py = pybind11;

using tavrik::bind::DoubleBuffer;
using tavrik::bind::new_f64;
using tavrik::bind::out_span;

namespace {

py::array_t<double> dma(py::handle s, py::handle alpha) {
    DoubleBuffer sb(s, "dma", "s");
    // float(alpha), as the interpreter converts it (numbers, numpy scalars, numeric text).
    auto as_float = py::reinterpret_steal<py::object>(PyNumber_Float(alpha.ptr()));
    if (!as_float) {
        throw py::error_already_set();
    }
    const double a = PyFloat_AS_DOUBLE(as_float.ptr());
    auto r = new_f64(sb.size());
    auto in = sb.strided();
    auto out = out_span(r);
    {
        py::gil_scoped_release nogil;  // raw doubles only below
        tavrik::core::dma(in, a, out);
    }
    return r;
}

py::array_t<double> dma_array(py::handle s, py::handle alpha) {
    DoubleBuffer sb(s, "dma_array", "s");
    DoubleBuffer ab(alpha, "dma_array", "alpha");
    if (sb.size() != ab.size()) {
        // Unequal lengths are refused with a bare AssertionError, as the kernel always did;
        // callers catch that type.  It is raised even under python -O (unlike plain_assert):
        // the recurrence would otherwise read past the shorter buffer.
        tavrik::raise_bare(PyExc_AssertionError);
    }
    auto r = new_f64(sb.size());
    auto in = sb.strided();
    auto w = ab.strided();
    auto out = out_span(r);
    {
        py::gil_scoped_release nogil;  // raw doubles only below
        tavrik::core::dma_array(in, w, out);
    }
    return r;
}

}  // namespace

PYBIND11_MODULE(_kelvar, m) {
    m.attr("__doc__") = py::none();
    m.attr("np") = py::module_::import("numpy");
    py::options options;
    options.disable_function_signatures();
    m.def("dma", &dma, py::arg("s"), py::arg("alpha"));
    m.def("dma_array", &dma_array, py::arg("s"), py::arg("alpha"));
}
