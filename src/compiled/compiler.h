// Compiled evaluation of a factor's per-instrument walk (binding side of compiled/plan.h),
// and the native road of cross-sectional nodes.
//
// The engine's `_exec_factor` evaluates a factor's expression tree once per instrument.
// `evaluate_columns` does the same work through a native plan, in phases
// (compiler_phases.h):
//   1. skeleton: the tree is read once, under the GIL; every kernel must be recognised by
//      identity: numpy's ufuncs and `numpy.where` (the objects numpy itself exposes under
//      their names), and the package's kernels (the module attributes of the kernel
//      table's entries and the slicing helpers of RefFactor / ShiftedFactor / TALibFactor,
//      looked up at each call).  Any other callable (a user's kernel, a replaced module
//      attribute) means no plan;
//   2. inputs: the context's tables are read through the typed view the context hands out
//      (compiled/context_view.h) as date-by-instrument buffers (the volume table, or its
//      valid-day bits, for the trading-day masks, one buffer per self-standing node) with
//      no per-instrument pandas lookup; nodes are resolved through the context's own
//      get_factor_value once, so pending loads and missing data behave as in the walk;
//      what binding found (column positions, leaves resolved) is kept in the context's
//      memo for the next calls on it over ids of the same texts;
//   3. lowering: the skeleton is lowered with the inputs' dtypes: numpy decides every
//      element-wise operation's dtypes and supplies the very inner loop it would run;
//      package kernels run their entries of the kernel table (compiled/registry.h), the
//      same entries their bindings are made from;
//   4. the plan runs for all instruments on all cores without the GIL, writing each
//      instrument's column of the result; floating-point flags and kernel notes become
//      the warnings the walk would have given (numpy's error state 'ignore' or 'warn';
//      any other state keeps the walk).
// Whenever a step cannot be taken exactly as the walk would take it, the answer is "no
// plan" (None) and the caller walks the tree: the compiled road never changes a number
// or an error, it only skips the interpreter.
#pragma once

#include "common/pyclass.h"
#include "compiled/registry.h"

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrik::compiled {

namespace py = pybind11;

// What the engine passes: its module namespace (node classes, `numbers`, `np`, the context
// class) and the switches read there at each call:
//   `_compiled`          True: compiled when possible; False: always the tree walk;
//                        "require": compiled or RuntimeError with the reason (tests, benchmark)
//   `_compiled_threads`  None or 0: one thread per core; n: at most n threads
//   `_compiled_profile`  None, or a list to which every compiled run appends a dict of
//                        timings in seconds: prepare (reading the tree and the tables,
//                        under the GIL), run (wall time of the native run), step_cpu and
//                        data_cpu (CPU time of all threads in the plan's steps, and in
//                        tiles, masks and placement), threads, instruments, steps
//
// `session`, when given, keeps what one evaluation (one public call of the engine) has
// already read from the context, so that the plans of its nodes do not read it again: for
// each columns Index seen (the same object or an equal one, under the same requested ids)
// the positions of the ids among its columns.  The session holds the objects it remembers,
// so no identity is reused while it lasts.  It also remembers which leaves the context's
// accessor has served already: a leaf's table is loaded once per context, so reading it
// again through the accessor would find and check the same table.
struct Session {
    struct Columns {
        py::object columns, ids, positions;
    };
    std::vector<Columns> columns;
    // leaves already read through the context's accessor (their loads resolved and checked)
    std::vector<py::object> resolved;
};

struct Engine {
    const Globals& g;
    Session* session = nullptr;
};

// The ndays x len(ids) result of evaluating `expr` (of shift `shift`) for every instrument
// of `ids`, column-major (row-major with `row_major`), or None when there is no native road
// for it.  `alongside`, when given, is called with the result array (its items still being
// written) on this thread while the plan's other threads run it: Python work on the result
// that reads no items (wrapping it in a table) is then done while they compute.  What it
// raises is raised once the run is over.
py::object evaluate_columns(const Engine& engine, py::handle expr, Py_ssize_t shift, py::handle ids,
                            Py_ssize_t ndays, py::handle runframe, bool row_major = false,
                            const std::function<void(py::handle)>& alongside = {});

// The plan `expr` compiles to when every self-standing node holds float64 data, one line
// per step, or None when it has no plan (for tests and for looking at plans).
py::object describe(const Engine& engine, py::handle expr);

// ---------------------------------------------------------------------------------------
// Cross-sectional nodes (compiler_cross_section.cpp)
// ---------------------------------------------------------------------------------------

// A cross-sectional node the engine runs natively: the entry of its kernel, its options as
// the kernel reads them, and the industry source it hands the client.
struct CrossSection {
    const Kernel* kernel = nullptr;
    Options options;
    py::object source = py::none();
    py::object module;  // tavrik.transverse
};

// The native road of a cross-sectional node (a UnaryTransverseFactor or
// CombinedTransverseFactor of the engine's namespace over one of tavrik.transverse's own
// kernels, with arguments its kernel takes), or nothing: the node's execute() on pandas
// tables, as the walk does.  Nothing too when the engine's `_compiled` is false.
std::optional<CrossSection> cross_section(const Engine& engine, py::handle factor);

// The node's values from its sub-factors' values (`tables`: ndays x n matrices of the run,
// in either memory order), the universe mask applied first: a matrix, float64 (int64 for
// top and bottom), column-major when the kernel reads that order fastest and every table
// is column-major, else row-major; nothing when the node cannot finish natively (a table of
// another kind, a universe mask pandas has to interpret, repeated quantile edges whose
// error the table kernel words), and the caller takes the walk's road.  `frame(values)` is
// the run's DataFrame of a matrix, as the walk holds it.
std::optional<py::object> run_cross_section(const CrossSection& node, const py::list& tables,
                                            Py_ssize_t ndays, Py_ssize_t n, py::handle mask,
                                            const std::function<py::object(py::handle)>& frame);

}  // namespace tavrik::compiled
