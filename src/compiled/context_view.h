// What an execution context hands a compiled plan: a typed view of the tables it holds.
//
// The context (tavrik.engine_v2.runframe's ThreadingRunframe, which implements the view)
// hands it out through its `_plan_view()`, a capsule named kContextViewCapsule that owns
// the view; the compiler reads the context through it instead of through the context's
// own attributes:
//   dates()         the run's dates (the context's `index`)
//   volume()        the table whose values above 0 are the valid days
//   stored(node)    what the context stores for a self-standing node, and whether it is
//                   settled
//   table(node)     the same with the table's values and valid-day bits, where it has them
//   memo()          a dict the context owns and never reads, where the compiler keeps what
//                   it learnt binding the context's tables between calls; it lives and dies
//                   with the context
// A TableView is the stored value and, for a table the context cut itself and still
// holds, its values as the context's own date-by-column float64 array (the plan reads it
// in place) and, for the volume table when the context keeps them with it, its valid-day
// bits.  Reading through the view loads nothing: the context's own accessor
// (get_factor_value) does that, and `settled` says when it has nothing left to do.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace tavrik::compiled {

namespace py = pybind11;

inline constexpr const char* kContextViewCapsule = "tavrik.compiled.ContextView";

struct TableView {
    py::object value;  // what the context stores for the node; null when it stores nothing
    // a DataFrame on the run's own dates (the index object itself) with a column at least:
    // the accessor's checks pass for it and it has no load to wait for
    bool settled = false;
    // the table's values as the context cut them: a float64 array of one row per date and
    // one column per column of the table, column-major; null when the context has none
    py::object values;
    // the valid days of those values (volume above 0): a read-only uint64 array of one
    // row of ceil(days / 64) words per column, day r at bit r % 64 of word r / 64
    // (core::trading_day_bits); null when the context keeps none with them
    py::object valid_bits;
};

class ContextView {
public:
    virtual ~ContextView() = default;
    virtual py::object dates() const = 0;
    virtual TableView volume() const = 0;
    virtual TableView stored(py::handle node) const = 0;
    virtual TableView table(py::handle node) const = 0;
    virtual py::dict memo() const = 0;
};

// The view a context hands out, kept alive by the capsule that owns it.
struct HeldView {
    py::object capsule;
    const ContextView* view = nullptr;
};

// The view of `runframe` (its `_plan_view()`), or a null view when it offers none.
inline HeldView view_of(py::handle runframe) {
    py::object make = py::getattr(runframe, "_plan_view", py::none());
    if (make.is_none()) return {};
    py::object capsule = make();
    void* p = PyCapsule_GetPointer(capsule.ptr(), kContextViewCapsule);
    if (p == nullptr) {
        PyErr_Clear();
        return {};
    }
    return {capsule, static_cast<const ContextView*>(p)};
}

}  // namespace tavrik::compiled
