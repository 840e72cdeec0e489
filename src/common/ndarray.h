// numpy <-> span helpers shared by the binding files.
//
// Kernels in src/core take std::span<const double> and write std::span<double>.
// These helpers turn any array-like into a contiguous float64 array (copying only
// when the input is not already one), and allocate fresh result arrays: inputs are
// never written, since pandas hands out read-only buffers.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <span>
#include <vector>

namespace tavrik::bind {

namespace py = pybind11;
using namespace pybind11::literals;

// Aligned too: a float64 buffer at an odd address (a view into a packed record array) is
// copied, so kernels may read it as doubles on any machine.
constexpr int aligned = py::detail::npy_api::NPY_ARRAY_ALIGNED_;
using f64array = py::array_t<double, py::array::c_style | py::array::forcecast | aligned>;

// A C-contiguous, aligned float64 array with the contents of `obj` (no copy when it
// already is one).
inline f64array as_f64(py::handle obj) {
    auto arr = f64array::ensure(obj);
    if (!arr) {
        if (!PyErr_Occurred()) {
            // array_t::ensure clears numpy's error: convert again to raise it
            py::module_::import("numpy").attr("asarray")(obj, "dtype"_a = "float64");
            PyErr_SetString(PyExc_TypeError, "values cannot be converted to float64");
        }
        throw py::error_already_set();
    }
    return arr;
}

inline std::span<const double> span_of(const f64array& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

// A new, writable float64 array of the given shape.
inline py::array_t<double> new_f64(std::initializer_list<py::ssize_t> shape) {
    return py::array_t<double>(std::vector<py::ssize_t>(shape));
}

inline std::span<double> mutable_span(py::array_t<double>& a) {
    return {a.mutable_data(), static_cast<std::size_t>(a.size())};
}

}  // namespace tavrik::bind
