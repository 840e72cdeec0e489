// Module-body and comparison helpers shared by the binding files.
//
//   import_from(m, "bokeh.models", {"ColumnDataSource", ...})
//                                `from bokeh.models import ColumnDataSource, ...`: binds each
//                                name as a module attribute; a missing name fails with
//                                ImportError, as the statement does.
//   rich_compare(a, b, Py_GE)    a >= b as a Python object (numpy and pandas answer arrays)
//   truth(obj)                   bool(obj)
//   is_nan(x)                    x != x, the test that holds only for NaN (note that
//                                PyObject_RichCompareBool short-cuts identity and says a NaN
//                                equals itself)
#pragma once

#include "common/pyerr.h"

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace tavrik {

namespace py = pybind11;

inline void import_from(py::module_& m, const char* module,
                        std::initializer_list<const char*> names) {
    py::module_ source = py::module_::import(module);
    for (const char* name : names) {
        if (!py::hasattr(source, name)) {
            raise_with(PyExc_ImportError,
                       py::str("cannot import name '{}' from '{}'").format(name, module));
        }
        m.attr(name) = source.attr(name);
    }
}

inline py::object rich_compare(py::handle a, py::handle b, int op) {
    auto r = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    if (!r) {
        throw py::error_already_set();
    }
    return r;
}

inline bool truth(py::handle obj) {
    const int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

inline bool is_nan(py::handle x) { return truth(rich_compare(x, x, Py_NE)); }

}  // namespace tavrik
