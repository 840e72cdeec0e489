// Raising Python exceptions from binding code.
//
//   plain_assert(ok)                       AssertionError() when !ok (like `assert ok`)
//   plain_assert(ok, "msg")                AssertionError("msg") when !ok
//                                          (like `assert ok, "msg"`)
//   raise_bare(type)                       type() with no message
//                                          (like `raise NotImplementedError`)
//   not_implemented()                      raise_bare(NotImplementedError): an abstract
//                                          node member
//   raise_with(type, message)              type(message) (like `raise ValueError(text)`)
//   raise_during(handled, type, message)   type(message) raised while `handled` is being
//                                          handled, so `handled` becomes its __context__
//                                          (implicit chaining, no explicit __cause__), as
//                                          a `raise` inside `except` does.
//
// plain_assert is the one place that turns a constructor precondition into an
// AssertionError.  Like Python's own assert statement it is skipped when the interpreter
// runs with assertions disabled (python -O), so code after a failed check must behave as
// the unchecked Python would (usually an AttributeError a little later).  The error is a
// bare AssertionError, without a message, on purpose: it is the type callers catch for a
// malformed node, and the operators were always refused that way.
//
// Messages are Python objects, normally built with py::str("...{}...").format(args...),
// which gives exactly the text Python's str.format would.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>

namespace tavrik {

namespace py = pybind11;

[[noreturn]] inline void raise_bare(py::handle exc_type) {
    PyErr_SetNone(exc_type.ptr());
    throw py::error_already_set();
}

[[noreturn]] inline void not_implemented() { raise_bare(PyExc_NotImplementedError); }

[[noreturn]] inline void raise_with(py::handle exc_type, py::handle message) {
    // Build the instance first: PyErr_SetObject would unpack a tuple message into args.
    py::object exc = py::reinterpret_borrow<py::object>(exc_type)(message);
    PyErr_SetObject(exc_type.ptr(), exc.ptr());
    throw py::error_already_set();
}

[[noreturn]] inline void raise_during(py::error_already_set& handled, py::handle exc_type,
                                      py::handle message) {
    py::object exc = py::reinterpret_borrow<py::object>(exc_type)(message);
    // PyException_SetContext steals the reference.
    PyException_SetContext(exc.ptr(), handled.value().inc_ref().ptr());
    // PyErr_Restore installs the exception as is (PyErr_SetObject would re-chain it to
    // whatever the calling Python code happens to be handling).
    PyErr_Restore(py::reinterpret_borrow<py::object>(exc_type).release().ptr(), exc.release().ptr(),
                  nullptr);
    throw py::error_already_set();
}

// True unless the interpreter runs with assertions disabled (-O).  Read once from
// sys.flags.optimize and cached as a plain int: the flag cannot change after start-up.
inline bool assertions_enabled() {
    static std::atomic<int> cached{-1};
    int v = cached.load(std::memory_order_relaxed);
    if (v < 0) {
        const int optimize = py::module_::import("sys").attr("flags").attr("optimize").cast<int>();
        v = optimize > 0 ? 0 : 1;
        cached.store(v, std::memory_order_relaxed);
    }
    return v == 1;
}

inline void plain_assert(bool ok) {
    if (!ok && assertions_enabled()) {
        raise_bare(PyExc_AssertionError);
    }
}

inline void plain_assert(bool ok, const char* message) {
    if (!ok && assertions_enabled()) {
        raise_with(PyExc_AssertionError, py::str(message));
    }
}

}  // namespace tavrik
