// tavrik.analysis.winsorize: clipping one date's factor values.
//
// Three rules and a pass-through, chosen by name through `winsorize`.  The bounds
// (mean/std, percentiles, median/MAD) and the clipping run in C++ over the series'
// float64 values (core/winsorize.h); the result is a new Series with the input's index
// and name.  Missing values stay missing and take no part in any bound.
//
// Deliberate choices:
//   - The percentile bounds are taken over the present values only: over all values,
//     one missing stock would make both bounds NaN and leave the whole date unclipped.
//     Without any present value (an empty or all-missing series) nothing is clipped.
//   - A percent outside 0..100 is refused with numpy's ValueError text.
//
// `WINSORIZE_METHODS` and `InvalidArgument` are module globals read at each call, so an
// entry added to the dictionary at run time is a valid method.  Like the module body it
// mirrors, the module binds numpy and InvalidArgument only; pandas is imported where a
// result is built.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/ndarray.h"
#include "common/pyclass.h"
#include "common/pymodule.h"
#include "common/pyerr.h"
#include "common/pyobj.h"
#include "core/winsorize.h"

#include <string>

namespace py = pybind11;
namespace winsor = tavrik::core::winsor;
namespace bind = tavrik::bind;

using tavrik::Globals;

namespace {

// The series' values as float64 (missing values of any dtype as NaN).
bind::f64array series_values(const Globals& g, py::handle series, const char* func) {
    if (!py::isinstance(series, py::module_::import("pandas").attr("Series"))) {
        throw py::type_error(std::string(func) + ": series must be a pandas Series, got " +
                             tavrik::type_name(series));
    }
    py::object np = g["np"];
    return bind::as_f64(series.attr("to_numpy")(py::arg("dtype") = np.attr("float64"),
                                                py::arg("na_value") = np.attr("nan")));
}

double real(py::handle v) {
    return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
}

// Clip the series to the bounds that `rule` finds in its values; a new Series.
template <class Rule>
py::object clipped(const Globals& g, py::handle series, const char* func, Rule rule) {
    bind::f64array values = series_values(g, series, func);
    auto out = bind::new_f64({values.size()});
    {
        // plain buffers only: no Python object is touched here
        py::gil_scoped_release nogil;
        const winsor::Bounds b = rule(bind::span_of(values));
        winsor::clip(bind::span_of(values), b, bind::out_span(out));
    }
    return py::module_::import("pandas").attr("Series")(
        out, py::arg("index") = series.attr("index"), py::arg("name") = series.attr("name"),
        py::arg("copy") = false);
}

double percent(py::handle fraction) {
    const double p = real(fraction) * 100.0;
    if (!(p >= 0.0 && p <= 100.0))
        throw py::value_error("Percentiles must be in the range [0, 100]");
    return p;
}

}  // namespace

TAVRIK_MODULE(winsorize, m) {
    m.attr("__doc__") = py::none();
    py::options options;
    options.disable_function_signatures();

    m.attr("np") = py::module_::import("numpy");
    m.attr("InvalidArgument") = py::module_::import("tavrik.exception").attr("InvalidArgument");
    const Globals g(m);

    m.def(
        "winsorize_std",
        [g](py::object series, py::object n) {
            const double k = real(n);
            return clipped(g, series, "winsorize_std",
                           [k](std::span<const double> x) { return winsor::std_bounds(x, k); });
        },
        py::arg("series"), py::arg("n") = 3);
    m.def(
        "winsorize_percentile",
        [g](py::object series, py::object left, py::object right) {
            const double lo = percent(left);
            const double hi = percent(right);
            return clipped(g, series, "winsorize_percentile", [lo, hi](std::span<const double> x) {
                return winsor::percentile_bounds(x, lo, hi);
            });
        },
        py::arg("series"), py::arg("left") = 0.025, py::arg("right") = 0.975);
    m.def(
        "winsorize_mad",
        [g](py::object series, py::object n) {
            const double k = real(n);
            return clipped(g, series, "winsorize_mad",
                           [k](std::span<const double> x) { return winsor::mad_bounds(x, k); });
        },
        py::arg("series"), py::arg("n") = 3);

    py::dict methods;
    methods["std"] = m.attr("winsorize_std");
    methods["percentile"] = m.attr("winsorize_percentile");
    methods["mad"] = m.attr("winsorize_mad");
    methods["none"] =
        py::cpp_function([](py::object x) { return x; }, py::name("<lambda>"), py::arg("x"));
    m.attr("WINSORIZE_METHODS") = methods;

    m.def(
        "winsorize",
        [g](py::object series, py::object how) {
            py::object table = g["WINSORIZE_METHODS"];
            if (!tavrik::contains(table, how)) {
                tavrik::raise_with(g["InvalidArgument"],
                                   py::str("invalid winsorize method: {}. valid methods: {}")
                                       .format(how, tavrik::to_list(table)));
            }
            return tavrik::get_item(table, how)(series);
        },
        py::arg("series"), py::arg("how"));
}
