// tavrik.tecnik: window statistics computed by TA-Lib, and its compatibility mode.
//
// Two node classes, TALibFactor (one input; expr (_shift, ((kernel, (input, window)),
// window - 1))) and CombinedTALibFactor (inputs aligned to a common shift; the window
// LAST in the kernel's arguments), the kernel wrappers `_wrap_tecnik_func_1/2`, the window
// operators with their aliases, and the compatibility setter and getter.  The operators
// are made from the kernel table's ta-lib statistics (compiled/kernels_talib.cpp), in its
// order: their names, aliases, docstrings, the library function each wraps and whether
// its kernel computes stretches between NaN apart.
//
// A window is an integer.  One given as another number of integral value (5.0) is taken as
// that integer; any other window is refused when the node is built, since no evaluation
// could use it.
//
// A kernel is `functools.partial(_tecnik_kernel_1, func)` dressed by `functools.wraps(func)`:
// it reports the library function's name, qualified name, documentation and module, and
// keeps `__wrapped__`.  The library function is called through the module's `talib`
// global, looked up when an operator runs, so one TA-Lib copy serves every kernel and the
// compatibility mode reaches all of them.
//
// NaN inside a series: TA-Lib's running sums never recover from a NaN, nor from the NaN
// an infinity leaves behind when it leaves the window (inf - inf), so for the window
// statistics of the table that are no recurrence (SMA, WMA, STDDEV, VAR, LINEARREG_SLOPE,
// SUM, MIN, MAX) the kernel hands each stretch of the series between such values (NaN,
// and for the running sums the infinities too: core/talib_window.h) to the library as its
// own series and leaves NaN wherever a window holds one.  A series with none of them after
// its leading NaN goes to the library as it is (the same object), so its values are
// exactly the library's.  EMA is a recurrence and keeps the library's behaviour.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/pymodule.h"
#include "common/ndarray.h"
#include "common/pyclass.h"
#include "common/pyerr.h"
#include "common/operands.h"
#include "common/pyobj.h"
#include "compiled/registry.h"
#include "core/talib_window.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;

using tavrik::ClassBuilder;
using tavrik::Globals;
namespace cp = tavrik::compiled;
namespace talib_core = tavrik::core::talib;

namespace {

// The kernel table's ta-lib statistics, in its order.
const std::vector<const cp::Kernel*>& statistics() {
    static const std::vector<const cp::Kernel*> all = [] {
        std::vector<const cp::Kernel*> out;
        for (const cp::Kernel* k : cp::kernels()) {
            if (k->talib) out.push_back(k);
        }
        return out;
    }();
    return all;
}

// The ta-lib function a statistic's kernel wraps ("SMA").
const char* library_function(const cp::Kernel& k) { return talib_core::stat_name(k.talib->stat); }

// The statistic whose kernel wraps the ta-lib function `name`, or null.
const cp::Kernel* statistic_wrapping(std::string_view name) {
    for (const cp::Kernel* k : statistics()) {
        if (name == library_function(*k)) return k;
    }
    return nullptr;
}

// A one-dimensional float64 ndarray (any strides), or nothing.
bool is_float_vector(py::handle s) {
    if (!py::isinstance<py::array>(s)) return false;
    auto a = py::reinterpret_borrow<py::array>(s);
    return a.ndim() == 1 && a.dtype().equal(py::dtype::of<double>());
}

// A one-dimensional float64 ndarray read in place through its stride.
tavrik::core::StridedDoubles strided(const py::array& a) {
    return {a.data(), a.strides(0), static_cast<std::size_t>(a.shape(0))};
}

// np.isnan(s).all()
bool all_nan(const Globals& g, py::handle s) {
    if (is_float_vector(s)) {
        const auto v = strided(py::reinterpret_borrow<py::array>(s));
        for (std::size_t i = 0; i < v.size; ++i) {
            if (!std::isnan(v[i])) return false;
        }
        return true;
    }
    return py::bool_(g["np"].attr("isnan")(s).attr("all")());
}

// The stretches [begin, end) of a series free of values that break windows, when the
// series holds such a value after its leading NaN (possibly none, when every value after
// them breaks windows); nothing when it holds none, and the series goes to the library
// whole.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> stretches_between_breaks(
    const tavrik::core::StridedDoubles& v, talib_core::Stat stat) {
    std::vector<std::pair<std::size_t, std::size_t>> stretches;
    const bool broken = talib_core::for_each_stretch(
        stat, v, [&](std::size_t begin, std::size_t end) { stretches.emplace_back(begin, end); });
    if (!broken) return std::nullopt;
    return stretches;
}

