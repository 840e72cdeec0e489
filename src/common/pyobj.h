// Object-protocol calls that raise the pending Python error as a C++ exception.
#pragma once

#include <pybind11/pybind11.h>

namespace tavrik {

namespace py = pybind11;

// container[key]
inline py::object get_item(py::handle container, py::handle key) {
    PyObject* r = PyObject_GetItem(container.ptr(), key.ptr());
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// item in container
inline bool contains(py::handle container, py::handle item) {
    const int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

// list(items)
inline py::list to_list(py::handle items) {
    PyObject* r = PySequence_List(items.ptr());
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::list>(r);
}

}  // namespace tavrik
