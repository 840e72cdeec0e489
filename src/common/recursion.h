// Guarding recursive walks against overflowing the C stack.
//
// The walks over factor trees (dependencies, expressions, reprs, the plan compiler, the
// tree walk) recurse in C++, often through the interpreter (one node's property reads its
// operand's).  The interpreter's recursion limit counts calls, not bytes, and our frames
// are larger than its own: with a raised limit a deep formula would overflow the C stack
// before the limit is reached.  A RecursionGuard at each level
//   - checks the real stack: RecursionError when less than a safety margin of the current
//     thread's stack is left, whatever the limit, and
//   - for recursion in C++ itself, which the interpreter does not see, also counts one
//     level against the interpreter's limit (Py_EnterRecursiveCall), so the default limit
//     raises RecursionError as for a deep Python recursion.
// Methods and properties of the node classes check the stack on every call (ClassBuilder);
// the interpreter counts those calls itself.
// Needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace tavrik {

namespace py = pybind11;

namespace detail {

// The lowest usable address of this thread's stack (0 when unknown), and the margin below
// which a walk stops.
struct StackBounds {
    std::uintptr_t low = 0;
    std::uintptr_t margin = 0;
};

inline const StackBounds& stack_bounds() {
    thread_local const StackBounds bounds = [] {
        StackBounds b;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) {
            return b;
        }
        void* addr = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr && size > 0) {
            b.low = reinterpret_cast<std::uintptr_t>(addr);
            // room for the deepest single level: kernels, numpy, pandas, error reporting
            b.margin = std::clamp<std::uintptr_t>(size / 4, 64 * 1024, 1024 * 1024);
        }
        pthread_attr_destroy(&attr);
        return b;
    }();
    return bounds;
}

inline bool stack_nearly_full() {
    const StackBounds& b = stack_bounds();
    if (b.low == 0) {
        return false;
    }
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here < b.low + b.margin;
}

}  // namespace detail

// RecursionError when the stack is nearly full.  For levels the interpreter already
// counts (calls of C++ methods and properties through attribute access).
inline void check_stack(const char* where = " while walking a factor") {
    if (detail::stack_nearly_full()) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        throw py::error_already_set();
    }
}

// One level of a recursion in C++ itself: checks the stack and counts against the
// interpreter's limit for as long as it lives.
class RecursionGuard {
public:
    // `where` completes the message, as the interpreter's " while calling a Python object".
    explicit RecursionGuard(const char* where = " while walking a factor") {
        check_stack(where);
        if (Py_EnterRecursiveCall(where) != 0) {
            throw py::error_already_set();
        }
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

namespace detail {

template <class F, class R, class... A>
auto guarded_as(F f, R (*)(A...)) {
    return [f = std::move(f)](A... args) -> R {
        check_stack();
        return f(std::forward<A>(args)...);
    };
}

template <class T>
struct call_signature;
template <class C, class R, class... A>
struct call_signature<R (C::*)(A...) const> {
    using type = R (*)(A...);
};
template <class C, class R, class... A>
struct call_signature<R (C::*)(A...)> {
    using type = R (*)(A...);
};

}  // namespace detail

// `f` (a lambda or function object with one call signature) wrapped so that every call
// checks the stack first; same signature, so pybind11 binds it as it would bind `f`.
template <class F>
auto guarded(F&& f) {
    using Fn = std::decay_t<F>;
    using Sig = typename detail::call_signature<decltype(&Fn::operator())>::type;
    return detail::guarded_as(Fn(std::forward<F>(f)), static_cast<Sig>(nullptr));
}

template <class R, class... A>
auto guarded(R (*f)(A...)) {
    return detail::guarded_as(f, f);
}

}  // namespace tavrik
