// Module-body imports done from C++.
//
//   import_from(m, "tavrik.interface", {"AbstractFactor", "ShiftedFactor"})
//       binds each name in `m` as `from tavrik.interface import AbstractFactor, ...` does:
//       the very objects of the source module; a missing name raises ImportError with
//       the interpreter's wording, and nothing after it is bound.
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

}  // namespace tavrik
