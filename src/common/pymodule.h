// Module-body and comparison helpers shared by the binding files.
//
//   import_from(m, "bokeh.models", {"ColumnDataSource", ...})
//                                `from bokeh.models import ColumnDataSource, ...`: binds each
//                                name as a module attribute; a missing name fails with
//                                ImportError, as the statement does.
//   star_import(module, into)   `from module import *` into the namespace `into`: the names
//                                of the module's __all__ when it has one, else every name of
//                                its namespace that does not begin with an underscore.
//   (rich_compare and truth, which is_nan uses, are in common/pyobj.h)
//   is_nan(x)                    x != x, the test that holds only for NaN (note that
//                                PyObject_RichCompareBool short-cuts identity and says a NaN
//                                equals itself)
#pragma once

#include "common/pyerr.h"
#include "common/pyobj.h"
#include "common/pystmt.h"

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace tavrik {

namespace py = pybind11;

inline void import_from(py::module_& m, const char* module,
                        std::initializer_list<const char*> names) {
    for (const char* name : names) {
        m.attr(name) = from_import(module, name);  // common/pystmt.h
    }
}

inline void star_import(const py::module_& module, py::dict& into) {
    if (py::hasattr(module, "__all__")) {
        for (py::handle name : module.attr("__all__")) {
            into[name] = module.attr(name);
        }
        return;
    }
    py::dict ns = module.attr("__dict__");
    for (auto item : ns) {
        py::str name = py::reinterpret_borrow<py::str>(item.first);
        if (!name.attr("startswith")("_").cast<bool>()) {
            into[item.first] = item.second;
        }
    }
}

inline bool is_nan(py::handle x) { return truth(rich_compare(x, x, Py_NE)); }

}  // namespace tavrik