// The window statistic of `func`, computed stretch by stretch, when it is one of those of
// the module's `talib`.
std::optional<talib_core::Stat> window_statistic(const Globals& g, py::handle func) {
    py::object name = py::getattr(func, "__name__", py::none());
    if (!py::isinstance<py::str>(name)) return std::nullopt;
    const cp::Kernel* k = statistic_wrapping(name.cast<std::string>());
    if (k == nullptr || k->talib->recurrence) return std::nullopt;
    if (!py::getattr(g["talib"], library_function(*k), py::none()).is(func)) return std::nullopt;
    return k->talib->stat;
}

// Copies a library result of `len` values into out.
void copy_result(py::handle r, double* out, std::size_t len) {
    auto a = py::array_t<double, py::array::forcecast>::ensure(r);
    if (!a) throw py::error_already_set();
    if (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != len) {
        throw py::value_error("the library returned " + std::to_string(a.size()) +
                              " values for a stretch of " + std::to_string(len));
    }
    auto v = a.unchecked<1>();
    for (std::size_t i = 0; i < len; ++i) out[i] = v(static_cast<py::ssize_t>(i));
}

// func over each stretch of s, NaN elsewhere.  A stretch shorter than the window
// has no value; when no stretch is long enough the library still sees the first one, so
// that a window it refuses fails as it would on the whole series.
py::object by_stretches(py::handle func, const py::array& s, py::handle n,
                        const std::vector<std::pair<std::size_t, std::size_t>>& stretches) {
    const auto len = static_cast<std::size_t>(s.shape(0));
    py::array_t<double> out(static_cast<py::ssize_t>(len));
    double* o = out.mutable_data();
    for (std::size_t i = 0; i < len; ++i) o[i] = std::nan("");
    long long window = -1;
    {
        PyObject* w = PyNumber_Index(n.ptr());
        if (w != nullptr) {
            window = PyLong_AsLongLong(w);
            Py_DECREF(w);
        }
        if (PyErr_Occurred()) PyErr_Clear();
    }
    bool called = false;
    for (const auto& [a, b] : stretches) {
        if (window >= 1 && b - a < static_cast<std::size_t>(window)) continue;
        py::object r = func(tavrik::slice(s, py::int_(a), py::int_(b)), n);
        called = true;
        copy_result(r, o + a, b - a);
    }
    if (!called && !stretches.empty()) {
        func(
            tavrik::slice(s, py::int_(stretches.front().first), py::int_(stretches.front().second)),
            n);
    }
    return out;
}

// ------------------------------------------------------------------ kernels

// The kernel of one series: f(s, n) = func(s, n) after the float64 conversion and the
// all-NaN shortcut.
py::object kernel_1(const Globals& g, py::object func, py::object s, py::object n) {
    if (!py::hasattr(s, "dtype")) {
        tavrik::raise_with(
            PyExc_TypeError,
            py::str("{}: an array expected, got {}")
                .format(py::getattr(func, "__name__", py::str("kernel")), tavrik::type_name(s)));
    }
    py::object builtin_float = tavrik::builtin("float");
    if (!py::object(s.attr("dtype")).equal(builtin_float)) {
        s = s.attr("astype")(builtin_float);
    }
    if (all_nan(g, s)) {
        return s;
    }
    if (const auto stat = is_float_vector(s) ? window_statistic(g, func) : std::nullopt) {
        auto arr = py::reinterpret_borrow<py::array>(s);
        if (const auto stretches = stretches_between_breaks(strided(arr), *stat)) {
            return by_stretches(func, arr, n, *stretches);
        }
    }
    return func(s, n);
}

// The kernel of two series: f(s1, s2, n) = func(s1, s2, n), an all-NaN input returned as is.
py::object kernel_2(const Globals& g, py::object func, py::object s1, py::object s2, py::object n) {
    if (all_nan(g, s1)) return s1;
    if (all_nan(g, s2)) return s2;
    return func(s1, s2, n);
}

// functools.wraps(func)(functools.partial(kernel, func)): a new kernel object per call.
py::object wrap_kernel(const Globals& g, const char* kernel, py::object func) {
    py::object partial = py::module_::import("functools").attr("partial");
    return g["wraps"](func)(partial(g[kernel], func));
}

