// tavrik.rolling: rolling-window statistics.
//
// The numeric kernels (count, ts_rank, product, zscore, avedev, ts_argmax,
// ts_argmin, skew, kurt, covariance, correlation, regression) are thin bindings
// over src/core/rolling.h: arguments are converted and checked while holding the
// GIL, the core loop runs without it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <string>

#include "common/ndarray.h"
#include "core/rolling.h"

namespace py = pybind11;
namespace core = tavrik::core;
using tavrik::bind::f64array;

namespace {

using i64array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using u64array = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;
using boolarray = py::array_t<bool, py::array::c_style>;

template <class T>
std::span<const T> span_of(const py::array_t<T, py::array::c_style | py::array::forcecast>& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

template <class T>
std::span<T> out_span(py::array_t<T>& a) {
    return {a.mutable_data(), static_cast<std::size_t>(a.size())};
}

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

// The element kind a kernel computes with: exact integer kinds are kept for
// the kernels where equality decides, everything numeric else becomes float64.
enum class Kind { Float, Int, UInt, Bool };

Kind kind_of(const py::array& arr, const char* kernel) {
    switch (arr.dtype().kind()) {
        case 'f':
        case 'O':
            return Kind::Float;
        case 'i':
            return Kind::Int;
        case 'u':
            return Kind::UInt;
        case 'b':
            return Kind::Bool;
        default:
            throw py::type_error(std::string(kernel) + ": a numeric series expected, got dtype " +
                                 py::str(arr.dtype()).cast<std::string>());
    }
}

f64array float_series(py::handle obj, const char* kernel) {
    auto arr = series_array(obj, kernel);
    kind_of(arr, kernel);
    return tavrik::bind::as_f64(arr);
}

// The window as a count of values, between 1 and len + 1.
std::size_t window_arg(py::handle window, std::size_t len, const char* kernel) {
    const auto w = py::reinterpret_steal<py::object>(PyNumber_Index(window.ptr()));
    if (!w) {
        throw py::error_already_set();
    }
    const long long v = w.cast<long long>();
    if (v < 1 || static_cast<unsigned long long>(v) > len + 1) {
        throw py::value_error(std::string(kernel) + ": window should be between 1 and " +
                              std::to_string(len + 1) + ", got " + std::to_string(v));
    }
    return static_cast<std::size_t>(v);
}

// One float64 result per window of a float series.
template <class Fn>
py::array_t<double> unary_float(py::handle s, py::handle window, const char* kernel, Fn fn) {
    auto x = float_series(s, kernel);
    const auto in = tavrik::bind::span_of(x);
    const std::size_t w = window_arg(window, in.size(), kernel);
    py::array_t<double> out(static_cast<py::ssize_t>(core::rolling_length(in.size(), w)));
    auto o = out_span(out);
    {
        py::gil_scoped_release release;  // raw buffers only from here
        fn(in, w, o);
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
            auto a = tavrik::bind::as_f64(arr);
            return fn(tavrik::bind::span_of(a), arr);
        }
        case Kind::UInt: {
            auto a = u64array::ensure(arr);
            if (!a) throw py::error_already_set();
            return fn(span_of(a), arr);
        }
        default: {
            auto a = i64array::ensure(arr);
            if (!a) throw py::error_already_set();
            return fn(span_of(a), arr);
        }
    }
}

template <class T, class Fn>
py::array_t<double> exact_to_float(std::span<const T> in, py::handle window, const char* kernel,
                                   Fn fn) {
    const std::size_t w = window_arg(window, in.size(), kernel);
    py::array_t<double> out(static_cast<py::ssize_t>(core::rolling_length(in.size(), w)));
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
        out = py::array_t<std::int64_t>(static_cast<py::ssize_t>(core::rolling_length(in.size(), w)));
        auto o = out_span(out);
        py::gil_scoped_release release;
        core::count(in, w, o);
    };
    switch (kind_of(arr, "count")) {
        case Kind::Bool: {
            auto a = boolarray::ensure(arr);
            if (!a) throw py::error_already_set();
            // numpy booleans are single bytes holding 0 or 1
            run(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(a.data()),
                                              static_cast<std::size_t>(a.size())));
            break;
        }
        case Kind::Float: {
            auto a = tavrik::bind::as_f64(arr);
            run(tavrik::bind::span_of(a));
            break;
        }
        case Kind::UInt: {
            auto a = u64array::ensure(arr);
            if (!a) throw py::error_already_set();
            run(span_of(a));
            break;
        }
        case Kind::Int: {
            auto a = i64array::ensure(arr);
            if (!a) throw py::error_already_set();
            run(span_of(a));
            break;
        }
    }
    return out;
}

