// tavrik.analysis.neutralize: regression residuals of one date's factor values.
//
// `neutralize(series, method, industry_tag=None, data=None)` aligns the industry tags and
// the regressors to the series' index (pandas reindex), builds the method's design in a
// float64 buffer (log market caps, exposures, 0/1 industry dummies) and takes the
// least-squares residuals in C++ (core/least_squares.h, a rank-revealing QR: rank-deficient
// designs such as an all-zero dummy or two equal columns are fine).  No intercept is added
// by any method.  Rows left out of the fit come back as NaN; the result is indexed like the
// input, in its order.
//
// Deliberate choices:
//   - A row whose factor value or any regressor is not finite is left out of the fit, not
//     only a missing one: a zero market cap has the logarithm -inf, which would otherwise
//     poison every residual of the date.
//   - "style" without exposures (the data source has none for the date and answers None)
//     has no regressor, so the values come back unchanged instead of failing the whole
//     analysis; the analysis driver should skip such a date the way it skips a date without
//     market caps.  "industry_style" without exposures regresses on the dummies alone.
//   - The market methods without `data`, and the industry methods without `industry_tag`,
//     raise AttributeError naming the missing argument.
//   - The dummies come from the distinct tags (pandas factorize); a missing tag (NaN, None)
//     matches no column.  The residuals do not depend on the column order.
//
// `pd` and `np` are module globals read at each call.  statsmodels is not needed: the
// fit is native, and the tests compare it with statsmodels' OLS on the same rows.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/ndarray.h"
#include "common/pyclass.h"
#include "common/pymodule.h"
#include "common/pyerr.h"
#include "core/least_squares.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;
namespace bind = tavrik::bind;

using tavrik::Globals;

namespace {

enum class Method { none, market, industry_market, industry, style, industry_style };

// Exact string equality with the method names; anything else (another type included)
// does no regression.
Method method_of(py::handle method) {
    if (!PyUnicode_Check(method.ptr())) return Method::none;
    const auto is = [&](const char* name) {
        return PyUnicode_CompareWithASCIIString(method.ptr(), name) == 0;
    };
    if (is("market")) return Method::market;
    if (is("industry_market")) return Method::industry_market;
    if (is("industry")) return Method::industry;
    if (is("style")) return Method::style;
    if (is("industry_style")) return Method::industry_style;
    return Method::none;
}

// Values of a Series or the columns of a DataFrame as float64, missing values as NaN:
// a (rows, k) array for a table, (rows,) for a series.
py::array float64_with_nan(const Globals& g, py::handle obj) {
    py::object np = g["np"];
    py::object values = obj.attr("to_numpy")(py::arg("dtype") = np.attr("float64"),
                                             py::arg("na_value") = np.attr("nan"));
    return np.attr("asarray")(values, py::arg("dtype") = np.attr("float64"));
}

// The regressor columns of `data` (already aligned: rows == n), appended column-major.
void append_data(const Globals& g, py::handle data, std::size_t n, bool log, std::vector<double>& x,
                 std::size_t& m) {
    py::array values = float64_with_nan(g, data);
    if (values.ndim() > 2)
        throw py::value_error("neutralize: data must be a Series or a DataFrame");
    const std::size_t k = values.ndim() == 2 ? static_cast<std::size_t>(values.shape(1)) : 1;
    if (static_cast<std::size_t>(values.shape(0)) != n) {
        throw py::value_error("neutralize: data does not align with the series");
    }
    auto a = values.unchecked<double>();
    x.resize((m + k) * n);
    for (std::size_t j = 0; j < k; ++j) {
        double* col = x.data() + (m + j) * n;
        for (std::size_t i = 0; i < n; ++i) {
            const auto r = static_cast<py::ssize_t>(i);
            const double v = values.ndim() == 2 ? a(r, static_cast<py::ssize_t>(j)) : a(r);
            col[i] = log ? std::log(v) : v;
        }
    }
    m += k;
}

// One 0/1 column per distinct tag, appended column-major; a missing tag is 0 everywhere.
void append_dummies(const Globals& g, py::handle tags, std::size_t n, std::vector<double>& x,
                    std::size_t& m) {
    py::object np = g["np"];
    py::tuple fact = g["pd"].attr("factorize")(tags);
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> codes =
        np.attr("asarray")(fact[0], py::arg("dtype") = np.attr("int64"));
    const std::size_t k = py::len(fact[1]);
    if (static_cast<std::size_t>(codes.size()) != n) {
        throw py::value_error("neutralize: industry_tag does not align with the series");
    }
    x.resize((m + k) * n, 0.0);
    const std::int64_t* c = codes.data();
    for (std::size_t i = 0; i < n; ++i) {
        if (c[i] >= 0) x[(m + static_cast<std::size_t>(c[i])) * n + i] = 1.0;
    }
    m += k;
}

[[noreturn]] void missing(py::handle method, const char* argument, const char* what) {
    tavrik::raise_with(
        PyExc_AttributeError,
        py::str("neutralize: method '{}' needs {} ({}), got None").format(method, argument, what));
}

py::object neutralize(const Globals& g, py::object series, py::object method,
                      py::object industry_tag, py::object data) {
    py::object index = series.attr("index");
    if (!industry_tag.is_none()) industry_tag = industry_tag.attr("reindex")(index);
    if (!data.is_none()) data = data.attr("reindex")(index);

    const Method how = method_of(method);
    const bool no_exposures = how == Method::style && data.is_none();
    if (how == Method::none || no_exposures) return series.attr("reindex")(index);

    const bool market = how == Method::market || how == Method::industry_market;
    const bool industry =
        how == Method::industry_market || how == Method::industry || how == Method::industry_style;
    if (market && data.is_none()) missing(method, "data", "market caps");
    if (industry && industry_tag.is_none()) missing(method, "industry_tag", "industry tags");

    bind::f64array y = bind::as_f64(float64_with_nan(g, series));
    if (y.ndim() != 1) throw py::value_error("neutralize: series must be one-dimensional");
    const std::size_t n = static_cast<std::size_t>(y.size());
    std::vector<double> x;
    std::size_t m = 0;
    if (how != Method::industry && !data.is_none()) append_data(g, data, n, market, x, m);
    if (industry) append_dummies(g, industry_tag, n, x, m);

    auto out = bind::new_f64({static_cast<py::ssize_t>(n)});
    {
        // plain buffers only: no Python object is touched here
        py::gil_scoped_release nogil;
        tavrik::core::least_squares_residuals(bind::span_of(y), x, m, bind::out_span(out));
    }
    return g["pd"].attr("Series")(out, py::arg("index") = index, py::arg("copy") = false);
}

}  // namespace

TAVRIK_MODULE(neutralize, m) {
    m.attr("__doc__") = py::none();
    py::options options;
    options.disable_function_signatures();

    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    const Globals g(m);

    m.def(
        "neutralize",
        [g](py::object series, py::object method, py::object industry_tag, py::object data) {
            return neutralize(g, series, method, industry_tag, data);
        },
        py::arg("series"), py::arg("method"), py::arg("industry_tag") = py::none(),
        py::arg("data") = py::none());
}
