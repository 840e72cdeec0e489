// tavrik.transverse: cross-sectional operators over date-by-instrument tables.
//
// Node classes (TransverseFactor, UnaryTransverseFactor, CombinedTransverseFactor) are
// ordinary Python classes made from C++ (common/pyclass.h); a cross-sectional node is a
// terminal node whose `execute` receives whole tables.  The ten operators check their
// options and build nodes around the table kernels.
//
// The table kernels (rank, scale, demean, zscore, quantile, top, bottom,
// industry_neutralize, regression, fillna) and their operators are made from the
// module's entries of the kernel table (compiled/kernels_cross_section.cpp: options and
// their kinds, documentation, the run over src/core/transverse.h), in the entries' order,
// through common/kernel_binding.h: a kernel converts a DataFrame to a float64 buffer while
// holding the GIL, runs without it, and wraps the result in a new DataFrame with the
// input's index and columns.  The input table is never written.  `rank` hands keywords
// other than method/ascending, and non-numeric tables, to pandas' own DataFrame.rank.
// The engine runs the same entries on its own matrices (compiled/compiler.h).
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

#include "common/kernel_binding.h"
#include "common/pyclass.h"
#include "common/pyerr.h"
#include "common/pyobj.h"
#include "compiled/registry.h"
#include "core/transverse.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;
namespace cs = tavrik::core::cs;
namespace cp = tavrik::compiled;

using tavrik::ClassBuilder;
using tavrik::Globals;
using tavrik::not_implemented;
using tavrik::one_item_list;
using tavrik::bind::TableArg;

namespace {

// ---- kernels ---------------------------------------------------------------

// rank's road for what the native kernel does not take: pandas' own DataFrame.rank.
py::object pandas_rank(const Globals& g, py::object df, py::kwargs kwargs) {
    for (const char* dup : {"axis", "pct"}) {
        if (kwargs.contains(dup)) {
            throw py::type_error(std::string("rank() got multiple values for keyword argument '") +
                                 dup + "'");
        }
    }
    tavrik::bind::require_frame(g, df, "rank", "df");
    return df.attr("rank")(**kwargs, py::arg("axis") = 1, py::arg("pct") = true);
}

// quantile's refusal: the date whose bin edges repeat, and the edges.
[[noreturn]] void repeated_edges(const TableArg& in, std::size_t bad, const cp::Options& o) {
    std::vector<double> row;
    for (std::size_t c = 0; c < in.t.cols; ++c) {
        const double v = in.data()[in.t.at(bad, c)];
        if (v == v) row.push_back(v);
    }
    std::sort(row.begin(), row.end());
    const std::size_t nbins = o.bins;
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

tavrik::bind::TableHooks hooks_of(const Globals& g, const cp::Kernel& k) {
    tavrik::bind::TableHooks hooks;
    if (k.table.form == cp::TableForm::Keywords) {
        hooks.other_road = [g](py::object df, py::kwargs kwargs) {
            return pandas_rank(g, df, kwargs);
        };
    }
    if (k.option(cp::OptionKind::Bins) != nullptr) hooks.refused = repeated_edges;
    return hooks;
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

// OP(factor, <options>): the options checked (in order) when the node is built, so that a
// formula with a bad option fails where it is written rather than at evaluation; then
// UnaryTransverseFactor(kernel, factor, **options), an industry source positionally.
py::object unary_operator(const Globals& g, const cp::Kernel& k, py::handle factor,
                          const std::vector<py::object>& given) {
    if (!k.op.notice.empty()) py::print(std::string(k.op.notice));
    for (std::size_t i = 0; i < k.options.size(); ++i) {
        tavrik::bind::check_option(k.options[i], given[i]);
    }
    py::list args;
    args.append(g[k.name.data()]);
    args.append(factor);
    py::kwargs kwargs;
    for (std::size_t i = 0; i < k.options.size(); ++i) {
        if (k.options[i].kind == cp::OptionKind::IndustrySource) {
            args.append(given[i]);
        } else {
            kwargs[k.options[i].name.data()] = given[i];
        }
    }
    return g["UnaryTransverseFactor"](*py::tuple(args), **kwargs);
}

// OP(Y, *X, add_const): CombinedTransverseFactor(partial(kernel, add_const=...), Y, *X).
py::object regression_operator(const Globals& g, const cp::Kernel& k, py::object Y, py::args X,
                               py::object option) {
    if (X.empty()) {
        tavrik::raise_with(PyExc_ValueError, py::str("CS_REGRESSION: at least one X required"));
    }
    py::kwargs kw;
    kw[k.options[0].name.data()] = option;
    py::object bound = g["partial"](g[k.name.data()], **kw);
    py::tuple call(1 + 1 + X.size());
    call[0] = bound;
    call[1] = Y;
    for (std::size_t i = 0; i < X.size(); ++i) call[2 + i] = X[i];
    return g["CombinedTransverseFactor"](*call);
}

// The operator of a kernel entry; its first parameter named by its documentation.
void def_operator(py::module_& m, const Globals& g, const cp::Kernel& k) {
    const std::string operand(k.op.doc.param_name(0));
    const std::string doc = k.op.doc.text();
    const char* name = k.op.name.data();
    auto opt = [&](std::size_t i) {
        return py::arg(k.options[i].name.data()) = tavrik::bind::default_of(k.options[i]);
    };
    if (k.table.form == cp::TableForm::Regressors) {
        m.def(
            name,
            [g, &k](py::object Y, py::args X, py::object option) {
                return regression_operator(g, k, Y, X, option);
            },
            py::arg(operand.c_str()), opt(0), doc.c_str());
        return;
    }
    switch (k.options.size()) {
        case 0:
            m.def(
                name, [g, &k](py::object factor) { return unary_operator(g, k, factor, {}); },
                py::arg(operand.c_str()), doc.c_str());
            return;
        case 1:
            m.def(
                name,
                [g, &k](py::object factor, py::object a) {
                    return unary_operator(g, k, factor, {a});
                },
                py::arg(operand.c_str()), opt(0), doc.c_str());
            return;
        default:
            m.def(
                name,
                [g, &k](py::object factor, py::object a, py::object b) {
                    return unary_operator(g, k, factor, {a, b});
                },
                py::arg(operand.c_str()), opt(0), opt(1), doc.c_str());
            return;
    }
}

}  // namespace

PYBIND11_MODULE(transverse, m) {
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
    m.attr("partial") = py::module_::import("functools").attr("partial");
    m.attr("AbstractFactor") = py::module_::import("tavrik.interface").attr("AbstractFactor");
    const std::vector<const cp::Kernel*> kernels = cp::kernels("tavrik.transverse");
    py::list all;
    for (const cp::Kernel* k : kernels) all.append(k->op.name.data());
    m.attr("__all__") = all;
    const Globals g(m);
    define_transverse_factor(m, g);
    define_unary_transverse_factor(m, g);

    // Each kernel just before its operator (an operator defined `after_next` waits for the
    // next kernel: top, bottom, TOP, BOTTOM); CombinedTransverseFactor before regression.
    std::vector<const cp::Kernel*> waiting;
    for (const cp::Kernel* k : kernels) {
        if (k->table.form == cp::TableForm::Regressors &&
            !py::hasattr(m, "CombinedTransverseFactor")) {
            define_combined_transverse_factor(m, g);
        }
        tavrik::bind::def_table_kernel(m, g, *k, hooks_of(g, *k));
        if (k->op.after_next) {
            waiting.push_back(k);
            continue;
        }
        for (const cp::Kernel* w : waiting) def_operator(m, g, *w);
        waiting.clear();
        def_operator(m, g, *k);
    }
}
