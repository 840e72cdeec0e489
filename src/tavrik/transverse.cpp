// tavrik.transverse: cross-sectional operators over date-by-instrument tables.
//
// Node classes (TransverseFactor, UnaryTransverseFactor, CombinedTransverseFactor) are
// ordinary Python classes made from C++ (common/pyclass.h); a cross-sectional node is a
// terminal node whose `execute` receives whole tables.  The ten operators check their
// options and build nodes around the table kernels; each kernel and its operator are
// documented from one entry of the documentation table.
//
// The table kernels (rank, scale, demean, zscore, quantile, top, bottom,
// industry_neutralize, fillna, regression) convert a DataFrame to a float64 buffer while
// holding the GIL, run the pure kernels of src/core/transverse.h without it, and wrap the
// result in a new DataFrame with the input's index and columns.  The input table is never
// written.  `rank` hands keywords other than method/ascending, and non-numeric tables,
// to pandas' own DataFrame.rank.
//
// Deliberate choices:
//   - scale, demean and zscore leave infinities out of their row statistics inside the
//     kernel; no process-wide pandas option is touched.
//   - quantile gives a NaN row for a date with fewer than two values (warm-up rows, a
//     one-instrument run) instead of failing the whole evaluation; repeated edges on a
//     date with more values are still refused, naming the date.
//   - The industry answer is matched to the columns by instrument id (its `order_book_id`
//     column, or its index), never by position.  A column without an industry is NaN
//     after industry_neutralize and unfilled by fillna; fillna leaves NaN where the
//     industry has no value on that date.
//
// `np`, `pd` and `korvane` are looked up in this module's namespace at each call (korvane
// is imported on first use when the namespace has none), so they can be replaced while the
// module is loaded.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/docstring.h"
#include "common/industry.h"
#include "common/ndarray.h"
#include "common/numeric.h"
#include "common/pyclass.h"
#include "common/pyint.h"
#include "common/pyerr.h"
#include "common/pyobj.h"
#include "common/rank_method.h"
#include "core/transverse.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace cs = tavrik::core::cs;

using tavrik::ClassBuilder;
using tavrik::Globals;
using tavrik::not_implemented;
using tavrik::one_item_list;
using tavrik::truth;
using tavrik::type_name;
using tavrik::bind::out_span;

namespace {

// A table's float64 values, borrowed from the DataFrame when they already are
// one contiguous block, with the shape and memory order the kernels need.
struct TableArg {
    py::object frame;
    py::array values;
    cs::Table t;

