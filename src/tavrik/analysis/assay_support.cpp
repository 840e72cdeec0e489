// Support half of tavrik.analysis.assay: module set-up, the result type, the progress bar,
// date conversions, the IC helpers, normalisation, the infinity filter and the
// neutralisation option.  Forward returns and rebalancing dates are in assay_returns.cpp,
// drawing and saving in assay_charts.cpp.
#include "common/ndarray.h"
#include "common/pyclass.h"
#include "common/pyerr.h"
#include "common/pyobj.h"
#include "common/pystmt.h"
#include "core/information_coefficient.h"
#include "core/infinity_filter.h"
#include "core/sample_moments.h"
#include "tavrik/analysis/assay_internal.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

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

bool is_date(const Globals& g, py::handle d) {
    py::object dt = g["datetime"];
    return py::isinstance(d, dt.attr("date")) || py::isinstance(d, dt.attr("datetime"));
}

bool is_float_series(const Globals& g, py::handle obj) {
    return py::isinstance(obj, g["pd"].attr("Series")) &&
           obj.attr("dtype").equal(g["np"].attr("float64"));
}

py::object normalize(const Globals& g, py::object data) {
    if (is_float_series(g, data)) {
        auto values = bind::as_f64(data.attr("to_numpy")());
        auto out = bind::new_f64({static_cast<py::ssize_t>(values.size())});
        {
            py::gil_scoped_release nogil;  // plain buffers only
            core::sample_moments::standard_scores(bind::span_of(values), bind::out_span(out));
        }
        return g["pd"].attr("Series")(out, py::arg("index") = data.attr("index"),
                                      py::arg("name") = data.attr("name"), py::arg("copy") = false);
    }
    // Any other input takes the literal road, with its library semantics (integer zeros for
    // an integer series, pandas' error for a table).
    py::object std = data.attr("std")();
    if (std.not_equal(py::int_(0))) {  // a NaN deviation is not 0 either
        return (data - data.attr("mean")()) / std;
    }
    py::object r = data.attr("copy")();
    r.attr("iloc")[py::slice(py::none(), py::none(), py::none())] = 0;
    return r;
}

py::dict ic_summary(const Globals& g, py::object ic, py::object ic_p_value) {
    py::object stats = py::module_::import("scipy.stats");
    auto [t_stat, p_value] = unpack<2>(stats.attr("ttest_1samp")(ic, 0));

    py::object pd = g["pd"];
    py::object np = g["np"];
    const bool aligned = py::isinstance(ic, pd.attr("Series")) &&
                         py::isinstance(ic_p_value, pd.attr("Series")) &&
                         tavrik::truth(ic.attr("index").attr("equals")(ic_p_value.attr("index")));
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

// Positive infinities become the largest finite value of the whole table, negative ones the
// smallest, in the table itself.
void filter_inf_inplace(const Globals& g, py::object df) {
    py::object np = g["np"];
    py::object values = df.attr("values");
    const std::string kind = values.attr("dtype").attr("kind").cast<std::string>();
    const bool numeric = kind == "f" || kind == "i" || kind == "u" || kind == "b";
    if (!numeric || values.attr("size").cast<py::ssize_t>() == 0) {
        // Other tables go the masked-array way (an empty one raises numpy's reduction error).
        py::object masked = np.attr("ma").attr("masked_invalid")(values);
        py::object lo = masked.attr("min")();
        py::object hi = masked.attr("max")();
        df.attr("replace")(np.attr("inf"), hi, py::arg("inplace") = true);
        df.attr("replace")(-np.attr("inf").cast<double>(), lo, py::arg("inplace") = true);
        return;
    }
    if (kind != "f") {
        return;  // integer and boolean tables hold no infinity
    }
    // Instrument-major: the transpose of pandas' (dates x instruments) block is contiguous.
    auto buf = bind::as_f64(values.attr("T"));
    const auto cols = static_cast<std::size_t>(buf.shape(0));
    const auto rows = static_cast<std::size_t>(buf.shape(1));
    double lo = 0.0, hi = 0.0;
    bool found = false;
    std::vector<std::size_t> bad;
    {
        py::gil_scoped_release nogil;  // plain buffers only
        // the extremes are only needed (and only scanned for) when there is an infinity
        const double* data = buf.data();
        std::vector<std::vector<std::size_t>> per_block;
        std::mutex block_mutex;
        for_column_blocks(cols, rows, [&](std::size_t first, std::size_t last) {
            std::vector<std::size_t> here = core::infinity_filter::columns_with_infinity(
                {data + first * rows, (last - first) * rows}, rows, last - first);
            for (std::size_t& c : here) c += first;
            std::lock_guard lock(block_mutex);
            per_block.push_back(std::move(here));
        });
        for (const auto& here : per_block) bad.insert(bad.end(), here.begin(), here.end());
        std::sort(bad.begin(), bad.end());
        if (!bad.empty())
            found = core::infinity_filter::finite_extremes(bind::span_of(buf), lo, hi);
    }
    if (bad.empty()) {
        return;
    }
    if (!found) {
        // No finite value to clip to: the infinities become missing values.
        lo = hi = std::numeric_limits<double>::quiet_NaN();
    }
    if (!df.attr("dtypes").attr("eq")(np.attr("float64")).attr("all")().cast<bool>()) {
        // Mixed float types: pandas replaces column by column in each column's own type.
        df.attr("replace")(np.attr("inf"), hi, py::arg("inplace") = true);
        df.attr("replace")(-std::numeric_limits<double>::infinity(), lo, py::arg("inplace") = true);
        return;
    }
    // Only the columns that hold an infinity are rewritten, in the table itself.
    py::array_t<std::int64_t> positions(static_cast<py::ssize_t>(bad.size()));
    for (std::size_t k = 0; k < bad.size(); ++k) {
        positions.mutable_data()[k] = static_cast<std::int64_t>(bad[k]);
    }
    auto fixed = bind::as_f64(get_item(buf, positions));  // a new array: ours to write
    core::infinity_filter::replace_infinities(
        {fixed.mutable_data(), static_cast<std::size_t>(fixed.size())}, lo, hi);
    df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), positions)] =
        fixed.attr("T");
}

