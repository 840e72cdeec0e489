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
//   TAVRIK_MODULE(name, m) {...} PYBIND11_MODULE whose body's error reaches the importer as
//                                it was raised, as the error of a Python module body does
//                                (PYBIND11_MODULE turns every one into ImportError
//                                "initialization failed", the real error only its cause)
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

namespace detail {

// The exec step of a TAVRIK_MODULE: runs `body` on the new module once per interpreter (a
// module object pybind11 has already completed is kept, as PYBIND11_MODULE keeps it).  A
// Python error of the body is left set as it is; a C++ exception becomes the Python error
// pybind11 makes of it in a bound function.
inline int exec_module(PyObject* pm, void (*body)(py::module_&)) noexcept {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(pm);
#if PYBIND11_VERSION_HEX >= 0x03000100
        if (py::detail::get_cached_module(m.attr("__spec__").attr("name")) != nullptr) return 0;
        body(m);
        py::detail::cache_completed_module(m);
#else
        body(m);
#endif
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return -1;
}

}  // namespace detail

}  // namespace tavrik

#define TAVRIK_MODULE(name, variable)                                                          \
    PYBIND11_MODULE_PYINIT(name)                                                               \
    static void PYBIND11_CONCAT(tavrik_module_body_, name)(::pybind11::module_&);              \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                                 \
        return ::tavrik::detail::exec_module(pm, &PYBIND11_CONCAT(tavrik_module_body_, name)); \
    }                                                                                          \
    void PYBIND11_CONCAT(tavrik_module_body_, name)(::pybind11::module_ & variable)
