// tavrik.rolling: rolling-window statistics.
//
// Two node classes, RollingWindowFactor (one input; expr (kernel, (input, window)))
// and CombinedRollingWindowFactor (inputs aligned to a common shift; expr
// (kernel, (window, input 1, ..., input k)) with the window FIRST), and the
// operators that build them around this module's kernels.  Operators look the
// node class and the kernel up by name at each call, so both can be replaced.
//
// The numeric kernels (count, ts_rank, product, zscore, avedev, ts_argmax,
// ts_argmin, skew, kurt, covariance, correlation, regression) are thin bindings
// over src/core/rolling.h: arguments are converted and checked while holding the
// GIL, the core loop runs without it.  Each kernel and the operator built on it are
// defined from one entry of the kernel table below (names, parameter names and
// documentation), so the two cannot drift apart.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/docstring.h"
#include "common/ndarray.h"
#include "common/numeric.h"
#include "common/operands.h"
#include "common/pyclass.h"
#include "common/pyerr.h"
#include "common/pyint.h"
#include "common/pyobj.h"
#include "compiled/registry.h"
#include "core/rolling.h"
#include "core/rolling_events.h"

namespace py = pybind11;
namespace ts = tavrik::core::ts;
using tavrik::ClassBuilder;
using tavrik::Globals;
using tavrik::bind::as_contiguous;
using tavrik::bind::as_f64;
using tavrik::bind::f64array;
using tavrik::bind::out_span;
using tavrik::bind::span_of;

