// Checked conversions of Python integers to C++ ones.
//
// PyLong_AsSsize_t and friends return -1 with an OverflowError pending when the value
// does not fit; code that goes on with that -1 misreads the number and later fails with a
// SystemError.  These helpers either give the exact value, say that it does not fit, or
// saturate, and never leave an error pending.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace tavrik {

namespace py = pybind11;

namespace detail {

// operator.index(obj) as a long long and the side it overflows to (-1, 0 or 1; the value
// is meaningless unless 0).  Raises what operator.index raises (TypeError) for an object
// that is not an integer.
inline long long index_long_long(py::handle obj, int& overflow) {
    PyObject* i = PyNumber_Index(obj.ptr());
    if (i == nullptr) {
        throw py::error_already_set();
    }
    overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
    Py_DECREF(i);
    if (overflow == 0 && v == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return v;
}

}  // namespace detail

// operator.index(obj) as an int64, or nothing when it is out of range.  Raises what
// operator.index raises (TypeError) for an object that is not an integer.
inline std::optional<std::int64_t> index_int64(py::handle obj) {
    int overflow = 0;
    const long long v = detail::index_long_long(obj, overflow);
    if (overflow != 0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
}

// operator.index(obj) clamped to the Py_ssize_t range: a count beyond it is as good as
// infinite for any series that fits in memory.
inline Py_ssize_t index_saturated(py::handle obj) {
    int overflow = 0;
    const long long v = detail::index_long_long(obj, overflow);
    if (overflow > 0 || (overflow == 0 && v > PY_SSIZE_T_MAX)) {
        return PY_SSIZE_T_MAX;
    }
    if (overflow < 0 || v < PY_SSIZE_T_MIN) {
        return PY_SSIZE_T_MIN;
    }
    return static_cast<Py_ssize_t>(v);
}

}  // namespace tavrik
