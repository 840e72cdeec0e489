// tavrik.func: references, element-wise and conditional operators, crossing,
// the DMA family of moving averages and NaN filling along the time series.
//
// Kernels take one instrument's series.  A one-dimensional float64 ndarray (the
// engine's usual input) goes to the core kernels in core/func, without the GIL;
// any other input (booleans, integers, other array types) follows the same
// steps through numpy, so both roads give the same answers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <span>

#include "core/func.h"

namespace py = pybind11;
namespace core = tavrik::core;

namespace {

constexpr const char* kModule = "tavrik.func";

// A global of this module, looked up at each call so that it can be replaced.
py::object global(const char* name) {
    auto mod = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str(kModule).ptr()));
    if (!mod) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        mod = py::module_::import(kModule);
    }
    return mod.attr(name);
}

using f64array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The series as a contiguous float64 array when it is a plain one-dimensional
// float64 ndarray (copied only when strided); nothing for any other input.
std::optional<f64array> float64_series(py::handle obj) {
    const auto& api = py::detail::npy_api::get();
    if (Py_TYPE(obj.ptr()) != api.PyArray_Type_) {
        return std::nullopt;
    }
    // array_t's check compares dtypes by equivalence: a byte-swapped float64 is refused.
    if (!py::isinstance<py::array_t<double>>(obj) ||
        py::reinterpret_borrow<py::array>(obj).ndim() != 1) {
        return std::nullopt;
    }
    return f64array::ensure(obj);
}

std::span<const double> span_of(const f64array& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

py::array_t<double> new_f64(std::size_t n) {
    return py::array_t<double>(static_cast<py::ssize_t>(n));
}

std::span<double> span_of(py::array_t<double>& a) {
    return {a.mutable_data(), static_cast<std::size_t>(a.size())};
}

// A real number given as a Python float (numpy float64 included).
std::optional<double> plain_float(py::handle obj) {
    if (PyFloat_Check(obj.ptr())) {
        return PyFloat_AS_DOUBLE(obj.ptr());
    }
    return std::nullopt;
}

// A Python int (bool included) that fits in 64 bits.
std::optional<std::int64_t> plain_int(py::handle obj) {
    if (!PyLong_Check(obj.ptr())) {
        return std::nullopt;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
}

py::object slice(py::handle s, py::object start, py::object stop) {
    return s[py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), stop.ptr(), nullptr))];
}

py::object rich_compare(py::handle a, py::handle b, int op) {
    auto r = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    if (!r) {
        throw py::error_already_set();
    }
    return r;
}

// ---------------------------------------------------------------------------
// as_float

py::object as_float(py::handle s) {
    auto float_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type));
    py::object dtype = s.attr("dtype");
    if (dtype.equal(float_type)) {
        return py::reinterpret_borrow<py::object>(s);
    }
    return s.attr("astype")(float_type);
}

// ---------------------------------------------------------------------------
// cross

py::object cross_numpy(py::object s1, py::object s2) {
    py::object np = global("np");
    py::object ndarray = np.attr("ndarray");
    if (!py::isinstance(s1, ndarray)) {
        s1 = np.attr("repeat")(s1, py::len(s2));
    }
    if (!py::isinstance(s2, ndarray)) {
        s2 = np.attr("repeat")(s2, py::len(s1));
    }
    py::object one(py::int_(1)), minus_one(py::int_(-1)), none = py::none();
    py::object later = np.attr("greater")(slice(s1, one, none), slice(s2, one, none));
    py::object earlier = np.attr("less_equal")(slice(s1, none, minus_one), slice(s2, none, minus_one));
    return later.attr("__and__")(earlier);
}

py::object cross(py::object s1, py::object s2) {
    auto a1 = float64_series(s1);
    auto a2 = float64_series(s2);
    auto v1 = a1 ? std::nullopt : plain_float(s1);
    auto v2 = a2 ? std::nullopt : plain_float(s2);
    std::size_t n = 0;
    if (a1 && a2 && a1->size() == a2->size()) {
        n = static_cast<std::size_t>(a1->size());
    } else if (a1 && v2) {
        n = static_cast<std::size_t>(a1->size());
    } else if (v1 && a2) {
        n = static_cast<std::size_t>(a2->size());
    } else {
        return cross_numpy(std::move(s1), std::move(s2));
    }
    py::array_t<bool> r(static_cast<py::ssize_t>(core::cross_size(n)));
    std::span<bool> out(r.mutable_data(), static_cast<std::size_t>(r.size()));
    {
        py::gil_scoped_release nogil;  // raw doubles and bools only below
        if (a1 && a2) {
            core::cross(span_of(*a1), span_of(*a2), out);
        } else if (a1) {
            core::cross(span_of(*a1), *v2, out);
        } else {
            core::cross(*v1, span_of(*a2), out);
        }
    }
    return r;
}