namespace {

// A one-dimensional numpy array with the contents of a series argument.
py::array series_array(py::handle obj, const char* kernel) {
    auto arr = py::array::ensure(obj);
    if (!arr) {
        throw py::error_already_set();
    }
    if (arr.ndim() != 1) {
        throw py::value_error(std::string(kernel) + ": a one-dimensional series expected, got " +
                              std::to_string(arr.ndim()) + " dimensions");
    }
    return arr;
}

// The element kind a kernel computes with (the registry's series rule).
using Kind = tavrik::compiled::SeriesKind;

Kind kind_of(const py::array& arr, const char* kernel) {
    if (arr.dtype().kind() == 'O') {
        tavrik::require_real_objects(arr, kernel);  // texts would be parsed as numbers
    }
    const Kind kind = tavrik::compiled::series_kind(arr.dtype().kind());
    if (kind == Kind::None) {
        throw py::type_error(std::string(kernel) + ": a numeric series expected, got dtype " +
                             py::str(arr.dtype()).cast<std::string>());
    }
    return kind;
}

f64array float_series(py::handle obj, const char* kernel) {
    auto arr = series_array(obj, kernel);
    kind_of(arr, kernel);
    return as_f64(arr);
}

// The window as a count of values, between 1 and len + 1 (the registry's window rule).
std::size_t window_arg(py::handle window, std::size_t len, const char* kernel) {
    const std::optional<std::int64_t> v = tavrik::index_int64(window);
    if (!v || !tavrik::compiled::window_fits(*v, len)) {
        throw py::value_error(
            std::string(kernel) + ": window should be between 1 and " +
            std::to_string(tavrik::compiled::max_window(len)) + ", got " +
            (v ? std::to_string(*v) : py::str(tavrik::as_index(window)).cast<std::string>()));
    }
    return static_cast<std::size_t>(*v);
}

// One float64 result per window of a float series.
// divides: the kernel answers a zero divisor with NaN, and numpy's report of that 0 / 0
// follows (core/rolling_events.h).
template <class Fn>
py::array_t<double> unary_float(py::handle s, py::handle window, const char* kernel, Fn fn,
                                bool divides = false) {
    auto x = float_series(s, kernel);
    const auto in = span_of(x);
    const std::size_t w = window_arg(window, in.size(), kernel);
    py::array_t<double> out(static_cast<py::ssize_t>(ts::rolling_length(in.size(), w)));
    auto o = out_span(out);
    bool invalid = false;
    {
        py::gil_scoped_release release;  // raw buffers only from here
        fn(in, w, o);
        invalid = divides && ts::nan_from_finite_window(o, w, {in});
    }
    if (invalid) {
        tavrik::report_invalid_divide();
    }
    return out;
}

// Calls fn(span<const T>) with the series in its exact element type: float64,
// int64 (signed integers and booleans) or uint64.
template <class Fn>
auto with_exact_series(py::handle obj, const char* kernel, Fn fn) {
    auto arr = series_array(obj, kernel);
    switch (kind_of(arr, kernel)) {
        case Kind::Float: {
            auto a = as_f64(arr);
            return fn(span_of(a), arr);
        }
        case Kind::UInt: {
            auto a = as_contiguous<std::uint64_t>(arr);
            return fn(span_of(a), arr);
        }
        default: {
            auto a = as_contiguous<std::int64_t>(arr);
            return fn(span_of(a), arr);
        }
    }
}

template <class T, class Fn>
py::array_t<double> exact_to_float(std::span<const T> in, py::handle window, const char* kernel,
                                   Fn fn) {
    const std::size_t w = window_arg(window, in.size(), kernel);
    py::array_t<double> out(static_cast<py::ssize_t>(ts::rolling_length(in.size(), w)));
    auto o = out_span(out);
    {
        py::gil_scoped_release release;
        fn(in, w, o);
    }
    return out;
}

py::array count(py::object x, py::object window) {
    py::getattr(x, "dtype");  // a series without a dtype (a plain number) fails here
    auto arr = series_array(x, "count");
    py::array_t<std::int64_t> out;
    auto run = [&](auto in) {
        const std::size_t w = window_arg(window, in.size(), "count");
        out = py::array_t<std::int64_t>(static_cast<py::ssize_t>(ts::rolling_length(in.size(), w)));
        auto o = out_span(out);
        py::gil_scoped_release release;
        ts::count(in, w, o);
    };
    switch (kind_of(arr, "count")) {
        case Kind::Bool: {
            auto a = as_contiguous<bool>(arr);
            run(tavrik::bind::bool_bytes(a));
            break;
        }
        case Kind::Float: {
            auto a = as_f64(arr);
            run(span_of(a));
            break;
        }
        case Kind::UInt: {
            auto a = as_contiguous<std::uint64_t>(arr);
            run(span_of(a));
            break;
        }
        case Kind::Int:
        case Kind::None: {  // kind_of refused None already
            auto a = as_contiguous<std::int64_t>(arr);
            run(span_of(a));
            break;
        }
    }
    return out;
}

py::array ts_rank(py::object x, py::object window) {
    return with_exact_series(x, "ts_rank", [&](auto in, const py::array&) {
        return exact_to_float(in, window, "ts_rank",
                              [](auto i, std::size_t w, auto o) { ts::ts_rank(i, w, o); });
    });
}

py::array ts_argmax(py::object x, py::object n) {
    return with_exact_series(x, "ts_argmax", [&](auto in, const py::array&) {
        return exact_to_float(in, n, "ts_argmax",
                              [](auto i, std::size_t w, auto o) { ts::ts_argmax(i, w, o); });
    });
}

py::array ts_argmin(py::object x, py::object n) {
    return with_exact_series(x, "ts_argmin", [&](auto in, const py::array&) {
        return exact_to_float(in, n, "ts_argmin",
                              [](auto i, std::size_t w, auto o) { ts::ts_argmin(i, w, o); });
    });
}

// Float series give float products; booleans and signed integers the 64-bit
// signed integer, unsigned integers the 64-bit unsigned one (as numpy's prod).
py::array product(py::object s, py::object window) {
    return with_exact_series(s, "product", [&](auto in, const py::array&) -> py::array {
        using T = typename decltype(in)::element_type;
        using V = std::remove_const_t<T>;
        const std::size_t w = window_arg(window, in.size(), "product");
        py::array_t<V> out(static_cast<py::ssize_t>(ts::rolling_length(in.size(), w)));
        auto o = out_span(out);
        {
            py::gil_scoped_release release;
            ts::product<V>(in, w, o);
        }
        return out;
    });
}

py::array zscore(py::object s, py::object window) {
    return unary_float(
        s, window, "zscore", [](auto i, std::size_t w, auto o) { ts::zscore(i, w, o); }, true);
}
py::array avedev(py::object s, py::object window) {
    return unary_float(s, window, "avedev",
                       [](auto i, std::size_t w, auto o) { ts::avedev(i, w, o); });
}
py::array skew(py::object s, py::object n) {
    return unary_float(
        s, n, "skew", [](auto i, std::size_t w, auto o) { ts::skew(i, w, o); }, true);
}
py::array kurt(py::object s, py::object n) {
    return unary_float(
        s, n, "kurt", [](auto i, std::size_t w, auto o) { ts::kurt(i, w, o); }, true);
}

// Two aligned float series, window first.
template <class Fn>
py::array_t<double> binary_float(py::handle window, py::handle a, py::handle b, const char* kernel,
                                 Fn fn, bool divides = false) {
    auto xa = float_series(a, kernel);
    auto xb = float_series(b, kernel);
    const auto sa = span_of(xa);
    const auto sb = span_of(xb);
    if (sa.size() != sb.size()) {
        throw py::value_error(std::string(kernel) + ": series of equal length expected, got " +
                              std::to_string(sa.size()) + " and " + std::to_string(sb.size()));
    }
    const std::size_t w = window_arg(window, sa.size(), kernel);
    py::array_t<double> out(static_cast<py::ssize_t>(ts::rolling_length(sa.size(), w)));
    auto o = out_span(out);
    bool invalid = false;
    {
        py::gil_scoped_release release;
        fn(w, sa, sb, o);
        invalid = divides && ts::nan_from_finite_window(o, w, {sa, sb});
    }
    if (invalid) {
        tavrik::report_invalid_divide();
    }
    return out;
}

py::array covariance(py::object window, py::object a, py::object b) {
    return binary_float(window, a, b, "covariance",
                        [](std::size_t w, auto x, auto y, auto o) { ts::covariance(w, x, y, o); });
}
py::array correlation(py::object window, py::object a, py::object b) {
    return binary_float(
        window, a, b, "correlation",
        [](std::size_t w, auto x, auto y, auto o) { ts::correlation(w, x, y, o); }, true);
}
py::array regression(py::object window, py::object x, py::object y) {
    return binary_float(
        window, x, y, "regression",
        [](std::size_t w, auto a, auto b, auto o) { ts::regression(w, a, b, o); }, true);
}

// ------------------------------------------------------------------ nodes and operators

// Operators build nodes only for whole windows of at least one value: the
// engine's warm-up and the kernels count the window in values.
void check_window(const char* op, py::handle window) {
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(window.ptr()));
    if (!index) {
        PyErr_Clear();
        tavrik::raise_with(PyExc_TypeError,
                           py::str("{}: window should be an integer, got {!r}").format(op, window));
    }
    if (index < py::int_(1)) {
        tavrik::raise_with(PyExc_ValueError,
                           py::str("{}: window should be at least 1, got {}").format(op, index));
    }
}

