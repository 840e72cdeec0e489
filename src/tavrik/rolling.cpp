// tavrik.rolling: rolling-window statistics.
//
// Two node classes, RollingWindowFactor (one input; expr (kernel, (input, window)))
// and CombinedRollingWindowFactor (inputs aligned to a common shift; expr
// (kernel, (window, input 1, ..., input k)) with the window FIRST), and the
// operators that build them around this module's kernels.  Operators look the
// node class and the kernel up by name at each call, so both can be replaced.
//
// The numeric kernels (count, ts_rank, product, covariance, regression, zscore, skew,
// kurt, avedev, ts_argmax, ts_argmin, correlation) and their operators are made from the
// module's entries of the kernel table (compiled/kernels_rolling.cpp: names, arguments and
// their rules, documentation, the run over src/core/rolling.h), in the entries' order; a
// kernel binds through common/kernel_binding.h, which the compiled plans share.
#include <pybind11/pybind11.h>

#include <array>
#include <string>
#include <string_view>

#include "common/kernel_binding.h"
#include "common/operands.h"
#include "common/pyclass.h"
#include "common/pyerr.h"
#include "common/pyobj.h"
#include "compiled/registry.h"

namespace py = pybind11;
namespace cp = tavrik::compiled;
using tavrik::ClassBuilder;
using tavrik::Globals;

namespace {

// ------------------------------------------------------------------ nodes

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

// ------------------------------------------------------------------ operators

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

// The operator of a kernel entry: OP(factor, window) builds RollingWindowFactor(kernel,
// window, factor); for a kernel of two series OP(a, b, window) builds
// CombinedRollingWindowFactor(kernel, window, a, b) (b first with `swap`).  Its parameters
// are named by its documentation: "Y: ..." names Y.
void def_operator(py::module_& m, const Globals& g, const cp::Kernel& k) {
    const cp::Operator& op = k.op;
    std::array<std::string, 3> names;
    for (std::size_t i = 0; i < op.doc.params.size(); ++i) {
        names[i] = std::string(op.doc.param_name(i));
    }
    const char* name = op.name.data();
    const char* kernel = k.name.data();
    const std::string doc = op.doc.text();
    if (k.params[0].rule != cp::ArgRule::Window) {
        m.def(
            name,
            [g, name, kernel](py::object factor, py::object window) {
                check_window(name, window);
                return g.or_builtin("RollingWindowFactor")(g.or_builtin(kernel), window, factor);
            },
            py::arg(names[0].c_str()), py::arg(names[1].c_str()), doc.c_str());
    } else {
        const bool swap = op.swap;
        m.def(
            name,
            [g, name, kernel, swap](py::object x, py::object y, py::object window) {
                check_window(name, window);
                return g.or_builtin("CombinedRollingWindowFactor")(g.or_builtin(kernel), window,
                                                                   swap ? y : x, swap ? x : y);
            },
            py::arg(names[0].c_str()), py::arg(names[1].c_str()), py::arg(names[2].c_str()),
            doc.c_str());
    }
    if (!op.alias.empty()) m.attr(op.alias.data()) = m.attr(name);
}

// EVERY(factor, window): COUNT(factor, window) == window.
py::object every(const Globals& g, py::object factor, py::object window) {
    check_window("EVERY", window);
    py::object counted = g.or_builtin("COUNT")(factor, window);
    return g.or_builtin("BinaryCombinedFactor")(g.or_builtin("np").attr("equal"), counted, window);
}

// EVERY is COUNT of the window compared with the window.
void def_every(py::module_& m, const Globals& g) {
    m.def(
        "EVERY", [g](py::object factor, py::object window) { return every(g, factor, window); },
        py::arg("factor"), py::arg("window"),
        tavrik::Docstring{"滚动判断窗口内的值是否全部为真",
                          {"factor: 因子", "window: int, 窗口大小"},
                          "BinaryCombinedFactor",
                          "\n"}
            .text()
            .c_str());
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
    py::list all;  // filled below, each alias before the name it stands for
    m.attr("__all__") = all;
    const Globals g(m);

    // Each kernel just before its operator; each node class before the first operator
    // that builds it; EVERY after TS_RANK.
    define_rolling_window_factor(m, g);
    for (const cp::Kernel* k : cp::kernels("tavrik.rolling")) {
        if (k->params[0].rule == cp::ArgRule::Window &&
            !py::hasattr(m, "CombinedRollingWindowFactor")) {
            define_combined_rolling_window_factor(m, g);
        }
        tavrik::bind::def_series_kernel(m, *k);
        def_operator(m, g, *k);
        if (!k->op.alias.empty()) all.append(k->op.alias.data());
        all.append(k->op.name.data());
        if (k->name == "ts_rank") {
            def_every(m, g);
            all.append("EVERY");
        }
    }
}