// ---------------------------------------------------------------------------
// filling

py::object fillna_value(py::object s, py::object v) {
    auto a = float64_series(s);
    std::optional<double> fill = plain_float(v);
    if (!fill) {
        if (auto i = plain_int(v); i && *i >= -(1LL << 53) && *i <= (1LL << 53)) {
            fill = static_cast<double>(*i);
        }
    }
    if (!a || !fill) {
        py::object np = global("np");
        py::object s1 = s.attr("copy")();
        s1[np.attr("isnan")(s)] = v;
        return s1;
    }
    auto in = span_of(*a);
    auto r = new_f64(in.size());
    auto out = span_of(r);
    {
        py::gil_scoped_release nogil;  // raw doubles only below
        core::fillna_value(in, *fill, out);
    }
    return r;
}

py::object fillna_mean(py::object s, py::object n) {
    auto a = float64_series(s);
    auto window = plain_int(n);
    if (!a || !window || *window < 1) {
        py::object np = global("np");
        py::object mask = np.attr("isnan")(slice(s, n - py::int_(1), py::none()));
        if (!mask.attr("any")().cast<bool>()) {
            return s;
        }
        py::object windows = global("rolling_window")(s, n);
        py::object s_mean = np.attr("nanmean")(windows, py::arg("axis") = 1);
        py::object s1 = s.attr("copy")();
        py::object tail = slice(s1, n - py::int_(1), py::none());
        tail[mask] = s_mean[mask];
        return s1;
    }
    auto in = span_of(*a);
    const auto w = static_cast<std::size_t>(*window);
    if (w > in.size() || core::first_nan(in.subspan(w - 1)) == in.size() - (w - 1)) {
        return s;  // nothing to fill
    }
    auto r = new_f64(in.size());
    auto out = span_of(r);
    std::size_t empty = 0;
    {
        py::gil_scoped_release nogil;  // raw doubles only below
        empty = core::fillna_mean(in, w, out);
    }
    if (empty > 0 && PyErr_WarnEx(PyExc_RuntimeWarning, "Mean of empty slice", 1) < 0) {
        throw py::error_already_set();
    }
    return r;
}

py::object fillna_forward(py::object s, py::object n) {
    auto a = float64_series(s);
    auto limit = plain_int(n);
    if (!a || !limit) {
        py::object np = global("np");
        py::object flag = np.attr("isnan")(s);
        if (!flag.attr("any")().cast<bool>()) {
            return s;
        }
        py::object r = np.attr("arange")(py::len(s));
        py::object r1 = r.attr("copy")();
        r1[flag] = 0;
        py::object last_non_nan = np.attr("maximum").attr("accumulate")(r1);
        py::object r2 = r - last_non_nan;
        py::object good_nan = flag & rich_compare(r2, n, Py_LE);
        py::object s1 = s.attr("copy")();
        s1[good_nan] = np.attr("take")(s, last_non_nan[good_nan]);
        return s1;
    }
    auto in = span_of(*a);
    if (core::first_nan(in) == in.size()) {
        return s;  // nothing to fill
    }
    auto r = new_f64(in.size());
    auto out = span_of(r);
    {
        py::gil_scoped_release nogil;  // raw doubles only below
        core::fillna_forward(in, *limit, out);
    }
    return r;
}

}  // namespace

PYBIND11_MODULE(func, m) {
    m.attr("__doc__") = py::none();
    py::options options;
    options.disable_function_signatures();

    m.attr("np") = py::module_::import("numpy");
    {
        py::object utils = py::module_::import("tavrik.utils");
        m.attr("rolling_window") = utils.attr("rolling_window");
    }

    m.def("as_float", &as_float, py::arg("s"),
          "转换为浮点数\n\n"
          ":param s: array-like, pandas Series 或 numpy 数组\n"
          ":return: 浮点型数组");
    m.def("cross", &cross, py::arg("s1"), py::arg("s2"),
          "交叉比较函数\n\n"
          ":param s1: array-like\n"
          ":param s2: array-like\n"
          ":return: 布尔数组");
    m.def("fillna_value", &fillna_value, py::arg("s"), py::arg("v"),
          "NaN 值填充\n\n"
          ":param s: 序列\n"
          ":param v: 填充值");
    m.def("fillna_mean", &fillna_mean, py::arg("s"), py::arg("n"),
          "滚动均值填充\n\n"
          ":param s: 序列\n"
          ":param n: 窗口大小");
    m.def("fillna_forward", &fillna_forward, py::arg("s"), py::arg("n"),
          "向前填充\n\n"
          ":param s: 序列\n"
          ":param n: 连续 NaN 的填充个数上限");
}