void define_rolling_window_factor(py::module_& m, const Globals& g) {
    ClassBuilder(m, "RollingWindowFactor", {g["AbstractFactor"]},
                 "滚动窗口因子类\n\n"
                 ":param func: 函数\n"
                 ":param window: int, 窗口大小\n"
                 ":param factor: 因子\n")
        .init(
            [g](py::object self, py::object func, py::object window, py::object factor) {
                tavrik::plain_assert(g.isinstance(factor, "AbstractFactor"));
                self.attr("_func") = func;
                self.attr("_factor") = factor;
                self.attr("_window") = window;
            },
            py::arg("func"), py::arg("window"), py::arg("factor"))
        .property("dependencies",
                  [](py::object self) { return self.attr("_factor").attr("dependencies"); })
        .property("expr",
                  [](py::object self) {
                      return py::make_tuple(
                          self.attr("_func"),
                          py::make_tuple(self.attr("_factor").attr("expr"), self.attr("_window")));
                  })
        .property("shift",
                  [](py::object self) {
                      return (py::object(self.attr("_window")) - py::int_(1)) +
                             py::object(self.attr("_factor").attr("shift"));
                  })
        .method("__repr__",
                [](py::object self) {
                    return py::str("{}({!r})")
                        .format(self.attr("_func").attr("__name__"), self.attr("_factor"));
                })
        .finish();
}

void define_combined_rolling_window_factor(py::module_& m, const Globals& g) {
    ClassBuilder(m, "CombinedRollingWindowFactor", {g["AbstractFactor"]},
                 "组合滚动因子类\n\n"
                 ":param func: 函数\n"
                 ":param window: int, 窗口大小\n"
                 ":param args: 因子\n\n"
                 "注意: args 中的每个参数都必须是 AbstractFactor 子类的实例\n")
        .init(
            [g](py::object self, py::object func, py::object window, py::args args) {
                auto aligned = tavrik::align_to_max_shift(g, args);
                self.attr("_func") = func;
                self.attr("_window") = window;
                self.attr("_factors") = aligned.factors;
                self.attr("_shift") = (aligned.max_shift + window) - py::int_(1);
            },
            py::arg("func"), py::arg("window"))
        .property("expr",
                  [](py::object self) {
                      py::list items;
                      items.append(self.attr("_window"));
                      for (py::handle f : self.attr("_factors")) {
                          items.append(f.attr("expr"));
                      }
                      return py::make_tuple(self.attr("_func"), py::tuple(items));
                  })
        .property("shift", [](py::object self) { return self.attr("_shift"); })
        .property("dependencies",
                  [g](py::object self) {
                      py::list deps;
                      for (py::handle f : self.attr("_factors")) {
                          deps.append(f.attr("dependencies"));
                      }
                      return py::list(g["chain"](*deps));
                  })
        .method("__repr__",
                [](py::object self) {
                    py::list parts;
                    for (py::handle f : self.attr("_factors")) {
                        parts.append(py::repr(f));
                    }
                    return py::str("{}({})").format(self.attr("_func").attr("__name__"),
                                                    py::str(", ").attr("join")(parts));
                })
        .finish();
}