py::tuple parse_neutralization(py::object how) {
    py::object method = how;
    py::object styles = py::none();
    if (py::isinstance<py::tuple>(how)) {
        auto [first, second] = unpack<2>(how);
        method = first;
        styles = second;
    }
    const bool takes_styles =
        method.equal(py::str("style")) || method.equal(py::str("industry_style"));
    if (!takes_styles && !styles.is_none()) {
        raise_with(PyExc_ValueError, py::str("invalid neutralization method"));
    }
    return py::make_tuple(method, styles);
}

void define_progress_bar(py::module_& m) {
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

}  // namespace

void register_support(py::module_& m) {
    import_names(m);
    probe_notebook(m);
    define_result_type(m);
    Globals g(m);

    register_charts(m);
    attach_method(m, "draw", "draw_analysis_result");
    attach_method(m, "show", "draw_analysis_result");
    attach_method(m, "save_figs", "save_analysis_figs");

    m.def("normalize", [g](py::object data) { return normalize(g, data); }, py::arg("data"));
    m.def(
        "ic_summary",
        [g](py::object ic, py::object ic_p_value) { return ic_summary(g, ic, ic_p_value); },
        py::arg("ic"), py::arg("ic_p_value"));
    m.def(
        "date2str",
        [g](py::object d) -> py::object {
            return is_date(g, d) ? d.attr("strftime")("%Y-%m-%d") : d;
        },
        py::arg("d"), py::pos_only());
    m.def(
        "date2int",
        [g](py::object d) -> py::object {
            if (!is_date(g, d)) {
                return d;
            }
            py::object year = d.attr("year");
            py::object month = d.attr("month");
            py::object day = d.attr("day");
            return year * py::int_(10000) + month * py::int_(100) + day;
        },
        py::arg("d"), py::pos_only());

    register_returns(m);

    m.def("_filter_inf_inplace", [g](py::object df) { filter_inf_inplace(g, df); }, py::arg("df"));

    // The empty-cross-section answer: one constant pair of integer zeros.
    py::tuple empty_ic = py::make_tuple(0, 0);
    m.def(
        "wrapped_ic_func",
        [g, empty_ic](py::object f) {
            return py::cpp_function(
                [g, empty_ic, f](py::object x, py::object y) -> py::object {
                    py::object mask = ~g["np"].attr("isnan")(x);
                    py::object kept_x = get_item(x, mask);
                    py::object kept_y = get_item(y, mask);
                    if (py::len(kept_x) == 0) {
                        return empty_ic;
                    }
                    return f(kept_x, kept_y);
                },
                py::name("wrap"), py::arg("x"), py::arg("y"));
        },
        py::arg("f"), py::pos_only());

    define_progress_bar(m);

    m.def("_parse_neutralization", &parse_neutralization, py::arg("how"), py::pos_only());

    register_rebalancing(m);
}

}  // namespace tavrik::assay
