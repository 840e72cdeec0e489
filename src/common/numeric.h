// Refusing values that are not numbers before they reach a float64 kernel.
//
// numpy converts an object array of texts such as "1.5" to numbers, and pandas hands
// datetime columns over as their epoch nanoseconds: a kernel would compute with either
// and give numbers that mean nothing.  Like pandas' own reductions, these checks raise
// TypeError instead.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

namespace tavrik {

namespace py = pybind11;

// A real number as a kernel may read it: int, float, bool, numpy's numbers, any
// numbers.Real, or None (missing).
inline bool is_real_item(py::handle item, py::handle real_type, py::handle numpy_bool) {
    PyObject* o = item.ptr();
    if (o == Py_None || PyFloat_Check(o) || PyLong_Check(o)) {
        return true;
    }
    const int r = PyObject_IsInstance(o, real_type.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 1) return true;
    const int b = PyObject_IsInstance(o, numpy_bool.ptr());
    if (b < 0) throw py::error_already_set();
    return b == 1;
}

// TypeError "<what>: ..." unless every element of the object array `arr` is a real number.
inline void require_real_objects(const py::array& arr, const std::string& what) {
    py::object real_type = py::module_::import("numbers").attr("Real");
    py::object numpy_bool = py::module_::import("numpy").attr("bool_");
    for (py::handle item : arr.attr("flat")) {
        if (!is_real_item(item, real_type, numpy_bool)) {
            throw py::type_error(
                what + ": numeric values expected, got a value of type " +
                py::str(py::type::handle_of(item).attr("__name__")).cast<std::string>());
        }
    }
}

// TypeError unless a numpy dtype holds numbers: bool, integers, floats, or objects that
// all are real numbers (checked in `values`).
inline void require_numeric_dtype(const py::dtype& dt, const py::array& values,
                                  const std::string& what) {
    switch (dt.kind()) {
        case 'b':
        case 'i':
        case 'u':
        case 'f': return;
        case 'O': require_real_objects(values, what); return;
        default:
            throw py::type_error(what + ": numeric values expected, got dtype " +
                                 py::str(dt).cast<std::string>());
    }
}

// Reports, as numpy does under the caller's floating-point error state (np.errstate:
// nothing, a RuntimeWarning, FloatingPointError, the error callback, ...), an invalid
// 0 / 0 that a kernel answered with NaN without dividing: numpy divides a zero by a zero
// itself, so every mode behaves exactly as for its own division.
inline void report_invalid_divide() {
    py::array_t<double> zero(1);
    zero.mutable_data()[0] = 0.0;
    py::module_::import("numpy").attr("divide")(zero, zero);
}

}  // namespace tavrik