// ------------------------------------------------------------------ the kernel table

// Each kernel with the operator built on it: names, parameter names and documentation in
// one entry, read by both definitions.  An operator described in its kernel's own words
// leaves `op_summary` null.

// OP(factor, window): RollingWindowFactor(kernel, window, factor).
struct UnaryEntry {
    const char* kernel;
    py::array (*fn)(py::object, py::object);
    const char* series_arg;
    const char* window_arg;
    const char* kernel_doc;
    const char* op;
    const char* op_window_arg;
    const char* op_summary;
    const char* note = nullptr;  // a closing line of the operator's documentation
};

// OP(a, b, window): CombinedRollingWindowFactor(kernel, window, first, second), where
// `swap` hands the second parameter first (TS_REGRESSION passes X before Y).
struct BinaryEntry {
    const char* kernel;
    py::array (*fn)(py::object, py::object, py::object);
    std::array<const char*, 3> args;  // window first
    const char* kernel_doc;
    const char* op;
    std::array<const char*, 3> op_params;  // "name: text", window last
    const char* op_summary;
    bool swap = false;
};

constexpr const char* kWindowParam = "window: int, 窗口大小";

const UnaryEntry kUnary[] = {
    {"count", &count, "x", "window", "滚动窗口内为真的值的个数 (NaN 计为真)", "COUNT", "window",
     "滚动计数: 窗口内为真的值的个数"},
    {"ts_rank", &ts_rank, "x", "window", "窗口内最新值的升序位置除以窗口大小", "TS_RANK", "window",
     "时间序列上的滚动排名"},
    {"product", &product, "s", "window", "滚动窗口内的值的乘积", "PRODUCT", "window", "滚动乘积"},
    {"zscore", &zscore, "s", "window", "滚动 z 分数", "TS_ZSCORE", "window", nullptr},
    {"skew", &skew, "s", "n", "滚动偏度", "TS_SKEW", "window", nullptr},
    {"kurt", &kurt, "s", "n", "滚动超额峰度", "TS_KURT", "window", "滚动峰度"},
    {"avedev", &avedev, "s", "window", "滚动平均绝对偏差", "AVEDEV", "window", nullptr},
    {"ts_argmax", &ts_argmax, "x", "n", "窗口内最大值的位置", "TS_ARGMAX", "n", "滚动最大值的索引",
     "反向操作: TS_ARGMIN"},
    {"ts_argmin", &ts_argmin, "x", "n", "窗口内最小值的位置", "TS_ARGMIN", "n", "滚动最小值的索引",
     "反向操作: TS_ARGMAX"},
};

const BinaryEntry kBinary[] = {
    {"covariance",
     &covariance,
     {"window", "a", "b"},
     "滚动总体协方差",
     "COVARIANCE",
     {"a: 因子", "b: 因子", kWindowParam},
     "滚动协方差"},
    {"regression",
     &regression,
     {"window", "x", "y"},
     "滚动最小二乘回归斜率 (y 对 x)",
     "TS_REGRESSION",
     {"Y: 因子, 被解释变量", "X: 因子, 解释变量", kWindowParam},
     "滚动回归拟合: Y 对 X 的最小二乘斜率",
     true},
    {"correlation",
     &correlation,
     {"window", "a", "b"},
     "滚动皮尔逊相关系数",
     "CORRELATION",
     {"a: 因子", "b: 因子", "n: int, 窗口大小"},
     nullptr},
};

// An operator's documentation: its summary, parameters and node class, and a note.
std::string operator_doc(const char* summary, std::vector<std::string_view> params,
                         const char* returns, const char* note = nullptr) {
    const std::string tail = note != nullptr ? std::string("\n\n") + note + "\n" : "\n";
    return tavrik::Docstring{summary, std::move(params), returns, tail}.text();
}

