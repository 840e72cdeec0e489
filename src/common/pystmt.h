// Two Python statements spelled out for binding code.
//
//   from_import("bokeh.io", "show")   `from bokeh.io import show`: ImportError
//                                      "cannot import name ..." when the name is missing
//   compare(a, Py_LT, b)               `a < b` as an object (an element-wise mask for arrays
//                                      and Series; pybind11's operators give a bool)
//   unpack<2>(obj)                     `a, b = obj`: ValueError with the interpreter's
//                                      "not enough values" / "too many values" messages
#pragma once

#include "common/pyobj.h"

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>

namespace tavrik {

namespace py = pybind11;

inline py::object from_import(const char* module, const char* name) {
    py::module_ mod = py::module_::import(module);
    if (!py::hasattr(mod, name)) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw py::error_already_set();
    }
    return mod.attr(name);
}

// The operands in the order the statement reads them (pyobj.h's rich_compare).
inline py::object compare(py::handle a, int op, py::handle b) { return rich_compare(a, b, op); }

template <std::size_t N>
std::array<py::object, N> unpack(py::handle obj) {
    std::array<py::object, N> out;
    py::iterator it = py::iter(obj);
    std::size_t got = 0;
    for (; got < N; ++got) {
        if (it == py::iterator::sentinel()) {
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", N,
                         got);
            throw py::error_already_set();
        }
        out[got] = py::reinterpret_borrow<py::object>(*it);
        ++it;
    }
    if (it != py::iterator::sentinel()) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
        throw py::error_already_set();
    }
    return out;
}

}  // namespace tavrik
