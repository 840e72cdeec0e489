// Table kernels made from their entries, and their options (common/kernel_binding.h).
#include "common/kernel_binding.h"

#include "common/industry.h"
#include "common/ndarray.h"
#include "common/numeric.h"
#include "common/pyerr.h"
#include "common/pyint.h"
#include "common/pyobj.h"
#include "common/rank_method.h"

#include <stdexcept>
#include <utility>

namespace tavrik::bind {

namespace cp = tavrik::compiled;
namespace cs = tavrik::core::cs;

using cp::DType;

// ---------------------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------------------

namespace {

// float64 values of a 2-d array in a layout the kernels read.
std::pair<py::array, cs::Layout> as_table_array(const Globals& g, py::object arr) {
    // asarray returns the input itself when it is already a float64 array, so the result may share
    // memory with the caller's data and has to be treated as read-only.
    py::object np = g["np"];
    py::array a = np.attr("asarray")(arr, py::arg("dtype") = np.attr("float64"));
    if (a.ndim() != 2) throw py::value_error("expected a 2-dimensional table");
    const int flags = a.flags();
    if (flags & aligned) {
        // An array with a single row or column can carry both contiguity flags; column order is
        // tested first, so such a table is reported as col_major. A strided view carries neither
        // flag and falls through to the copy below.
        if (flags & py::array::f_style) return {a, cs::Layout::col_major};
        if (flags & py::array::c_style) return {a, cs::Layout::row_major};
    }
    return {np.attr("array")(a, py::arg("order") = "F"), cs::Layout::col_major};  // an aligned copy
}

// TypeError unless every column holds numbers (numpy's bool, integer and float dtypes,
// pandas' numeric extension dtypes, objects that all are real numbers), as pandas' own
// reductions refuse datetimes and texts.
void require_numeric_frame(const Globals& g, py::handle df, const char* kernel) {
    py::object types = g["pd"].attr("api").attr("types");
    py::list dtypes = df.attr("dtypes").attr("tolist")();
    // Columns are walked by position rather than by label, so repeated column names cannot make
    // one column stand in for another.
    for (std::size_t j = 0; j < dtypes.size(); ++j) {
        py::object dt = dtypes[j];
        if (py::isinstance<py::dtype>(dt)) {
            py::array column;
            // An object dtype says nothing about what the column holds, so its values are fetched
            // for the check. For other numpy dtypes `column` stays an empty array and the dtype
            // alone decides.
            if (py::reinterpret_borrow<py::dtype>(dt).kind() == 'O') {
                column =
                    df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                   py::int_(j))]
                        .attr("to_numpy")();
            }
            tavrik::require_numeric_dtype(py::reinterpret_borrow<py::dtype>(dt), column, kernel);
        } else if (!py::bool_(types.attr("is_numeric_dtype")(dt))) {
            throw py::type_error(std::string(kernel) + ": numeric values expected, got dtype " +
                                 py::str(dt).cast<std::string>());
        }
    }
}

// True when every column holds numbers of a plain numpy dtype (bool, int, float).
bool plain_numeric_frame(const Globals& g, py::handle df) {
    py::object np = g["np"];
    for (py::handle dt : df.attr("dtypes")) {
        // An extension dtype such as pandas' nullable Int64 is not a numpy dtype instance and ends
        // the test here, even though require_numeric_frame would accept it.
        if (!py::isinstance(dt, np.attr("dtype"))) return false;
        const std::string kind = py::str(dt.attr("kind")).cast<std::string>();
        if (kind != "b" && kind != "i" && kind != "u" && kind != "f") return false;
    }
    return true;
}

// A new, writable array of the table's shape and memory order.
template <class T>
py::array_t<T> new_table(const cs::Table& t) {
    const auto rows = static_cast<py::ssize_t>(t.rows);
    const auto cols = static_cast<py::ssize_t>(t.cols);
    const auto item = static_cast<py::ssize_t>(sizeof(T));
    // Strides are in bytes. For 3 rows and 2 columns of 8-byte items, col_major gives {8, 24} and
    // row_major gives {16, 8}. Sharing the input's order lets a kernel use the same flat position
    // for input and output.
    std::vector<py::ssize_t> strides = t.layout == cs::Layout::col_major
                                           ? std::vector<py::ssize_t>{item, item * rows}
                                           : std::vector<py::ssize_t>{item * cols, item};
    return py::array_t<T>({rows, cols}, strides);
}