// ------------------------------------------------------------------ nodes

// The window of a node.  An integer (anything the interpreter takes as an index) stands as
// given.  A number of integral value, such as 5.0, becomes that integer: TA-Lib computes
// with it, and the node's shift and the rows it drops must be whole.  Anything else could
// never be evaluated and is refused here, when the node is built.
py::object whole_window(const char* who, const py::object& window) {
    if (PyIndex_Check(window.ptr())) return window;
    if (PyObject* whole = PyNumber_Long(window.ptr())) {
        py::object w = py::reinterpret_steal<py::object>(whole);
        if (w.equal(window)) return w;
    } else if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();  // no integer at all: refused below
    } else {
        throw py::error_already_set();
    }
    tavrik::raise_with(PyExc_TypeError,
                       py::str("{}: window should be an integer, got {!r}").format(who, window));
}

py::object shift_node(py::handle self) {
    // (_shift, ((func, args), window - 1))
    return self.attr("_shift");
}

void define_talib_factor(py::module_& m, const Globals& g) {
    ClassBuilder(m, "TALibFactor", {g["AbstractFactor"]},
                 "封装ta-lib函数的算子\n\n"
                 "Parameters\n"
                 "----------\n"
                 "func : function\n"
                 "    ta-lib函数\n"
                 "factor : tavrik.interface.AbstractFactor\n"
                 "window : int\n"
                 "    滑动窗口大小\n\n"
                 "Examples\n"
                 "--------\n"
                 ">>> TALibFactor(talib.MA, Factor('close'), 6)\n"
                 "MA(Factor('close'))\n")
        .init(
            [g](py::object self, py::object func, py::object factor, py::object window) {
                tavrik::plain_assert(g.isinstance(factor, "AbstractFactor"));
                self.attr("_func") = func;
                self.attr("_factor") = factor;
                self.attr("_window") = whole_window("TALibFactor", window);
            },
            py::arg("func"), py::arg("factor"), py::arg("window"))
        .property("dependencies",
                  [](py::object self) { return self.attr("_factor").attr("dependencies"); })
        .staticmethod(
            "_shift", [](py::object s, py::object n) { return tavrik::slice_from(s, n); },
            py::arg("s"), py::arg("n"))
        .property("expr",
                  [](py::object self) {
                      py::object window = self.attr("_window");
                      py::object inner =
                          py::make_tuple(self.attr("_func"),
                                         py::make_tuple(self.attr("_factor").attr("expr"), window));
                      return py::make_tuple(shift_node(self),
                                            py::make_tuple(inner, window - py::int_(1)));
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

void define_combined_talib_factor(py::module_& m, const Globals& g) {
    ClassBuilder(m, "CombinedTALibFactor", {g["AbstractFactor"]},
                 "组合ta-lib与多因子算子\n\n"
                 "Parameters\n"
                 "----------\n"
                 "func : function\n"
                 "    ta-lib函数\n"
                 "window : int\n"
                 "    窗口大小\n"
                 "factors : tavrik.interface.AbstractFactor\n")
        .init(
            [g](py::object self, py::object func, py::object window, py::args factors) {
                auto aligned = tavrik::align_to_max_shift(g, factors);
                self.attr("_func") = func;
                self.attr("_factors") = aligned.factors;
                self.attr("_window") = whole_window("CombinedTALibFactor", window);
                self.attr("_max_shift") = aligned.max_shift;
            },
            py::arg("func"), py::arg("window"))
        .property("dependencies",
                  [g](py::object self) {
                      py::list deps;
                      for (py::handle f : self.attr("_factors"))
                          deps.append(f.attr("dependencies"));
                      return tavrik::to_list(g["chain"](*deps));
                  })
        .staticmethod(
            "_shift", [](py::object s, py::object n) { return tavrik::slice_from(s, n); },
            py::arg("s"), py::arg("n"))
        .property("expr",
                  [](py::object self) {
                      py::list args;
                      for (py::handle f : self.attr("_factors")) args.append(f.attr("expr"));
                      py::object window = self.attr("_window");
                      args.append(window);
                      py::object inner = py::make_tuple(self.attr("_func"), py::tuple(args));
                      return py::make_tuple(shift_node(self),
                                            py::make_tuple(inner, window - py::int_(1)));
                  })
        .property("shift",
                  [](py::object self) {
                      return (py::object(self.attr("_window")) - py::int_(1)) +
                             py::object(self.attr("_max_shift"));
                  })
        .method("__repr__",
                [](py::object self) {
                    py::list parts;
                    for (py::handle f : self.attr("_factors")) parts.append(py::repr(f));
                    return py::str("{}({})").format(self.attr("_func").attr("__name__"),
                                                    py::str(", ").attr("join")(parts));
                })
        .finish();
}

// ------------------------------------------------------------------ operators

// An operator's docstring in numpy's layout, from its entry's parts.
std::string operator_doc(const cp::Kernel& k) {
    const tavrik::Docstring& d = k.op.doc;
    std::string doc = std::string(d.summary) + " (talib." + library_function(k) + ")\n\n";
    doc += "Parameters\n----------\n";
    for (std::string_view p : d.params) doc.append(p).append("\n");
    doc.append("\nReturns\n-------\n").append(d.returns).append("\n");
    if (!d.tail.empty()) doc.append("\nSee also\n--------\n").append(d.tail).append("\n");
    return doc;
}

// The name of an operator's parameter i ("factor : ..." names factor).
std::string parameter(const cp::Kernel& k, std::size_t i) {
    std::string_view name = k.op.doc.param_name(i);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    return std::string(name);
}

// OP(factor, window): TALibFactor(_wrap_tecnik_func_1(talib.F), factor, window); when the
// entry says so, a window equal to 1 returns the factor itself.  The alias, if any, is
// bound next.
void def_operator(py::module_& m, const Globals& g, const cp::Kernel& k) {
    const char* op = k.op.name.data();
    const char* function = library_function(k);
    const bool shortcut = k.talib->window_one_is_factor;
    m.def(
        op,
        [g, op, function, shortcut](py::object factor, py::object window) -> py::object {
            if (shortcut && window.equal(py::int_(1))) {
                return factor;
            }
            window = whole_window(op, window);
            py::object func = g["talib"].attr(function);
            py::object kernel = g["_wrap_tecnik_func_1"](func);
            return g["TALibFactor"](kernel, factor, window);
        },
        py::arg(parameter(k, 0).c_str()), py::arg(parameter(k, 1).c_str()),
        operator_doc(k).c_str());
    if (!k.op.alias.empty()) m.attr(k.op.alias.data()) = m.attr(op);
}

// The operators' names as __all__ lists them: the operators in the table's order, each
// alias after the name its entry places it behind (its operator unless it names another).
std::vector<std::string_view> listed_operators() {
    std::vector<std::string_view> names;
    std::vector<const cp::Kernel*> aliased;
    for (const cp::Kernel* k : statistics()) {
        names.push_back(k->op.name);
        if (!k->op.alias.empty()) aliased.push_back(k);
    }
    // an alias may follow another alias: place each once what it follows is listed
    while (!aliased.empty()) {
        const std::size_t waiting = aliased.size();
        std::erase_if(aliased, [&](const cp::Kernel* k) {
            const std::string_view after =
                k->talib->alias_after.empty() ? k->op.name : k->talib->alias_after;
            const auto at = std::find(names.begin(), names.end(), after);
            if (at == names.end()) return false;
            names.insert(at + 1, k->op.alias);
            return true;
        });
        if (aliased.size() == waiting) {
            throw std::logic_error("an alias placed after a name tavrik.tecnik does not list");
        }
    }
    return names;
}

// ------------------------------------------------------------------ compatibility mode

constexpr const char* kSetDoc =
    "设置兼容性\n\n"
    "Parameters\n"
    "----------\n"
    "v : {0, 1}, default 0\n"
    "    0: TA_COMPATIBILITY_DEFAULT\n"
    "    1: TA_COMPATIBILITY_METASTOCK\n\n"
    "Returns\n"
    "-------\n"
    "None\n";

constexpr const char* kGetDoc =
    "获取当天ta-lib的兼容行\n\n"
    "Returns\n"
    "-------\n"
    "int\n";

// The TA-Lib native library, loaded anew at each call: the plain name first, then the
// directories of PATH in their own order (the first one that resolves wins).
py::object load_dll() {
    py::module_ sys = py::module_::import("sys");
    py::module_ ctypes = py::module_::import("ctypes");
    py::module_ warnings = py::module_::import("warnings");
    py::object platform = sys.attr("platform");
    const char* name = nullptr;
    if (py::bool_(platform.attr("startswith")("linux"))) {
        name = "libta_lib.so";
    } else if (py::bool_(platform.attr("startswith")("darwin"))) {
        name = "libta_lib.dylib";
    } else {
        warnings.attr("warn")(
            py::str("tecnik_set_compatibility: not implemented on this platform {}")
                .format(platform));
        return py::none();
    }
    try {
        return ctypes.attr("cdll").attr("LoadLibrary")(name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    py::object path = tavrik::get_item(py::module_::import("os").attr("environ"), py::str("PATH"));
    py::object find_library = py::module_::import("ctypes.util").attr("find_library");
    for (py::handle dir : path.attr("split")(":")) {
        py::object found = find_library(py::str(dir) + py::str("/libta_lib"));
        if (!found.is_none()) {
            return ctypes.attr("cdll").attr("LoadLibrary")(found);
        }
    }
    warnings.attr("warn")(py::str("ta-lib library file not found at %PATH!"));
    return py::none();
}

void define_compatibility(py::module_& m, const Globals& g) {
    py::object version = g["talib"].attr("__version__");
    const bool native = version < py::str("0.4.19");
    if (native) {
        m.def("_load_dll", &load_dll);
        m.def(
            "tecnik_set_compatibility",
            [g](py::object v) {
                py::object lib = g["_load_dll"]();
                if (!lib.is_none()) lib.attr("TA_SetCompatibility")(v);
            },
            py::arg("v") = 0, kSetDoc);
        m.def(
            "tecnik_get_compatibility",
            [g]() -> py::object {
                py::object lib = g["_load_dll"]();
                if (lib.is_none()) return py::none();
                return lib.attr("TA_GetCompatibility")();
            },
            kGetDoc);
    } else {
        m.def(
            "tecnik_set_compatibility",
            [g](py::object v) {
                py::object lib = g["talib"];
                lib.attr("set_compatibility")(v);
                // Some ta-lib builds accept the call and keep their one mode: say so
                // rather than let EMA silently compute in another mode than asked.
                py::object now = lib.attr("get_compatibility")();
                if (!now.equal(v)) {
                    py::module_::import("warnings")
                        .attr("warn")(
                            py::str("tecnik_set_compatibility: the installed ta-lib ignores the "
                                    "compatibility mode {}; it stays {}")
                                .format(v, now));
                }
            },
            py::arg("v") = 0, kSetDoc);
        m.def(
            "tecnik_get_compatibility", [g]() { return g["talib"].attr("get_compatibility")(); },
            kGetDoc);
    }
}

// ------------------------------------------------------------------ native statistics

// The native window statistic `name` (a ta-lib function name) over a series: what the
// kernel returns for a genuine ta-lib function, computed without the library.
py::array_t<double> native_window_stat(const std::string& name, py::handle s, int n) {
    const cp::Kernel* k = statistic_wrapping(name);
    if (k == nullptr) throw py::value_error("no native window statistic named " + name);
    const auto stat = k->talib->stat;
    if (!talib_core::period_accepted(stat, n)) {
        throw py::value_error(name + ": period " + std::to_string(n) + " is out of range");
    }
    auto x = tavrik::bind::as_f64(s);
    if (x.ndim() != 1) throw py::value_error(name + ": a one-dimensional series expected");
    auto out = tavrik::bind::new_f64({x.size()});
    const auto in = tavrik::bind::span_of(x);
    auto o = tavrik::bind::out_span(out);
    {
        py::gil_scoped_release release;  // raw buffers only
        talib_core::window_stat(stat, in, n, o);
    }
    return out;
}

bool same_values(const double* a, const double* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return false;
    }
    return true;
}

// True when the native statistic gives, on every probe series, the very values the
// kernel over the library function gives.
bool probe_agrees(const Globals& g, talib_core::Stat stat, py::handle func) {
    for (const auto& series : talib_core::probe_series()) {
        for (int n : {1, 2, 3, 5, 14, 30}) {
            if (!talib_core::period_accepted(stat, n)) continue;
            py::array_t<double> x(static_cast<py::ssize_t>(series.size()), series.data());
            py::array_t<double, py::array::c_style | py::array::forcecast> expected;
            try {
                expected = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
                    kernel_1(g, py::reinterpret_borrow<py::object>(func), x, py::int_(n)));
            } catch (py::error_already_set&) {
                return false;
            }
            if (!expected || static_cast<std::size_t>(expected.size()) != series.size()) {
                PyErr_Clear();
                return false;
            }
            std::vector<double> got(series.size());
            talib_core::window_stat(stat, series, n, got);
            if (!same_values(expected.data(), got.data(), got.size())) return false;
        }
    }
    return true;
}

// For a kernel made by _wrap_tecnik_func_1: the ta-lib name of its statistic when the
// native kernel stands in for it now, else None.  That takes the library's own function
// (also the module's `talib` one, for which the kernel computes NaN-free stretches apart),
// the default compatibility mode and no unstable period for a recurrence (EMA), and
// agreement with the library on the probe series (checked once per function object, kept
// in _native_probes).
py::object native_statistic(const Globals& g, py::handle kernel) {
    py::object args = py::getattr(kernel, "args", py::none());
    py::object keywords = py::getattr(kernel, "keywords", py::none());
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) != 1 ||
        (!keywords.is_none() && py::len(keywords) != 0)) {
        return py::none();
    }
    py::object func = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 0));
    py::object name = py::getattr(func, "__name__", py::none());
    if (!py::isinstance<py::str>(name)) return py::none();
    const cp::Kernel* k = statistic_wrapping(name.cast<std::string>());
    if (k == nullptr) return py::none();
    if (!py::getattr(g["talib"], name, py::none()).is(func)) return py::none();
    py::object library, functions;
    try {
        library = py::module_::import("talib");
        functions = py::module_::import("talib._ta_lib");
    } catch (py::error_already_set&) {
        return py::none();
    }
    if (!py::getattr(functions, name, py::none()).is(func)) return py::none();
    if (k->talib->recurrence) {
        if (!library.attr("get_compatibility")().equal(py::int_(0)) ||
            !library.attr("get_unstable_period")(name).equal(py::int_(0))) {
            return py::none();
        }
    }
    py::dict probes = g["_native_probes"];
    if (probes.contains(name)) {
        py::tuple seen = probes[name];
        if (py::object(seen[0]).is(func)) return py::bool_(seen[1]) ? name : py::object(py::none());
    }
    const bool ok = probe_agrees(g, k->talib->stat, func);
    probes[name] = py::make_tuple(func, ok);
    return ok ? name : py::object(py::none());
}

}  // namespace

