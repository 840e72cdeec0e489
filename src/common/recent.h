// Short lists of recent entries kept in a module's namespace, newest first: memos that
// outlive one call (the engine's column indexes and column positions of calls in a row).
// Python objects, so they live in the namespace and not in C++ statics; callers hold the
// GIL.
#pragma once

#include "common/pyclass.h"

#include <pybind11/pybind11.h>

#include <cstddef>

namespace tavrik {

namespace py = pybind11;

// The list bound to `name` in the namespace of `g`, bound to a new empty list when there
// is none (or something else is bound there).
inline py::list recent_entries(const Globals& g, const char* name) {
    py::object recent = g.value_or(name, py::none());
    if (!PyList_Check(recent.ptr())) {
        recent = py::list();
        g.dict()[name] = recent;
    }
    return py::reinterpret_borrow<py::list>(recent);
}

// `entry` put first in `recent`, which then keeps at most its first `keep` entries.
inline void remember_first(py::list& recent, py::handle entry, std::size_t keep) {
    if (PyList_Insert(recent.ptr(), 0, entry.ptr()) < 0 ||
        (py::len(recent) > keep && PyList_SetSlice(recent.ptr(), static_cast<Py_ssize_t>(keep),
                                                   PY_SSIZE_T_MAX, nullptr) < 0)) {
        throw py::error_already_set();
    }
}

// `item` moved to the front of `recent`, when it is still there (another thread may have
// changed the list meanwhile).
inline void move_first(py::list& recent, py::handle item) {
    const py::object entry = py::reinterpret_borrow<py::object>(item);  // held while moved
    for (std::size_t k = 0; k < recent.size(); ++k) {
        if (entry.is(py::object(recent[k]))) {
            if (k > 0 && (PyList_SetSlice(recent.ptr(), static_cast<Py_ssize_t>(k),
                                          static_cast<Py_ssize_t>(k + 1), nullptr) < 0 ||
                          PyList_Insert(recent.ptr(), 0, entry.ptr()) < 0)) {
                throw py::error_already_set();
            }
            return;
        }
    }
}

}  // namespace tavrik