// The kernel `name` of kUnary and its operator.
void def_unary(py::module_& m, const Globals& g, std::string_view name) {
    const UnaryEntry& e = tavrik::named(kUnary, name, &UnaryEntry::kernel);
    m.def(e.kernel, e.fn, py::arg(e.series_arg), py::arg(e.window_arg), e.kernel_doc);
    const std::string window_param = std::string(e.op_window_arg) + ": int, 窗口大小";
    const char* op = e.op;
    const char* kernel = e.kernel;
    m.def(
        op,
        [g, op, kernel](py::object factor, py::object window) {
            check_window(op, window);
            return g.or_builtin("RollingWindowFactor")(g.or_builtin(kernel), window, factor);
        },
        py::arg("factor"), py::arg(e.op_window_arg),
        operator_doc(e.op_summary != nullptr ? e.op_summary : e.kernel_doc,
                     {"factor: 因子", window_param}, "RollingWindowFactor", e.note)
            .c_str());
}

// The kernel `name` of kBinary and its operator.
void def_binary(py::module_& m, const Globals& g, std::string_view name) {
    const BinaryEntry& e = tavrik::named(kBinary, name, &BinaryEntry::kernel);
    m.def(e.kernel, e.fn, py::arg(e.args[0]), py::arg(e.args[1]), py::arg(e.args[2]), e.kernel_doc);
    // The operator's parameters are named by its documentation: "Y: ..." names Y.
    std::array<std::string, 3> names;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string_view p = e.op_params[i];
        names[i] = std::string(p.substr(0, p.find(':')));
    }
    const char* op = e.op;
    const char* kernel = e.kernel;
    const bool swap = e.swap;
    m.def(
        op,
        [g, op, kernel, swap](py::object x, py::object y, py::object window) {
            check_window(op, window);
            return g.or_builtin("CombinedRollingWindowFactor")(g.or_builtin(kernel), window,
                                                               swap ? y : x, swap ? x : y);
        },
        py::arg(names[0].c_str()), py::arg(names[1].c_str()), py::arg(names[2].c_str()),
        operator_doc(e.op_summary != nullptr ? e.op_summary : e.kernel_doc,
                     {e.op_params.begin(), e.op_params.end()}, "CombinedRollingWindowFactor")
            .c_str());
}

// EVERY(factor, window): COUNT(factor, window) == window.
py::object every(const Globals& g, py::object factor, py::object window) {
    check_window("EVERY", window);
    py::object counted = g.or_builtin("COUNT")(factor, window);
    return g.or_builtin("BinaryCombinedFactor")(g.or_builtin("np").attr("equal"), counted, window);
}

}  // namespace

PYBIND11_MODULE(rolling, m) {
    m.attr("__doc__") = py::none();
    m.attr("chain") = py::module_::import("itertools").attr("chain");
    m.attr("np") = py::module_::import("numpy");
    py::module_ interface = py::module_::import("tavrik.interface");
    m.attr("AbstractFactor") = interface.attr("AbstractFactor");
    m.attr("ShiftedFactor") = interface.attr("ShiftedFactor");
    m.attr("BinaryCombinedFactor") = interface.attr("BinaryCombinedFactor");
    // The native kernels do not use the window matrix; the name stays for the
    // module's users and for writers of their own kernels.
    m.attr("rolling_window") = py::module_::import("tavrik.utils").attr("rolling_window");
    m.attr("__all__") = py::list(py::make_tuple(
        "COUNT", "TS_RANK", "EVERY", "PRODUCT", "COV", "COVARIANCE", "TS_REGRESSION", "TS_ZSCORE",
        "TS_SKEW", "TS_KURT", "AVEDEV", "TS_ARGMAX", "TS_ARGMIN", "CORR", "CORRELATION"));
    const Globals g(m);

    define_rolling_window_factor(m, g);
    def_unary(m, g, "count");
    def_unary(m, g, "ts_rank");
    m.def(
        "EVERY", [g](py::object factor, py::object window) { return every(g, factor, window); },
        py::arg("factor"), py::arg("window"),
        operator_doc("滚动判断窗口内的值是否全部为真", {"factor: 因子", kWindowParam},
                     "BinaryCombinedFactor")
            .c_str());
    def_unary(m, g, "product");

    define_combined_rolling_window_factor(m, g);
    def_binary(m, g, "covariance");
    m.attr("COV") = m.attr("COVARIANCE");
    def_binary(m, g, "regression");
    for (const char* name : {"zscore", "skew", "kurt", "avedev", "ts_argmax", "ts_argmin"}) {
        def_unary(m, g, name);
    }
    def_binary(m, g, "correlation");
    m.attr("CORR") = m.attr("CORRELATION");
}