py::array ts_rank(py::object x, py::object window) {
    return with_exact_series(x, "ts_rank", [&](auto in, const py::array&) {
        return exact_to_float(in, window, "ts_rank",
                              [](auto i, std::size_t w, auto o) { core::ts_rank(i, w, o); });
    });
}

py::array ts_argmax(py::object x, py::object n) {
    return with_exact_series(x, "ts_argmax", [&](auto in, const py::array&) {
        return exact_to_float(in, n, "ts_argmax",
                              [](auto i, std::size_t w, auto o) { core::ts_argmax(i, w, o); });
    });
}

py::array ts_argmin(py::object x, py::object n) {
    return with_exact_series(x, "ts_argmin", [&](auto in, const py::array&) {
        return exact_to_float(in, n, "ts_argmin",
                              [](auto i, std::size_t w, auto o) { core::ts_argmin(i, w, o); });
    });
}

// Float series give float products; booleans and signed integers the 64-bit
// signed integer, unsigned integers the 64-bit unsigned one (as numpy's prod).
py::array product(py::object s, py::object window) {
    return with_exact_series(s, "product", [&](auto in, const py::array&) -> py::array {
        using T = typename decltype(in)::element_type;
        using V = std::remove_const_t<T>;
        const std::size_t w = window_arg(window, in.size(), "product");
        py::array_t<V> out(static_cast<py::ssize_t>(core::rolling_length(in.size(), w)));
        auto o = out_span(out);
        {
            py::gil_scoped_release release;
            core::product<V>(in, w, o);
        }
        return out;
    });
}

py::array zscore(py::object s, py::object window) {
    return unary_float(s, window, "zscore", [](auto i, std::size_t w, auto o) { core::zscore(i, w, o); });
}
py::array avedev(py::object s, py::object window) {
    return unary_float(s, window, "avedev", [](auto i, std::size_t w, auto o) { core::avedev(i, w, o); });
}
py::array skew(py::object s, py::object n) {
    return unary_float(s, n, "skew", [](auto i, std::size_t w, auto o) { core::skew(i, w, o); });
}
py::array kurt(py::object s, py::object n) {
    return unary_float(s, n, "kurt", [](auto i, std::size_t w, auto o) { core::kurt(i, w, o); });
}

// Two aligned float series, window first.
template <class Fn>
py::array_t<double> binary_float(py::handle window, py::handle a, py::handle b, const char* kernel,
                                 Fn fn) {
    auto xa = float_series(a, kernel);
    auto xb = float_series(b, kernel);
    const auto sa = tavrik::bind::span_of(xa);
    const auto sb = tavrik::bind::span_of(xb);
    if (sa.size() != sb.size()) {
        throw py::value_error(std::string(kernel) + ": series of equal length expected, got " +
                              std::to_string(sa.size()) + " and " + std::to_string(sb.size()));
    }
    const std::size_t w = window_arg(window, sa.size(), kernel);
    py::array_t<double> out(static_cast<py::ssize_t>(core::rolling_length(sa.size(), w)));
    auto o = out_span(out);
    {
        py::gil_scoped_release release;
        fn(w, sa, sb, o);
    }
    return out;
}

py::array covariance(py::object window, py::object a, py::object b) {
    return binary_float(window, a, b, "covariance",
                        [](std::size_t w, auto x, auto y, auto o) { core::covariance(w, x, y, o); });
}
py::array correlation(py::object window, py::object a, py::object b) {
    return binary_float(window, a, b, "correlation",
                        [](std::size_t w, auto x, auto y, auto o) { core::correlation(w, x, y, o); });
}
py::array regression(py::object window, py::object x, py::object y) {
    return binary_float(window, x, y, "regression",
                        [](std::size_t w, auto a, auto b, auto o) { core::regression(w, a, b, o); });
}

}  // namespace

PYBIND11_MODULE(rolling, m) {
    m.def("count", &count, py::arg("x"), py::arg("window"));
    m.def("ts_rank", &ts_rank, py::arg("x"), py::arg("window"));
    m.def("product", &product, py::arg("s"), py::arg("window"));
    m.def("covariance", &covariance, py::arg("window"), py::arg("a"), py::arg("b"));
    m.def("regression", &regression, py::arg("window"), py::arg("x"), py::arg("y"));
    m.def("zscore", &zscore, py::arg("s"), py::arg("window"));
    m.def("skew", &skew, py::arg("s"), py::arg("n"));
    m.def("kurt", &kurt, py::arg("s"), py::arg("n"));
    m.def("avedev", &avedev, py::arg("s"), py::arg("window"));
    m.def("ts_argmax", &ts_argmax, py::arg("x"), py::arg("n"));
    m.def("ts_argmin", &ts_argmin, py::arg("x"), py::arg("n"));
    m.def("correlation", &correlation, py::arg("window"), py::arg("a"), py::arg("b"));
}