// Wraps the result in a DataFrame carrying the input's index and columns. With copy=False the
// frame is built on `values` itself, so that array must not be written or reused afterwards.
py::object frame_like(const Globals& g, const TableArg& like, py::array values) {
    return g["pd"].attr("DataFrame")(values, py::arg("index") = like.frame.attr("index"),
                                     py::arg("columns") = like.frame.attr("columns"),
                                     py::arg("copy") = false);
}

// A plain real number (not a string, not a container) as a double.
double real_arg(py::handle v, const char* kernel, const char* argname) {
    // Strings fail PyNumber_Check, which stops float() from parsing a text like "3". Complex
    // values pass that check and therefore need their own test.
    if (!PyNumber_Check(v.ptr()) || PyComplex_Check(v.ptr())) {
        throw py::type_error(std::string(kernel) + ": " + argname + " must be a real number, got " +
                             type_name(v));
    }
    return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
}

// Compares with Python's ==, so a value of another type is simply unequal to the options unless
// its own comparison raises.
bool equals_any(py::handle v, std::initializer_list<const char*> options) {
    for (const char* o : options) {
        if (v.equal(py::str(o))) return true;
    }
    return false;
}

}  // namespace

// Raises TypeError unless `df` is a DataFrame or a subclass of it. Callers run this first because
// the dtype checks read frame attributes directly.
void require_frame(const Globals& g, py::handle df, const char* kernel, const char* argname) {
    if (!py::isinstance(df, g["pd"].attr("DataFrame"))) {
        throw py::type_error(std::string(kernel) + ": " + argname +
                             " must be a pandas DataFrame, got " + type_name(df));
    }
}

// Turns a frame into the float64 buffer and shape the kernels read. The frame type is checked
// first, then the column dtypes, and only then are values converted, so a text or datetime column
// is refused instead of being coerced. The result keeps the frame for its labels and the array
// that owns or references the buffer.
TableArg table_arg(const Globals& g, py::handle df, const char* kernel, const char* argname) {
    require_frame(g, df, kernel, argname);
    require_numeric_frame(g, df, kernel);
    py::object np = g["np"];
    // Missing values of extension dtypes become NaN; numpy dtypes convert as they are.
    bool plain = true;
    for (py::handle dt : df.attr("dtypes")) {
        if (!py::isinstance(dt, np.attr("dtype"))) {
            plain = false;
            break;
        }
    }
    py::object values = plain ? df.attr("to_numpy")(py::arg("dtype") = np.attr("float64"))
                              : df.attr("to_numpy")(py::arg("dtype") = np.attr("float64"),
                                                    py::arg("na_value") = np.attr("nan"));
    // The layout must travel with the array: the kernels see a raw buffer and would read the table
    // transposed under the wrong one.
    auto [arr, layout] = as_table_array(g, values);
    TableArg res{py::reinterpret_borrow<py::object>(df), arr, {}};
    res.t = cs::Table{static_cast<std::size_t>(arr.shape(0)),
                      static_cast<std::size_t>(arr.shape(1)), layout};
    return res;
}

// ---------------------------------------------------------------------------------------
// Options

