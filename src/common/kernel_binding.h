// Python kernels made from the entries of the kernel table (compiled/registry.h).
//
//   def_series_kernel(m, k, road)   binds `k.name` in `m`: a function with the entry's
//                                   parameters and docstring that converts its arguments
//                                   by their rules (raising the binding's errors, or
//                                   handing arguments outside the native road to `road`,
//                                   the module's numpy road), checks them with the entry's
//                                   shape(), allocates the result and runs the kernel
//                                   without the GIL, then reports its notes as numpy would
//   def_table_kernel(m, g, k, hooks)
//                                   the same for a table kernel: DataFrames in (any
//                                   numeric columns, converted to float64), options read
//                                   by their kinds, a DataFrame with the input's index
//                                   and columns out
//   read_option(o, value, k, out)   one option of a table kernel into `out`, as its kernel
//                                   reads it; false when the native kernel does not take
//                                   the value (rank's other road); raises what the kernel
//                                   raises for a bad value
//   check_option(o, value)          what the operator checks of that option when it
//                                   builds a node
//   default_of(o)                   the option's Python default
//   scalar_signature(obj)           a plain Python object as a rule sees it (also the
//                                   compiler's view of a plain argument)
//
// Arguments are converted while holding the GIL; only the kernel runs without it, on raw
// buffers.  Inputs are never written.
#pragma once

#include "common/pyclass.h"
#include "compiled/registry.h"
#include "core/transverse.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tavrik::bind {

namespace py = pybind11;

compiled::ArgSig scalar_signature(py::handle obj);

// A kernel's numpy road: called with the Python arguments as given.
using NumpyRoad = std::function<py::object(std::span<const py::object> args)>;

void def_series_kernel(py::module_& m, const compiled::Kernel& k, NumpyRoad road = {});

// ---------------------------------------------------------------------------------------
// Tables

// A table's float64 values, borrowed from the DataFrame when they already are one
// contiguous block, with the shape and memory order the kernels need.
struct TableArg {
    py::object frame;
    py::array values;
    core::cs::Table t;

    const double* data() const { return static_cast<const double*>(values.data()); }
    std::span<const double> span() const { return {data(), t.size()}; }
};

// TypeError "<kernel>: <argname> must be a pandas DataFrame, got <type>" for anything else.
void require_frame(const Globals& g, py::handle df, const char* kernel, const char* argname);

// The values of a DataFrame of numbers (TypeError naming the kernel otherwise).
TableArg table_arg(const Globals& g, py::handle df, const char* kernel, const char* argname = "df");

// What a table kernel's binding leaves to its module.
struct TableHooks {
    // Keywords form: the road for any call the native kernel does not take (other
    // keywords, other values, tables of other dtypes).
    std::function<py::object(py::object df, py::kwargs kwargs)> other_road;
    // The error for a row the kernel refuses (it raises).
    std::function<void(const TableArg& in, std::size_t row, const compiled::Options& options)>
        refused;
};

void def_table_kernel(py::module_& m, const Globals& g, const compiled::Kernel& k,
                      TableHooks hooks = {});

// ---------------------------------------------------------------------------------------
// Options

// Options read before the table is converted (their errors come first).
constexpr bool read_early(compiled::OptionKind kind) noexcept {
    using K = compiled::OptionKind;
    return kind == K::Bins || kind == K::BinOrder || kind == K::ThresholdPct || kind == K::AddConst;
}

bool read_option(const compiled::Option& o, py::handle value, const compiled::Kernel& k,
                 compiled::Options& out);
void check_option(const compiled::Option& o, py::handle value);
py::object default_of(const compiled::Option& o);

}  // namespace tavrik::bind