TAVRIK_MODULE(tecnik, m) {
    m.attr("__doc__") = py::none();
    py::options options;
    options.disable_function_signatures();

    m.attr("wraps") = py::module_::import("functools").attr("wraps");
    m.attr("chain") = py::module_::import("itertools").attr("chain");
    m.attr("np") = py::module_::import("numpy");
    m.attr("talib") = py::module_::import("talib");
    tavrik::import_from(m, "tavrik.interface", {"AbstractFactor", "ShiftedFactor"});
    py::list all;
    all.append("tecnik_set_compatibility");
    for (std::string_view name : listed_operators()) all.append(py::str(name.data(), name.size()));
    m.attr("__all__") = all;
    const Globals g(m);

    define_compatibility(m, g);

    define_talib_factor(m, g);
    m.def(
        "_tecnik_kernel_1",
        [g](py::object func, py::object s, py::object n) { return kernel_1(g, func, s, n); },
        py::arg("func"), py::arg("s"), py::arg("n"));
    m.def(
        "_wrap_tecnik_func_1",
        [g](py::object func) { return wrap_kernel(g, "_tecnik_kernel_1", func); }, py::arg("func"));

    for (const cp::Kernel* k : statistics()) def_operator(m, g, *k);

    m.def("_native_window_stat", &native_window_stat, py::arg("name"), py::arg("s"), py::arg("n"));
    m.attr("_native_probes") = py::dict();
    m.def(
        "_native_statistic", [g](py::object kernel) { return native_statistic(g, kernel); },
        py::arg("kernel"));

    define_combined_talib_factor(m, g);
    m.def(
        "_tecnik_kernel_2",
        [g](py::object func, py::object s1, py::object s2, py::object n) {
            return kernel_2(g, func, s1, s2, n);
        },
        py::arg("func"), py::arg("s1"), py::arg("s2"), py::arg("n"));
    m.def(
        "_wrap_tecnik_func_2",
        [g](py::object func) { return wrap_kernel(g, "_tecnik_kernel_2", func); }, py::arg("func"));
}
