// tavrik.analysis.assay's set-up: the names the module imports, the notebook probe, the
// result type and its methods, and the progress bar.
#include "common/pyclass.h"
#include "common/pyerr.h"
#include "common/pyobj.h"
#include "common/pystmt.h"
#include "tavrik/analysis/assay_internal.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tavrik::assay {

namespace {

constexpr const char* kResultFields[] = {"ic",
                                         "ic_rolling",
                                         "ic_summary",
                                         "ic_decay",
                                         "quantile_factor_returns",
                                         "quantile_turnover",
                                         "ic_industry_distribute",
                                         "benchmark_return",
                                         "total_return",
                                         "max_drawdown",
                                         "volatility"};

void import_names(py::module_& m) {
    m.attr("random") = py::module_::import("random");
    m.attr("datetime") = py::module_::import("datetime");
    m.attr("logging") = py::module_::import("logging");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    m.attr("defaultdict") = from_import("collections", "defaultdict");
    m.attr("namedtuple") = from_import("collections", "namedtuple");
    m.attr("stats") = from_import("scipy", "stats");
    m.attr("korvane") = py::module_::import("korvane");
    m.attr("winsorize") = from_import("tavrik.analysis.winsorize", "winsorize");
    m.attr("neutralize") = from_import("tavrik.analysis.neutralize", "neutralize");
    m.attr("TavrikUserException") = from_import("tavrik.exception", "TavrikUserException");
    m.attr("InvalidArgument") = from_import("tavrik.exception", "InvalidArgument");
}

// USE_JUPYTER_NOTEBOOK is true only inside a notebook kernel, whose shell class lives in a
// sub-module of ipykernel.  Any failure of the probe (no IPython, ...) leaves it false.
void probe_notebook(py::module_& m) {
    m.attr("USE_JUPYTER_NOTEBOOK") = false;
    try {
        py::module_ ipython = py::module_::import("IPython");
        m.attr("IPython") = ipython;
        py::object shell = ipython.attr("get_ipython")();
        py::object where = py::type::handle_of(shell).attr("__module__");
        if (tavrik::truth(where.attr("startswith")("ipykernel."))) {
            m.attr("USE_JUPYTER_NOTEBOOK") = true;
        }
    } catch (py::error_already_set&) {
        // the probe never fails the import
    }
}

void define_result_type(py::module_& m) {
    py::list fields;
    for (const char* f : kResultFields) {
        fields.append(f);
    }
    py::object cls = m.attr("namedtuple")("FactorAnalysisResult", fields);
    // namedtuple names the calling Python frame's module; made from C++ there is none of
    // ours, and pickling finds the type by this name.
    cls.attr("__module__") = m.attr("__name__");
    m.attr("FactorAnalysisResult") = cls;
}

// Binds a module function as a method of the result type: the class attribute is the
// function itself, and instances pass themselves as its first argument.
void attach_method(py::module_& m, const char* name, const char* function) {
    PyObject* method = PyInstanceMethod_New(m.attr(function).ptr());
    if (method == nullptr) {
        throw py::error_already_set();
    }
    m.attr("FactorAnalysisResult").attr(name) = py::reinterpret_steal<py::object>(method);
}

}  // namespace

void register_setup(py::module_& m) {
    import_names(m);
    probe_notebook(m);
    define_result_type(m);
}

void register_result_methods(py::module_& m) {
    attach_method(m, "draw", "draw_analysis_result");
    attach_method(m, "show", "draw_analysis_result");
    attach_method(m, "save_figs", "save_analysis_figs");
}

void register_progress_bar(py::module_& m) {
    ClassBuilder(m, "ProgressBar")
        .init([](py::object self) {
            self.attr("current") = 0;
            self.attr("end") = 1;
        })
        .method(
            "more",
            [](py::object self, py::object value) {
                PyObject* sum = PyNumber_InPlaceAdd(self.attr("current").ptr(), value.ptr());
                if (sum == nullptr) {
                    throw py::error_already_set();
                }
                self.attr("current") = py::reinterpret_steal<py::object>(sum);
            },
            py::arg("value"))
        .method(
            "update_state", [](py::object self, py::object value) { self.attr("current") = value; },
            py::arg("value"))
        .property("progress", [](py::object self) { return self.attr("current"); })
        .finish();
}

}  // namespace tavrik::assay
