// Module-body and comparison helpers shared by the binding files.
//
//   import_from(m, "bokeh.models", {"ColumnDataSource", ...})
//                                `from bokeh.models import ColumnDataSource, ...`: binds each
//                                name as a module attribute; a missing name fails with
//                                ImportError, as the statement does.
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

inline bool is_nan(py::handle x) { return truth(rich_compare(x, x, Py_NE)); }

}  // namespace tavrik
