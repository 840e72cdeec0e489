// tavrik.analysis.assay's treatment of factor values: normalisation (`normalize`) and the
// infinity filter of factor tables (`_filter_inf_inplace`).
#include "common/ndarray.h"
#include "common/pyclass.h"
#include "common/pyerr.h"
#include "common/pyobj.h"
#include "common/pystmt.h"
#include "core/infinity_filter.h"
#include "core/sample_moments.h"
#include "tavrik/analysis/assay_internal.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace py = pybind11;

namespace tavrik::assay {

namespace {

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

}  // namespace

void register_normalize(py::module_& m) {
    Globals g(m);
    m.def("normalize", [g](py::object data) { return normalize(g, data); }, py::arg("data"));
}

void register_infinity_filter(py::module_& m) {
    Globals g(m);
    m.def("_filter_inf_inplace", [g](py::object df) { filter_inf_inplace(g, df); }, py::arg("df"));
}

}  // namespace tavrik::assay
