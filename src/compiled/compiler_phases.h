// The compiler's phases (compiler.h) and what they hand one another:
//
//   skeleton  (compiler_skeleton.cpp)  the expression tree read once under the GIL: every
//                                      kernel recognised by identity, every self-standing
//                                      node listed once
//   inputs    (compiler_inputs.cpp)    the context's tables, read through its typed view
//                                      (context_view.h), as blocks of the run: one per
//                                      self-standing node and the volume's, with the
//                                      requested ids' column positions
//   lowering  (compiler_lowering.cpp)  the skeleton as a plan (plan.h), the inputs' dtypes
//                                      known: numpy's loops, casts, slices, kernel entries
//   entry     (compiler.cpp)           the run: warnings, profile, the public functions
//
// A phase that meets anything it cannot take exactly as the walk would take it throws
// NoPlan; the entry then answers "no plan" and the engine walks the tree.
#pragma once

#include "common/pyclass.h"
#include "compiled/compiler.h"
#include "compiled/context_view.h"
#include "compiled/plan.h"
#include "compiled/registry.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrik::compiled {

// Thrown while compiling or preparing: this factor keeps the tree walk.
struct NoPlan {
    std::string reason;
};

[[noreturn]] inline void no_plan(std::string reason) { throw NoPlan{std::move(reason)}; }

// Runs f(); a Python Exception it raises means "no plan" (anything else propagates).
template <class F>
auto or_no_plan(const char* what, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        no_plan(std::string(what) + ": " + e.what());
    }
}

// The plan's dtype of a numpy dtype (native bool, int64 and float64 only).
std::optional<DType> dtype_of(const py::dtype& dt);
py::dtype numpy_dtype(DType t);

// ---------------------------------------------------------------------------------------
// Skeleton
// ---------------------------------------------------------------------------------------

enum class CalleeKind { Ufunc, Where, Ref, Shift, SeriesShift, Registry };

// A recognised kernel.
struct Callee {
    CalleeKind kind = CalleeKind::Ufunc;
    py::object func;
    const Kernel* kernel = nullptr;  // Registry: its entry
    std::string name;
    bool integers = false;  // ufuncs: int64 loops allowed
};

enum class NodeKind { Scalar, Input, Call };

struct Node {
    NodeKind kind = NodeKind::Scalar;
    py::object obj;  // Scalar: the plain number; Input: the self-standing node
    std::uint32_t input = 0;
    Callee callee;
    std::vector<std::uint32_t> children;
};

struct Skeleton {
    std::vector<Node> nodes;
    py::list inputs;  // self-standing nodes, in the order the walk first meets them
    std::uint32_t root = 0;
    py::object real;  // numbers.Real of the engine's namespace

    bool is_real(py::handle x) const {
        return PyFloat_Check(x.ptr()) || PyLong_Check(x.ptr()) || py::isinstance(x, real);
    }
};

// `expr` read as the tree walk reads it (real number, self-standing node, other plain
// object, or (kernel, arguments)); the root is the last node.
Skeleton read_skeleton(const Globals& g, py::handle expr);

// ---------------------------------------------------------------------------------------
// Inputs
// ---------------------------------------------------------------------------------------

// The run's blocks and what keeps them readable.
struct Buffers {
    std::vector<py::object> keep;  // arrays the blocks point into
    Block volume;
    const std::uint64_t* valid_bits = nullptr;  // the volume's, when the context has them
    std::vector<Block> blocks;
    std::vector<DType> dtypes;
    py::object source;      // the requested ids as the caller gave them
    py::object id_list;     // ... as a list or tuple nobody changes (context_memo)
    py::object index;       // ... as a pandas Index, made when first needed
    py::object make_index;  // pandas' Index class
    std::vector<std::pair<py::object, py::array_t<std::int64_t>>> indexers;  // per columns seen
    // what earlier runs on this context learnt for the same ids (context_memo), or null
    py::object memo_columns, memo_resolved;

    const py::object& ids();
};

// The requested ids (`buf.source`) as `buf.id_list`, and what earlier runs on this context
// learnt binding its tables, kept in the context's memo (ContextView::memo) for the texts
// the ids held then: the column positions found for each columns object, and the leaves
// read through the accessor with the value the context stored for them then.  Ids of other
// texts (or not a list of plain texts) start afresh.  A list holding the very items the
// memo keeps is read as the memo's tuple of them, without a copy of its own.
void context_memo(const ContextView& view, Buffers& buf);

// The volume table as the run's volume block, and its valid-day bits when the context
// keeps them with its values.
void bind_volume(const Globals& g, const ContextView& view, std::size_t days, Buffers& buf,
                 Session* session);

// Each self-standing node once, through the context's own accessor (pending loads,
// missing data) for `first_id`, the first instrument the walk would evaluate; then its
// stored value as a block of the run.  `run` has its volume and valid days: an instrument
// with no more valid days than `shift` is one the walk never evaluates.
void bind_inputs(const Globals& g, const Skeleton& sk, py::handle runframe, const ContextView& view,
                 py::handle first_id, const Run& run, std::size_t shift, Buffers& buf,
                 Session* session);

// ---------------------------------------------------------------------------------------
// Lowering
// ---------------------------------------------------------------------------------------

struct Lowered {
    Plan plan;
    std::vector<py::object> keep;         // capsules whose loops the plan calls
    std::vector<std::string> loop_names;  // per loop: the ufunc's name, for warnings
};

// The plan of `sk` for inputs of these dtypes.  `loops`: a dict of numpy loops found
// before, kept across calls, or None.
Lowered lower(const Skeleton& sk, std::vector<DType> input_dtypes, py::object loops = py::none());

}  // namespace tavrik::compiled
