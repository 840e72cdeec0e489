// Object-protocol calls that raise the pending Python error as a C++ exception.
//
//   get_item(c, key)          c[key]
//   contains(c, item)         item in c
//   to_list(items)            list(items)
//   truth(obj)                bool(obj)
//   rich_compare(a, b, op)    a <op> b (op: Py_LT, Py_EQ, ...), the object the operator gives
//   slice(seq, start, stop)   seq[start:stop] (None for an open end)
//   slice_from(seq, start)    seq[start:]
//   as_index(obj)             operator.index(obj)
//   type_name(obj)            type(obj).__name__
//   builtin(name)             builtins.<name>
//   one_item_list(item)       [item]
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tavrik {

namespace py = pybind11;

inline py::object steal_or_throw(PyObject* obj) {
    if (obj == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(obj);
}

// container[key]
inline py::object get_item(py::handle container, py::handle key) {
    return steal_or_throw(PyObject_GetItem(container.ptr(), key.ptr()));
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
    return py::reinterpret_steal<py::list>(steal_or_throw(PySequence_List(items.ptr())).release());
}

// bool(obj), as an `if` statement tests it.
inline bool truth(py::handle obj) {
    const int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

// The result of a comparison operator (may be an array for array operands).
inline py::object rich_compare(py::handle a, py::handle b, int op) {
    return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// seq[start:stop]; a null handle or None is an open end.
inline py::object slice(py::handle seq, py::handle start, py::handle stop) {
    py::object s = steal_or_throw(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return get_item(seq, s);
}

inline py::object slice_from(py::handle seq, py::handle start) {
    return slice(seq, start, py::handle());
}

inline py::object slice_from(py::handle seq, Py_ssize_t start) {
    return slice_from(seq, py::int_(start));
}

// operator.index(obj)
inline py::object as_index(py::handle obj) { return steal_or_throw(PyNumber_Index(obj.ptr())); }

inline std::string type_name(py::handle obj) {
    return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

inline py::list one_item_list(py::handle item) {
    py::list out;
    out.append(item);
    return out;
}

}  // namespace tavrik