bool read_option(const cp::Option& o, py::handle value, const cp::Kernel& k, cp::Options& out) {
    using K = cp::OptionKind;
    // The pointer is used as a C string from here on, so the entry's name has to end in a NUL.
    const char* kernel = k.name.data();
    switch (o.kind) {
        // An unknown method gives false rather than an error, which lets call_keywords pass the
        // call to the other road.
        case K::RankMethod: return tavrik::rank_method_of(value, out.method);
        case K::RankOrder: {
            // Python's bool and numpy's bool_ are unrelated types, so both are tested. An integer
            // such as ascending=1 matches neither and gives false, leaving `out.ascending`
            // untouched.
            const bool is_bool = py::isinstance<py::bool_>(value) ||
                                 py::isinstance(value, py::module_::import("numpy").attr("bool_"));
            if (is_bool) out.ascending = truth(value);
            return is_bool;
        }
        case K::ScaleTarget: out.to = real_arg(value, kernel, "to"); return true;
        case K::Bins: {
            // more groups than any table could use are as good as the most that fit
            const Py_ssize_t bins = tavrik::index_saturated(value);
            // Zero and negative counts raise here, so the cast to an unsigned size below cannot
            // wrap around to a huge number.
            if (bins <= 0) {
                throw py::value_error("bins should be greater than 0, got " +
                                      py::str(value).cast<std::string>());
            }
            out.bins = static_cast<std::size_t>(bins);
            return true;
        }
        case K::BinOrder: out.ascending = truth(value); return true;
        case K::ThresholdPct: out.pct = truth(value); return true;
        case K::Threshold: {
            // Depends on `out.pct` having been read already, so ThresholdPct must come before
            // Threshold in reading order. With pct set, a threshold of 5 becomes 5 / 100.0 = 0.05;
            // without it, 5 stays 5.0.
            if (!out.pct) {
                out.threshold = real_arg(value, kernel, "threshold");
                return true;
            }
            // The division goes through Python's own operator before real_arg sees the value, so
            // an operand that cannot be divided raises Python's error rather than the kernel's
            // message.
            py::object q =
                steal_or_throw(PyNumber_TrueDivide(value.ptr(), py::float_(100.0).ptr()));
            out.threshold = real_arg(q, kernel, "threshold");
            return true;
        }
        case K::AddConst: out.add_const = truth(value); return true;
        case K::IndustrySource: return true;  // handed to the client with the table
    }
    return false;
}

// Raises on a value outside an option's accepted set and stores nothing. It is separate from
// read_option and differs from it: here `ascending` must be a Python bool, while read_option also
// takes numpy's bool_.
void check_option(const cp::Option& o, py::handle value) {
    using K = cp::OptionKind;
    switch (o.kind) {
        case K::RankMethod:
            if (!equals_any(value, {"average", "min", "max", "first", "dense"})) {
                raise_with(PyExc_ValueError, py::str("invalid method value({}), valid: {}")
                                                 .format(value, "first, min, max, average, dense"));
            }
            return;
        case K::RankOrder:
            if (!py::isinstance<py::bool_>(value)) {
                raise_with(
                    PyExc_ValueError,
                    py::str("invalid ascending value({}), should be True/False").format(value));
            }
            return;
        case K::ScaleTarget:
            // The comparison is Python's, so a text raises TypeError from the comparison itself,
            // before the message below is reached.
            if (py::reinterpret_borrow<py::object>(value) <= py::int_(0)) {
                raise_with(PyExc_ValueError, py::str("scale target should be greater than 0"));
            }
            return;
        case K::Bins:
            if (py::reinterpret_borrow<py::object>(value) <= py::int_(0)) {
                raise_with(PyExc_ValueError,
                           py::str("bins should be greater than 0, got {}").format(value));
            }
            return;
        case K::IndustrySource:
            plain_assert(equals_any(value, {"sws", "citics", "citics_2019", "jy"}));
            return;
        // These kinds have no restricted set of values to check here; read_option converts them.
        case K::BinOrder:
        case K::ThresholdPct:
        case K::Threshold:
        case K::AddConst: return;
    }
}

