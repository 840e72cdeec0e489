// tavrik.analysis.assay's IC helpers: the IC summary (`ic_summary`) and the guarded IC
// routine (`wrapped_ic_func`).
#include "common/ndarray.h"
#include "common/pyclass.h"
#include "common/pyerr.h"
#include "common/pyobj.h"
#include "common/pystmt.h"
#include "core/information_coefficient.h"
#include "tavrik/analysis/assay_internal.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tavrik::assay {

namespace {

// Runs scipy's one-sample t-test of the ICs against zero, then gets the mean, the deviation and
// the counts by one of two roads: the native `summarize` when both arguments are Series with equal
// indexes, so that pairing by position is pairing by label, and library calls on the objects
// themselves otherwise. Both roads fill the same locals, and the ratios after them are common. The
// t-test, skewness and kurtosis take `ic` itself on either road.
py::dict ic_summary(const Globals& g, py::object ic, py::object ic_p_value) {
    py::object stats = py::module_::import("scipy.stats");
    auto [t_stat, p_value] = unpack<2>(stats.attr("ttest_1samp")(ic, 0));

    py::object pd = g["pd"];
    py::object np = g["np"];
    const bool aligned = py::isinstance(ic, pd.attr("Series")) &&
                         py::isinstance(ic_p_value, pd.attr("Series")) &&
                         tavrik::truth(ic.attr("index").attr("equals")(ic_p_value.attr("index")));
    // The lengths include missing entries, so a NaN IC still weighs in the denominators below.
    // `significant` is divided by the number of p-values, the two signed counts by the number of
    // ICs; the two lengths can differ when the labels do.
    const double n_ic = static_cast<double>(py::len(ic));
    const double n_p = static_cast<double>(py::len(ic_p_value));
    double mean = 0.0, std = 0.0;
    long long positive = 0, negative = 0, significant = 0, sig_positive = 0, sig_negative = 0;
    if (aligned) {
        auto a = bind::as_f64(ic.attr("to_numpy")(py::arg("dtype") = "float64",
                                                  py::arg("na_value") = np.attr("nan")));
        auto p = bind::as_f64(ic_p_value.attr("to_numpy")(py::arg("dtype") = "float64",
                                                          py::arg("na_value") = np.attr("nan")));
        core::information_coefficient::Summary s;
        {
            py::gil_scoped_release nogil;  // plain buffers only
            s = core::information_coefficient::summarize(bind::span_of(a), bind::span_of(p), 0.01);
        }
        mean = s.mean;
        std = s.std;
        positive = s.positive;
        negative = s.negative;
        significant = s.significant;
        sig_positive = s.sig_positive;
        sig_negative = s.sig_negative;
    } else {
        // Differently labelled series pair up by label, as pandas does.
        py::int_ zero(0);
        auto count = [&](py::object mask) { return np.attr("sum")(mask).cast<long long>(); };
        py::object sig = compare(ic_p_value, Py_LT, py::float_(0.01));
        mean = ic.attr("mean")().cast<double>();
        std = ic.attr("std")().cast<double>();
        // Zero counts as positive here but has no sign in the significant counts: ICs 0.05, 0 and
        // -0.02 with p-values 0.001, 0.005 and 0.2 give positive 2, negative 1, significant 2,
        // sig_positive 1 and sig_negative 0.
        positive = count(compare(ic, Py_GE, zero));
        negative = count(compare(ic, Py_LT, zero));
        significant = count(sig);
        sig_positive = count(compare(ic, Py_GT, zero) & sig);
        sig_negative = count(compare(ic, Py_LT, zero) & sig);
    }
    py::dict out;
    out["mean"] = mean;
    out["std"] = std;
    out["positive"] = positive;
    out["negative"] = negative;
    out["significance"] = static_cast<double>(significant) / n_p;
    out["sig_positive"] = static_cast<double>(sig_positive) / n_ic;
    out["sig_negative"] = static_cast<double>(sig_negative) / n_ic;
    out["t_stat"] = t_stat.cast<double>();
    out["p_value"] = p_value.cast<double>();
    out["skew"] = stats.attr("skew")(ic).cast<double>();
    out["kurtosis"] = stats.attr("kurtosis")(ic).cast<double>();
    out["ir"] = mean / std;  // IEEE division: inf or NaN for a zero deviation
    return out;
}

}  // namespace

void register_ic_summary(py::module_& m) {
    Globals g(m);
    m.def(
        "ic_summary",
        [g](py::object ic, py::object ic_p_value) { return ic_summary(g, ic, ic_p_value); },
        py::arg("ic"), py::arg("ic_p_value"));
}

void register_wrapped_ic(py::module_& m) {
    Globals g(m);

    // The empty-cross-section answer: one constant pair of integer zeros.
    py::tuple empty_ic = py::make_tuple(0, 0);
    m.def(
        "wrapped_ic_func",
        [g, empty_ic](py::object f) {
            return py::cpp_function(
                [g, empty_ic, f](py::object x, py::object y) -> py::object {
                    // The mask comes from `x` alone: x = [1, NaN, 3] and y = [4, 5, 6] reach `f`
                    // as [1, 3] and [4, 6], while a NaN in `y` opposite a valid `x` is passed on.
                    py::object mask = ~g["np"].attr("isnan")(x);
                    py::object kept_x = get_item(x, mask);
                    py::object kept_y = get_item(y, mask);
                    // With nothing left `f` is not called at all, so a routine that rejects empty
                    // input does not raise here.
                    if (py::len(kept_x) == 0) {
                        return empty_ic;
                    }
                    return f(kept_x, kept_y);
                },
                py::name("wrap"), py::arg("x"), py::arg("y"));
        },
        py::arg("f"), py::pos_only());
}

}  // namespace tavrik::assay