    const double* data() const { return static_cast<const double*>(values.data()); }
    std::span<const double> span() const { return {data(), t.size()}; }
};

// float64 values of a 2-d array in a layout the kernels read.
std::pair<py::array, cs::Layout> as_table_array(const Globals& g, py::object arr) {
    py::object np = g["np"];
    py::array a = np.attr("asarray")(arr, py::arg("dtype") = np.attr("float64"));
    if (a.ndim() != 2) throw py::value_error("expected a 2-dimensional table");
    const int flags = a.flags();
    if (flags & tavrik::bind::aligned) {
        if (flags & py::array::f_style) return {a, cs::Layout::col_major};
        if (flags & py::array::c_style) return {a, cs::Layout::row_major};
    }
    return {np.attr("array")(a, py::arg("order") = "F"), cs::Layout::col_major};  // an aligned copy
}

// TypeError unless every column holds numbers (numpy's bool, integer and float dtypes,
// pandas' numeric extension dtypes, objects that all are real numbers), as pandas' own
// reductions refuse datetimes and texts.
void require_numeric_frame(const Globals& g, py::handle df, const char* kernel) {
    py::object np = g["np"];
    py::object types = g["pd"].attr("api").attr("types");
    py::list dtypes = df.attr("dtypes").attr("tolist")();
    for (std::size_t j = 0; j < dtypes.size(); ++j) {
        py::object dt = dtypes[j];
        if (py::isinstance<py::dtype>(dt)) {
            py::array column;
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

TableArg table_arg(const Globals& g, py::handle df, const char* kernel,
                   const char* argname = "df") {
    py::object pd = g["pd"];
    if (!py::isinstance(df, pd.attr("DataFrame"))) {
        throw py::type_error(std::string(kernel) + ": " + argname +
                             " must be a pandas DataFrame, got " + type_name(df));
    }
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
    auto [arr, layout] = as_table_array(g, values);
    TableArg res{py::reinterpret_borrow<py::object>(df), arr, {}};
    res.t = cs::Table{static_cast<std::size_t>(arr.shape(0)),
                      static_cast<std::size_t>(arr.shape(1)), layout};
    return res;
}

// A new, writable array of the table's shape and memory order.
template <class T>
py::array_t<T> new_table(const cs::Table& t) {
    const auto rows = static_cast<py::ssize_t>(t.rows);
    const auto cols = static_cast<py::ssize_t>(t.cols);
    const auto item = static_cast<py::ssize_t>(sizeof(T));
    std::vector<py::ssize_t> strides = t.layout == cs::Layout::col_major
                                           ? std::vector<py::ssize_t>{item, item * rows}
                                           : std::vector<py::ssize_t>{item * cols, item};
    return py::array_t<T>({rows, cols}, strides);
}

py::object frame_like(const Globals& g, const TableArg& like, py::array values) {
    return g["pd"].attr("DataFrame")(values, py::arg("index") = like.frame.attr("index"),
                                     py::arg("columns") = like.frame.attr("columns"),
                                     py::arg("copy") = false);
}

// A plain real number (not a string, not a container) as a double.
double real_arg(py::handle v, const char* kernel, const char* argname) {
    if (!PyNumber_Check(v.ptr()) || PyComplex_Check(v.ptr())) {
        throw py::type_error(std::string(kernel) + ": " + argname + " must be a real number, got " +
                             type_name(v));
    }
    return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
}

// ---- rank ------------------------------------------------------------------

// True when every column holds numbers of a plain numpy dtype (bool, int, float).
bool numeric_frame(const Globals& g, py::handle df) {
    py::object np = g["np"];
    for (py::handle dt : df.attr("dtypes")) {
        if (!py::isinstance(dt, np.attr("dtype"))) return false;
        const std::string kind = py::str(dt.attr("kind")).cast<std::string>();
        if (kind != "b" && kind != "i" && kind != "u" && kind != "f") return false;
    }
    return true;
}

py::object rank_kernel(const Globals& g, py::object df, py::kwargs kwargs) {
    for (const char* dup : {"axis", "pct"}) {
        if (kwargs.contains(dup)) {
            throw py::type_error(std::string("rank() got multiple values for keyword argument '") +
                                 dup + "'");
        }
    }
    py::object pd = g["pd"];
    if (!py::isinstance(df, pd.attr("DataFrame"))) {
        throw py::type_error("rank: df must be a pandas DataFrame, got " + type_name(df));
    }
    // The native ranking covers method and ascending over numeric tables; any
    // other keyword or value is pandas' own to interpret.
    cs::RankMethod method = cs::RankMethod::average;
    bool ascending = true;
    bool native = numeric_frame(g, df);
    for (auto [key, value] : kwargs) {
        const std::string k = py::str(key).cast<std::string>();
        if (k == "method") {
            native = native && tavrik::rank_method_of(value, method);
        } else if (k == "ascending") {
            const bool is_bool =
                py::isinstance<py::bool_>(value) || py::isinstance(value, g["np"].attr("bool_"));
            native = native && is_bool;
            if (is_bool) ascending = truth(value);
        } else {
            native = false;
        }
    }
    if (!native) {
        return df.attr("rank")(**kwargs, py::arg("axis") = 1, py::arg("pct") = true);
    }
    TableArg in = table_arg(g, df, "rank");
    auto out = new_table<double>(in.t);
    auto dst = out_span(out);
    {
        py::gil_scoped_release nogil;  // raw buffers only below
        cs::rank(in.span(), in.t, method, ascending, true, dst);
    }
    return frame_like(g, in, out);
}

// ---- scale, demean, zscore -------------------------------------------------

py::object scale_kernel(const Globals& g, py::object df, py::object to) {
    TableArg in = table_arg(g, df, "scale");
    const double factor = real_arg(to, "scale", "to");
    auto out = new_table<double>(in.t);
    auto dst = out_span(out);
    {
        py::gil_scoped_release nogil;
        cs::scale(in.span(), in.t, factor, dst);
    }
    return frame_like(g, in, out);
}

template <void (*Kernel)(std::span<const double>, cs::Table, std::span<double>)>
py::object unary_kernel(const Globals& g, py::object df, const char* name) {
    TableArg in = table_arg(g, df, name);
    auto out = new_table<double>(in.t);
    auto dst = out_span(out);
    {
        py::gil_scoped_release nogil;
        Kernel(in.span(), in.t, dst);
    }
    return frame_like(g, in, out);
}

// ---- quantile, top, bottom -------------------------------------------------

py::object quantile_kernel(const Globals& g, py::object df, py::object bins_obj,
                           py::object ascending_obj) {
    // more groups than any table could use are as good as the most that fit
    const Py_ssize_t bins = tavrik::index_saturated(bins_obj);
    if (bins <= 0) {
        throw py::value_error("bins should be greater than 0, got " +
                              py::str(bins_obj).cast<std::string>());
    }
    const bool ascending = truth(ascending_obj);
    TableArg in = table_arg(g, df, "quantile");
    auto out = new_table<double>(in.t);
    auto dst = out_span(out);
    std::size_t bad = cs::no_row;
    {
        py::gil_scoped_release nogil;
        bad = cs::quantile(in.span(), in.t, static_cast<std::size_t>(bins), ascending, dst);
    }
    if (bad != cs::no_row) {
        std::vector<double> row;
        for (std::size_t c = 0; c < in.t.cols; ++c) {
            const double v = in.data()[in.t.at(bad, c)];
            if (v == v) row.push_back(v);
        }
        std::sort(row.begin(), row.end());
        const auto nbins = static_cast<std::size_t>(bins);
        std::string listed;
        if (nbins <= 100) {
            listed = py::str(py::cast(cs::quantile_edges(row, nbins))).cast<std::string>();
        } else {  // the first and last few of very many edges
            auto text = [&](std::size_t i) {
                return py::repr(py::float_(cs::quantile_edge(row, nbins, i))).cast<std::string>();
            };
            listed = "[" + text(0) + ", " + text(1) + ", " + text(2) + ", ..., " + text(nbins - 2) +
                     ", " + text(nbins - 1) + ", " + text(nbins) + "]";
        }
        throw py::value_error("quantile: bin edges must be unique, but on " +
                              py::str(in.frame.attr("index")[py::int_(bad)]).cast<std::string>() +
                              " they are " + listed);
    }
    return frame_like(g, in, out);
}

template <void (*Kernel)(std::span<const double>, cs::Table, double, bool, std::span<std::int64_t>)>
py::object cut_kernel(const Globals& g, py::object df, py::object threshold, py::object pct_obj,
                      const char* name) {
    const bool pct = truth(pct_obj);
    TableArg in = table_arg(g, df, name);
    double thr = 0.0;
    if (pct) {
        py::object q = py::reinterpret_steal<py::object>(
            PyNumber_TrueDivide(threshold.ptr(), py::float_(100.0).ptr()));
        if (!q) throw py::error_already_set();
        thr = real_arg(q, name, "threshold");
    } else {
        thr = real_arg(threshold, name, "threshold");
    }
    auto out = new_table<std::int64_t>(in.t);
    auto dst = out_span(out);
    {
        py::gil_scoped_release nogil;
        Kernel(in.span(), in.t, thr, pct, dst);
    }
    return frame_like(g, in, out);
}

// ---- industry kernels ------------------------------------------------------

template <void (*Kernel)(std::span<const double>, cs::Table, std::span<const std::int32_t>,
                         std::size_t, std::span<double>)>
py::object industry_kernel(const Globals& g, py::object df, py::object source, const char* name) {
    TableArg in = table_arg(g, df, name);
    // one client request, as of the table's last date (common/industry.h)
    const tavrik::IndustryGroups groups = tavrik::industry_groups(g, in.frame, source, name);
    auto out = new_table<double>(in.t);
    auto dst = out_span(out);
    {
        py::gil_scoped_release nogil;
        Kernel(in.span(), in.t, groups.group, groups.count, dst);
    }
    return frame_like(g, in, out);
}

// ---- regression ------------------------------------------------------------

py::object regression_kernel(const Globals& g, py::object Y, py::args X, py::object add_const_obj) {
    const bool add_const = truth(add_const_obj);
    if (X.empty() && !add_const) {
        throw py::value_error("regression: at least one X is required when add_const is false");
    }
    TableArg y = table_arg(g, Y, "regression", "Y");
    py::object np = g["np"];
    std::vector<py::array> keep;
    std::vector<std::span<const double>> xs;
    for (std::size_t j = 0; j < X.size(); ++j) {
        py::object x = X[j];
        py::object values = py::isinstance(x, g["pd"].attr("DataFrame"))
                                ? table_arg(g, x, "regression", "X").values
                                : py::object(x);
        // Regressors are read by position, in the target's memory order.
        py::array a =
            y.t.layout == cs::Layout::col_major
                ? np.attr("asfortranarray")(values, py::arg("dtype") = np.attr("float64"))
                : np.attr("ascontiguousarray")(values, py::arg("dtype") = np.attr("float64"));
        if (a.ndim() != 2 || static_cast<std::size_t>(a.shape(0)) != y.t.rows ||
            static_cast<std::size_t>(a.shape(1)) != y.t.cols) {
            throw py::value_error("regression: X" + std::to_string(j + 1) + " has shape " +
                                  py::str(a.attr("shape")).cast<std::string>() + ", Y has shape " +
                                  py::str(y.values.attr("shape")).cast<std::string>());
        }
        keep.push_back(a);
        xs.emplace_back(static_cast<const double*>(a.data()), y.t.size());
    }
    auto out = new_table<double>(y.t);
    auto dst = out_span(out);
    {
        py::gil_scoped_release nogil;
        cs::regression(y.span(), xs, y.t, add_const, dst);
    }
    return frame_like(g, y, out);
}

// ---- node classes ----------------------------------------------------------

void define_transverse_factor(py::module_& m, const Globals& g) {
    ClassBuilder(m, "TransverseFactor", {g["AbstractFactor"]}, "截面因子的基础抽象类\n")
        .identity_hash()
        .method("execute", [](py::object, py::args) -> py::object { not_implemented(); })
        .property("sub_factors", [](py::object) -> py::object { not_implemented(); })
        .terminal()
        .finish();
}

void define_unary_transverse_factor(py::module_& m, const Globals& g) {
    ClassBuilder(
        m, "UnaryTransverseFactor", {g["TransverseFactor"]},
        "一元截面因子类\n\n"
        ":param func: 截面函数, 以 func(df, *args, **kwargs) 的形式调用, df 为 pandas.DataFrame,"
        " 行为日期, 列为股票, 返回同样形状的 pandas.DataFrame\n"
        ":param factor: tavrik.interface.AbstractFactor\n"
        ":param args: func 的其他位置参数\n"
        ":param kwargs: func 的关键字参数\n\n"
        ":example:\n\n"
        ">>> def cummin(df, **kwargs):\n"
        "...     return df.cummin(axis=1, **kwargs)\n"
        ">>> UnaryTransverseFactor(cummin, Factor('close'))\n"
        "Transverse(cummin, Factor('close'))\n")
        .init(
            [](py::object self, py::object func, py::object factor, py::args args,
               py::kwargs kwargs) {
                self.attr("_func") = func;
                self.attr("_factor") = factor;
                self.attr("_args") = args;
                self.attr("_kwargs") = kwargs;
            },
            py::arg("func"), py::arg("factor"))
        .method("__repr__",
                [](py::object self) {
                    return py::str("Transverse({}, {!r})")
                        .format(self.attr("_func").attr("__name__"), self.attr("_factor"));
                })
        .method("execute",
                [](py::object self, py::args factors) {
                    py::tuple args = factors + py::tuple(self.attr("_args"));
                    py::dict kwargs(self.attr("_kwargs"));  // a new dict at each call
                    return self.attr("_func")(*args, **kwargs);
                })
        .property("sub_factors",
                  [](py::object self) { return one_item_list(self.attr("_factor")); })
        .property("shift", [](py::object self) { return self.attr("_factor").attr("shift"); })
        .finish();
}

void define_combined_transverse_factor(py::module_& m, const Globals& g) {
    ClassBuilder(
        m, "CombinedTransverseFactor", {g["TransverseFactor"]},
        "将多个因子组合成一个新的截面因子\n\n"
        ":param func: 截面函数, 以 func(df1, df2, ...) 的形式调用, 每个因子一张 pandas.DataFrame,"
        " 返回同样形状的 pandas.DataFrame\n"
        ":param factors: 一个或多个 tavrik.interface.AbstractFactor\n\n"
        ":example:\n\n"
        ">>> def add(*dfs):\n"
        "...     return sum(dfs)\n"
        ">>> CombinedTransverseFactor(add, Factor('close'), Factor('open'))\n")
        .init(
            [](py::object self, py::object func, py::args factors) {
                self.attr("_func") = func;
                self.attr("_factors") = factors;
                py::list shifts;
                for (py::handle f : factors) shifts.append(f.attr("shift"));
                // max() of no operand raises ValueError, and no node is built.
                self.attr("_shift") = tavrik::builtin("max")(shifts);
            },
            py::arg("func"))
        .property("shift", [](py::object self) { return self.attr("_shift"); })
        .property("sub_factors", [](py::object self) { return self.attr("_factors"); })
        .method("execute", [](py::object self, py::args args) { return self.attr("_func")(*args); })
        .method("__repr__",
                [](py::object self) {
                    py::object factors = tavrik::builtin("tuple")(self.attr("_factors"));
                    return py::str("Transverse({}, {})").format(self.attr("_func"), factors);
                })
        .finish();
}

// ---- operators -------------------------------------------------------------

bool equals_any(py::handle v, std::initializer_list<const char*> options) {
    for (const char* o : options) {
        if (v.equal(py::str(o))) return true;
    }
    return false;
}

py::object unary_node(const Globals& g, const char* kernel, py::handle factor, py::args args = {},
                      py::kwargs kwargs = {}) {
    py::tuple call(2 + args.size());
    call[0] = g[kernel];
    call[1] = factor;
    for (std::size_t i = 0; i < args.size(); ++i) call[2 + i] = args[i];
    return g["UnaryTransverseFactor"](*call, **kwargs);
}

// A unary node over `kernel` whose options are stored as keywords.
py::object keyword_node(const Globals& g, const char* kernel, py::handle factor,
                        std::initializer_list<std::pair<const char*, py::handle>> options) {
    py::kwargs kw;
    for (const auto& [name, value] : options) kw[name] = value;
    return unary_node(g, kernel, factor, {}, kw);
}

// The operators check their options when the node is built, so that a formula with a bad
// option fails where it is written rather than at evaluation.

void check_rank_options(py::handle method, py::handle ascending) {
    if (!equals_any(method, {"average", "min", "max", "first", "dense"})) {
        tavrik::raise_with(PyExc_ValueError,
                           py::str("invalid method value({}), valid: {}")
                               .format(method, "first, min, max, average, dense"));
    }
    if (!py::isinstance<py::bool_>(ascending)) {
        tavrik::raise_with(
            PyExc_ValueError,
            py::str("invalid ascending value({}), should be True/False").format(ascending));
    }
}

void check_scale_target(py::handle to) {
    if (py::reinterpret_borrow<py::object>(to) <= py::int_(0)) {
        tavrik::raise_with(PyExc_ValueError, py::str("scale target should be greater than 0"));
    }
}

void check_bins(py::handle bins) {
    if (py::reinterpret_borrow<py::object>(bins) <= py::int_(0)) {
        tavrik::raise_with(PyExc_ValueError,
                           py::str("bins should be greater than 0, got {}").format(bins));
    }
}

void check_source(py::handle source) {
    tavrik::plain_assert(equals_any(source, {"sws", "citics", "citics_2019", "jy"}));
}

py::object rank_op(const Globals& g, py::object factor, py::object method, py::object ascending) {
    check_rank_options(method, ascending);
    return keyword_node(g, "rank", factor, {{"method", method}, {"ascending", ascending}});
}

py::object scale_op(const Globals& g, py::object factor, py::object to) {
    check_scale_target(to);
    return keyword_node(g, "scale", factor, {{"to", to}});
}

py::object quantile_op(const Globals& g, py::object factor, py::object bins, py::object ascending) {
    check_bins(bins);
    return keyword_node(g, "quantile", factor, {{"bins", bins}, {"ascending", ascending}});
}

py::object industry_neutralize_op(const Globals& g, py::object factor, py::object source) {
    // The notice is part of the operator's interface: researchers' notebooks show it and
    // scripts match its text, so it is printed as it always was, misspelling and fixed
    // source name included, whatever `source` says.
    py::print(">>> industry nuetralize with source = citics 2019");
    check_source(source);
    return unary_node(g, "industry_neutralize", factor, py::make_tuple(source));
}

py::object fillna_op(const Globals& g, py::object factor, py::object source) {
    check_source(source);
    return unary_node(g, "fillna", factor, py::make_tuple(source));
}

// CombinedTransverseFactor(partial(regression, add_const=...), Y, X1, X2, ...)
py::object regression_residual_op(const Globals& g, py::object Y, py::args X,
                                  py::object add_const) {
    if (X.empty()) {
        tavrik::raise_with(PyExc_ValueError, py::str("CS_REGRESSION: at least one X required"));
    }
    py::kwargs kw;
    kw["add_const"] = add_const;
    py::object bound = g["partial"](g["regression"], **kw);
    py::tuple call(1 + 1 + X.size());
    call[0] = bound;
    call[1] = Y;
    for (std::size_t i = 0; i < X.size(); ++i) call[2 + i] = X[i];
    return g["CombinedTransverseFactor"](*call);
}

// ---- documentation -----------------------------------------------------------

// Each kernel and the operator built on it, documented side by side; a parameter both
// take is written once.
struct Documented {
    const char* kernel;
    tavrik::Docstring kernel_doc;
    const char* op;
    tavrik::Docstring op_doc;
};

constexpr const char* kDf = "df: pandas.DataFrame";
constexpr const char* kFactor = "factor: tavrik.interface.AbstractFactor";
constexpr const char* kFrame = "pandas.DataFrame";
constexpr const char* kUnaryNode = "tavrik.transverse.UnaryTransverseFactor";
constexpr const char* kTo = "to: float or int, 默认 1, 缩放系数";
constexpr const char* kBins = "bins: int, 默认 5, 分组数，10 表示分为 10 组，以此类推";
constexpr const char* kBinsAscending =
    "ascending: bool, 默认 True, 升序或降序；降序时组号依次为 bins, bins-1, ..., 1";
constexpr const char* kThreshold = "threshold: int or float, 默认 50(%), 截取阈值";
constexpr const char* kPct = "pct: bool, 默认 False, 是否按百分比截取";
constexpr const char* kKernelSource =
    "source: 'sws', 'citics', 'citics_2019' 或 'gildata', 默认 'citics_2019'。"
    "sws: 申万, citics: 中信, gildata: 聚源；其他取值参考 korvane.get_instrument_industry 的文档";

const Documented kDocumented[] = {
    {"rank",
     {"截面排序函数",
      {kDf,
       "kwargs: 可包含 method（'average', 'min', 'max', 'first', 'dense' 之一，含义同 RANK）"
       "和 ascending（布尔值，是否升序排序）"},
      kFrame},
     "RANK",
     {"截面排序",
      {kFactor,
       "method: str, 默认 'average', 可选值:\n"
       "    average: 相同值的一组取该组的平均排名\n"
       "    min: 相同值的一组取该组的最低排名\n"
       "    max: 相同值的一组取该组的最高排名\n"
       "    first: 相同值按其在数据中出现的顺序排名\n"
       "    dense: 同 min, 但组与组之间的排名总是只增加 1",
       "ascending: bool, 默认 True, 是否升序排序"},
      kUnaryNode}},
    {"scale",
     {"截面缩放函数", {kDf, kTo}, kFrame},
     "SCALE",
     {"截面缩放", {kFactor, kTo}, kUnaryNode}},
    {"demean", {"截面去均值函数", {kDf}, kFrame}, "DEMEAN", {"截面去均值", {kFactor}, kUnaryNode}},
    {"zscore",
     {"截面 z-score 函数", {kDf}, kFrame},
     "CS_ZSCORE",
     {"截面 z-score", {kFactor}, kUnaryNode}},
    {"quantile",
     {"截面分位数函数", {kDf, kBins, kBinsAscending}, kFrame},
     "QUANTILE",
     {"截面分位数", {kFactor, kBins, kBinsAscending}, kUnaryNode}},
    {"top",
     {"截面截取头部函数", {kDf, kThreshold, kPct}, kFrame},
     "TOP",
     {"截面截取头部: 截面排序后, 排名靠前的值设为 1, 其余设为 0",
      {kFactor, kThreshold, kPct},
      kUnaryNode,
      "\n\n另见 BOTTOM: 截取尾部 N(%)"}},
    {"bottom",
     {"截面截取尾部函数", {kDf, kThreshold, kPct}, kFrame},
     "BOTTOM",
     {"截面截取尾部: 截面排序后, 排名靠后的值设为 1, 其余设为 0",
      {kFactor, kThreshold, kPct},
      kUnaryNode,
      "\n\n另见 TOP: 截取头部 N(%)"}},
    {"industry_neutralize",
     {"截面行业中性化函数", {kDf, kKernelSource}, kFrame},
     "INDUSTRY_NEUTRALIZE",
     {"截面行业中性化",
      {kFactor,
       "source: 'sws', 'citics', 'citics_2019' 或 'jy', 默认 'citics_2019'。"
       "sws: 申万行业分类, citics: 中信行业分类, jy: 聚源行业分类"},
      kUnaryNode}},
    {"regression",
     {"截面回归拟合函数",
      {"Y: pandas.DataFrame, 拟合目标", "X: pandas.DataFrame, 回归变量 Xi",
       "add_const: bool, 默认 True, 是否添加常数项"},
      kFrame},
     "CS_REGRESSION_RESIDUAL",
     {"截面回归拟合",
      {"Y: tavrik.interface.AbstractFactor, 拟合目标",
       "X: tavrik.interface.AbstractFactor, 回归变量 Xi",
       "add_const: bool, 默认 True, 是否添加常数部分, 即问题为 X·θ = Y 还是 X·θ + 常数 = Y"},
      "tavrik.transverse.CombinedTransverseFactor",
      "\n\n"
      ":example:\n\n"
      ">>> from tavrik import Factor\n"
      ">>> Y = Factor('close')\n"
      ">>> X1 = Factor('open')\n"
      ">>> CS_REGRESSION_RESIDUAL(Y, X1)\n"}},
    {"fillna",
     {"截面用行业组均值填充 NaN 值", {kDf, kKernelSource}, kFrame},
     "CS_FILLNA",
     {"截面用行业组均值填充 NaN 值",
      {kFactor,
       "source: 'sws', 'citics', 'citics_2019' 或 'jy', 默认 'citics_2019'。"
       "sws: 申万行业分类, citics 与 citics_2019: 中信行业分类, jy: 聚源行业分类"},
      kUnaryNode}},
};

const Documented& documented(std::string_view kernel) {
    return tavrik::named(kDocumented, kernel, &Documented::kernel);
}

std::string kernel_doc(std::string_view kernel) { return documented(kernel).kernel_doc.text(); }
std::string operator_doc(std::string_view kernel) { return documented(kernel).op_doc.text(); }

}  // namespace

PYBIND11_MODULE(transverse, m) {
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
    m.attr("partial") = py::module_::import("functools").attr("partial");
    m.attr("AbstractFactor") = py::module_::import("tavrik.interface").attr("AbstractFactor");
    m.attr("__all__") =
        py::list(py::make_tuple("RANK", "SCALE", "DEMEAN", "CS_ZSCORE", "QUANTILE", "TOP", "BOTTOM",
                                "INDUSTRY_NEUTRALIZE", "CS_REGRESSION_RESIDUAL", "CS_FILLNA"));
    const Globals g(m);
    define_transverse_factor(m, g);
    define_unary_transverse_factor(m, g);

    m.def(
        "rank", [g](py::object df, py::kwargs kwargs) { return rank_kernel(g, df, kwargs); },
        py::arg("df"), kernel_doc("rank").c_str());
    m.def(
        "RANK",
        [g](py::object factor, py::object method, py::object ascending) {
            return rank_op(g, factor, method, ascending);
        },
        py::arg("factor"), py::arg("method") = "average", py::arg("ascending") = true,
        operator_doc("rank").c_str());

    m.def(
        "scale", [g](py::object df, py::object to) { return scale_kernel(g, df, to); },
        py::arg("df"), py::arg("to") = 1, kernel_doc("scale").c_str());
    m.def(
        "SCALE", [g](py::object factor, py::object to) { return scale_op(g, factor, to); },
        py::arg("factor"), py::arg("to") = 1, operator_doc("scale").c_str());

    m.def(
        "demean", [g](py::object df) { return unary_kernel<cs::demean>(g, df, "demean"); },
        py::arg("df"), kernel_doc("demean").c_str());
    m.def(
        "DEMEAN", [g](py::object factor) { return unary_node(g, "demean", factor); },
        py::arg("factor"), operator_doc("demean").c_str());

    m.def(
        "zscore", [g](py::object df) { return unary_kernel<cs::zscore>(g, df, "zscore"); },
        py::arg("df"), kernel_doc("zscore").c_str());
    m.def(
        "CS_ZSCORE", [g](py::object factor) { return unary_node(g, "zscore", factor); },
        py::arg("factor"), operator_doc("zscore").c_str());

    m.def(
        "quantile",
        [g](py::object df, py::object bins, py::object ascending) {
            return quantile_kernel(g, df, bins, ascending);
        },
        py::arg("df"), py::arg("bins") = 5, py::arg("ascending") = true,
        kernel_doc("quantile").c_str());
    m.def(
        "QUANTILE",
        [g](py::object factor, py::object bins, py::object ascending) {
            return quantile_op(g, factor, bins, ascending);
        },
        py::arg("factor"), py::arg("bins") = 5, py::arg("ascending") = true,
        operator_doc("quantile").c_str());

    m.def(
        "top",
        [g](py::object df, py::object threshold, py::object pct) {
            return cut_kernel<cs::top>(g, df, threshold, pct, "top");
        },
        py::arg("df"), py::arg("threshold") = 50, py::arg("pct") = false,
        kernel_doc("top").c_str());
    m.def(
        "bottom",
        [g](py::object df, py::object threshold, py::object pct) {
            return cut_kernel<cs::bottom>(g, df, threshold, pct, "bottom");
        },
        py::arg("df"), py::arg("threshold") = 50, py::arg("pct") = false,
        kernel_doc("bottom").c_str());
    m.def(
        "TOP",
        [g](py::object factor, py::object threshold, py::object pct) {
            return keyword_node(g, "top", factor, {{"threshold", threshold}, {"pct", pct}});
        },
        py::arg("factor"), py::arg("threshold") = 50, py::arg("pct") = false,
        operator_doc("top").c_str());
    m.def(
        "BOTTOM",
        [g](py::object factor, py::object threshold, py::object pct) {
            return keyword_node(g, "bottom", factor, {{"threshold", threshold}, {"pct", pct}});
        },
        py::arg("factor"), py::arg("threshold") = 50, py::arg("pct") = false,
        operator_doc("bottom").c_str());

    m.def(
        "industry_neutralize",
        [g](py::object df, py::object source) {
            return industry_kernel<cs::industry_neutralize>(g, df, source, "industry_neutralize");
        },
        py::arg("df"), py::arg("source") = "citics_2019",
        kernel_doc("industry_neutralize").c_str());
    m.def(
        "INDUSTRY_NEUTRALIZE",
        [g](py::object factor, py::object source) {
            return industry_neutralize_op(g, factor, source);
        },
        py::arg("factor"), py::arg("source") = "citics_2019",
        operator_doc("industry_neutralize").c_str());

    define_combined_transverse_factor(m, g);

    m.def(
        "regression",
        [g](py::object Y, py::args X, py::object add_const) {
            return regression_kernel(g, Y, X, add_const);
        },
        py::arg("Y"), py::arg("add_const") = true, kernel_doc("regression").c_str());
    m.def(
        "CS_REGRESSION_RESIDUAL",
        [g](py::object Y, py::args X, py::object add_const) {
            return regression_residual_op(g, Y, X, add_const);
        },
        py::arg("Y"), py::arg("add_const") = true, operator_doc("regression").c_str());

    m.def(
        "fillna",
        [g](py::object df, py::object source) {
            return industry_kernel<cs::fillna>(g, df, source, "fillna");
        },
        py::arg("df"), py::arg("source") = "citics_2019", kernel_doc("fillna").c_str());
    m.def(
        "CS_FILLNA",
        [g](py::object factor, py::object source) { return fillna_op(g, factor, source); },
        py::arg("factor"), py::arg("source") = "citics_2019", operator_doc("fillna").c_str());
}