// Builds the Python default shown in a function's signature and used for keywords the caller
// leaves out. Booleans are stored as a number, where nonzero means True; a kind other than the
// three handled gives None.
py::object default_of(const cp::Option& o) {
    switch (o.fallback.kind) {
        case cp::Default::Bool: return py::bool_(o.fallback.number != 0);
        case cp::Default::Int: return py::int_(o.fallback.number);
        case cp::Default::Text: return py::str(std::string(o.fallback.text));
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------
// Table kernels

namespace {

// The values of the regressors, each read by position in the target's memory order.
std::vector<py::array> regressors(const Globals& g, const TableArg& y, py::handle X,
                                  const char* kernel) {
    py::object np = g["np"];
    std::vector<py::array> out;
    std::size_t j = 0;
    for (py::handle x : X) {
        // A DataFrame passes through the same dtype checks as the target. Anything else is left to
        // numpy's float64 conversion below.
        py::object values = py::isinstance(x, g["pd"].attr("DataFrame"))
                                ? table_arg(g, x, kernel, "X").values
                                : py::reinterpret_borrow<py::object>(x);
        // Every regressor is forced into the target's memory order, because call_table hands the
        // kernel flat spans: item i of a regressor must be the same row and column as item i of Y.
        // Labels play no part in the matching.
        py::array a =
            y.t.layout == cs::Layout::col_major
                ? np.attr("asfortranarray")(values, py::arg("dtype") = np.attr("float64"))
                : np.attr("ascontiguousarray")(values, py::arg("dtype") = np.attr("float64"));
        // Counted up before the shape check, so the error names the first regressor X1 rather than
        // X0.
        ++j;
        // The dimension count is tested first, since shape(1) does not exist for a 1-d array. An
        // exact shape match also guarantees that the span built later stays inside the buffer.
        if (a.ndim() != 2 || static_cast<std::size_t>(a.shape(0)) != y.t.rows ||
            static_cast<std::size_t>(a.shape(1)) != y.t.cols) {
            throw py::value_error(std::string(kernel) + ": X" + std::to_string(j) + " has shape " +
                                  py::str(a.attr("shape")).cast<std::string>() + ", Y has shape " +
                                  py::str(y.values.attr("shape")).cast<std::string>());
        }
        out.push_back(a);
    }
    return out;
}

// One call of a table kernel: `first` the first table, `more` the regressors, `given`
// each option's value in the entry's order.
py::object call_table(const Globals& g, const cp::Kernel& k, const TableHooks& hooks,
                      py::handle first, py::handle more, const std::vector<py::object>& given) {
    const char* name = k.name.data();
    cp::Options options;
    // Options are read in two passes around the table conversion, which decides whether a bad
    // option or a bad table is reported first. `given` must hold one value per option, in the
    // entry's order.
    for (std::size_t i = 0; i < k.options.size(); ++i) {
        if (read_early(k.options[i].kind)) read_option(k.options[i], given[i], k, options);
    }
    // With neither a regressor nor a constant there is nothing to regress on. The test needs
    // `add_const` already read, so that option has to belong to the early pass.
    if (k.table.form == cp::TableForm::Regressors && py::len(more) == 0 && !options.add_const) {
        throw py::value_error(std::string(name) +
                              ": at least one X is required when add_const is false");
    }
    TableArg in = table_arg(g, first, name, k.params[0].name.data());
    py::object source = py::none();
    for (std::size_t i = 0; i < k.options.size(); ++i) {
        if (!read_early(k.options[i].kind)) read_option(k.options[i], given[i], k, options);
        if (k.options[i].kind == cp::OptionKind::IndustrySource) source = given[i];
    }
    tavrik::IndustryGroups groups;
    // Kernels without an industry option skip the lookup and run with the default-constructed
    // groups.
    if (k.option(cp::OptionKind::IndustrySource) != nullptr) {
        // one client request, as of the table's last date (common/industry.h)
        groups = tavrik::industry_groups(g, in.frame, source, name);
    }
    std::vector<py::array> xs;
    std::vector<std::span<const double>> others;
    if (k.table.form == cp::TableForm::Regressors) {
        xs = regressors(g, in, more, name);
        // The spans do not own their memory; `xs` keeps the arrays alive and must outlast the
        // kernel run.
        for (const py::array& a : xs) {
            others.emplace_back(static_cast<const double*>(a.data()), in.t.size());
        }
    }
    const bool integers = k.table.out == DType::Int64;
    py::array out =
        integers ? py::array(new_table<std::int64_t>(in.t)) : py::array(new_table<double>(in.t));
    cp::TableCall call{in.span(), in.t, others, groups.group, groups.count, options};
    // Just one of the two output spans is set, matching the item type `out` was allocated with;
    // the kernel entry has to write through that same one.
    if (integers) {
        call.out_int = {static_cast<std::int64_t*>(out.mutable_data()), in.t.size()};
    } else {
        call.out = {static_cast<double*>(out.mutable_data()), in.t.size()};
    }
    std::size_t bad = cs::no_row;
    {
        // Other Python threads may run during the kernel, so `run` must not touch Python objects.
        // The lock is taken back at the end of this block, before any error is raised or the frame
        // is built.
        py::gil_scoped_release nogil;  // raw buffers only
        bad = k.table.run(call);
    }
    if (bad != cs::no_row) {
        // The hook is expected to throw an error describing the refused row. If it is absent or
        // returns normally, the logic_error below keeps a partly written result from reaching the
        // caller.
        if (hooks.refused) hooks.refused(in, bad, options);
        throw std::logic_error(std::string(name) + " refused a row without an error");
    }
    return frame_like(g, in, out);
}

// (df, **kwargs): the native kernel for its own options over plain numeric tables, the
// other road for anything else.
py::object call_keywords(const Globals& g, const cp::Kernel& k, const TableHooks& hooks,
                         py::object df, py::kwargs kwargs) {
    std::vector<py::object> given;
    // Starts from the defaults, one slot per option, so keywords can overwrite them in any order
    // while `given` stays in the entry's order.
    for (const cp::Option& o : k.options) given.push_back(default_of(o));
    for (auto [key, value] : kwargs) {
        const std::string name = py::str(key).cast<std::string>();
        bool known = false;
        for (std::size_t i = 0; i < k.options.size(); ++i) {
            if (k.options[i].name == name) {
                given[i] = py::reinterpret_borrow<py::object>(value);
                known = true;
            }
        }
        // An unrecognised keyword diverts the whole call, with the caller's original kwargs,
        // before the frame is even checked.
        if (!known) return hooks.other_road(df, kwargs);
    }
    require_frame(g, df, k.name.data(), k.params[0].name.data());
    if (!plain_numeric_frame(g, df)) return hooks.other_road(df, kwargs);
    // A trial reading whose result is thrown away. call_table ignores read_option's return value,
    // so a value the kernel does not take must be noticed here; for example ascending=1 goes down
    // the other road. Values that make read_option throw still raise directly.
    cp::Options probe;
    for (std::size_t i = 0; i < k.options.size(); ++i) {
        if (!read_option(k.options[i], given[i], k, probe)) return hooks.other_road(df, kwargs);
    }
    return call_table(g, k, hooks, df, py::tuple(), given);
}

}  // namespace

// Registers one kernel entry as a Python function in the module. The lambdas copy `g` and `hooks`
// but hold `k` by reference, so the entry must live as long as the function can be called.
void def_table_kernel(py::module_& m, const Globals& g, const cp::Kernel& k, TableHooks hooks) {
    const std::string doc = k.doc.text();
    const char* first = k.params[0].name.data();
    auto opt = [&](std::size_t i) {
        return py::arg(k.options[i].name.data()) = default_of(k.options[i]);
    };
    switch (k.table.form) {
        case cp::TableForm::Keywords:
            m.def(
                k.name.data(),
                [g, &k, hooks](py::object df, py::kwargs kwargs) {
                    return call_keywords(g, k, hooks, df, kwargs);
                },
                py::arg(first), doc.c_str());
            return;
        case cp::TableForm::Regressors:
            m.def(
                k.name.data(),
                [g, &k, hooks](py::object Y, py::args X, py::object option) {
                    return call_table(g, k, hooks, Y, X, {option});
                },
                py::arg(first), opt(0), doc.c_str());
            return;
        case cp::TableForm::Table: break;
    }
    // pybind11 takes the signature from the lambda's C++ parameters, so each option count needs
    // its own lambda.
    switch (k.options.size()) {
        case 0:
            m.def(
                k.name.data(),
                [g, &k, hooks](py::object df) {
                    return call_table(g, k, hooks, df, py::tuple(), {});
                },
                py::arg(first), doc.c_str());
            return;
        case 1:
            m.def(
                k.name.data(),
                [g, &k, hooks](py::object df, py::object a) {
                    return call_table(g, k, hooks, df, py::tuple(), {a});
                },
                py::arg(first), opt(0), doc.c_str());
            return;
        case 2:
            m.def(
                k.name.data(),
                [g, &k, hooks](py::object df, py::object a, py::object b) {
                    return call_table(g, k, hooks, df, py::tuple(), {a, b});
                },
                py::arg(first), opt(0), opt(1), doc.c_str());
            return;
        // A table entry with three or more options fails at registration rather than at its first
        // call; supporting one means adding a case above.
        default: throw std::logic_error("table kernel options not bound: " + std::string(k.name));
    }
}

}  // namespace tavrik::bind
