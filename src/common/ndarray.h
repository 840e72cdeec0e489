// numpy <-> span helpers shared by the binding files.
//
// Kernels in src/core take std::span<const T> and write std::span<T>.  These helpers turn
// any array-like into a contiguous array of the kernel's element type (copying only when
// the input is not already one), and allocate fresh result arrays: inputs are never
// written, since pandas hands out read-only buffers.
//
//   as_f64(obj)               C-contiguous float64 array of obj (numpy's forcecast rules)
//   as_contiguous<T>(obj)     the same for another element type (int64, uint64, bool)
//   exact_f64_series(obj)     obj as a contiguous float64 array when it is a plain 1-d
//                             float64 ndarray (copied only when strided); nullopt otherwise
//   is_exact_ndarray(obj)     type(obj) is numpy.ndarray (no subclass)
//   span_of(a)                read-only span over a converted array
//   new_f64(n), new_f64({r, c})
//                             fresh writable float64 array
//   out_span(a)               writable span over a fresh result array (mutable_span is
//                             the same function under its earlier name)
//   span_as<T>(a), out_span_as<T>(a)
//                             the same over an untyped py::array known to hold T
//   bool_bytes(a)             numpy booleans (single bytes holding 0 or 1) as bytes
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

namespace tavrik::bind {

namespace py = pybind11;

// Aligned too: a buffer at an odd address (a view into a packed record array) is copied,
// so kernels may read it as T on any machine.
constexpr int aligned = py::detail::npy_api::NPY_ARRAY_ALIGNED_;

template <class T>
using contiguous = py::array_t<T, py::array::c_style | py::array::forcecast | aligned>;

using f64array = contiguous<double>;

// A C-contiguous, aligned array of T with the contents of `obj` (no copy when it already
// is one).
template <class T>
contiguous<T> as_contiguous(py::handle obj) {
    auto arr = contiguous<T>::ensure(obj);
    if (!arr) {
        if (!PyErr_Occurred()) {
            // array_t::ensure clears numpy's error: convert again to raise it
            py::module_::import("numpy").attr("asarray")(obj,
                                                         py::arg("dtype") = py::dtype::of<T>());
            PyErr_SetString(PyExc_TypeError, "values cannot be converted to the kernel's type");
        }
        throw py::error_already_set();
    }
    return arr;
}

inline f64array as_f64(py::handle obj) { return as_contiguous<double>(obj); }

inline bool is_exact_ndarray(py::handle obj) {
    return Py_TYPE(obj.ptr()) == py::detail::npy_api::get().PyArray_Type_;
}

// The series as a contiguous float64 array when it is a plain one-dimensional float64
// ndarray (copied only when strided); nothing for any other input.
inline std::optional<f64array> exact_f64_series(py::handle obj) {
    if (!is_exact_ndarray(obj)) {
        return std::nullopt;
    }
    // array_t's check compares dtypes by equivalence: a byte-swapped float64 is refused.
    if (!py::isinstance<py::array_t<double>>(obj) ||
        py::reinterpret_borrow<py::array>(obj).ndim() != 1) {
        return std::nullopt;
    }
    return as_f64(obj);
}

template <class T>
std::span<const T> span_of(const contiguous<T>& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

// A new, writable float64 array of n values, or of the given shape.
inline py::array_t<double> new_f64(std::size_t n) {
    return py::array_t<double>(static_cast<py::ssize_t>(n));
}

inline py::array_t<double> new_f64(std::initializer_list<py::ssize_t> shape) {
    return py::array_t<double>(std::vector<py::ssize_t>(shape));
}

template <class T, int Flags>
std::span<T> out_span(py::array_t<T, Flags>& a) {
    return {a.mutable_data(), static_cast<std::size_t>(a.size())};
}

template <class T, int Flags>
std::span<T> mutable_span(py::array_t<T, Flags>& a) {
    return out_span(a);
}

template <class T>
std::span<const T> span_as(const py::array& a) {
    return {static_cast<const T*>(a.data()), static_cast<std::size_t>(a.size())};
}

template <class T>
std::span<T> out_span_as(py::array& a) {
    return {static_cast<T*>(a.mutable_data()), static_cast<std::size_t>(a.size())};
}

inline std::span<const std::uint8_t> bool_bytes(const contiguous<bool>& a) {
    return {reinterpret_cast<const std::uint8_t*>(a.data()), static_cast<std::size_t>(a.size())};
}

}  // namespace tavrik::bind
