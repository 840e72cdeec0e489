// The pieces of tavrik.analysis.assay, each defined in its own file and registered in
// module order by the module's body (assay.cpp).
#pragma once

#include "core/parallel.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <thread>

namespace tavrik::assay {

namespace py = pybind11;

// assay_module.cpp: the imported names, USE_JUPYTER_NOTEBOOK, FactorAnalysisResult
void register_setup(py::module_& m);
void register_result_methods(py::module_& m);  // FactorAnalysisResult.draw, show, save_figs
void register_progress_bar(py::module_& m);    // ProgressBar
// assay_factor_values.cpp
void register_normalize(py::module_& m);        // normalize
void register_infinity_filter(py::module_& m);  // _filter_inf_inplace
// assay_ic.cpp
void register_ic_summary(py::module_& m);  // ic_summary
void register_wrapped_ic(py::module_& m);  // wrapped_ic_func
// assay_arguments.cpp
void register_dates(py::module_& m);                  // date2str, date2int
void register_neutralization_option(py::module_& m);  // _parse_neutralization
// assay_charts.cpp, assay_returns.cpp, assay_driver.cpp
void register_charts(py::module_& m);       // draw_analysis_result, save_analysis_figs
void register_returns(py::module_& m);      // load_returns, load_returns_v2
void register_rebalancing(py::module_& m);  // adjust_index_by_frequency
void register_driver(py::module_& m);       // factor_analysis, _quantile_groups

// Runs work(first, last) over blocks of the columns [0, cols) of a column-major table of
// `rows` rows, on up to eight threads when the table is large enough to be worth it.
// No Python object may be touched inside `work`.
template <typename Work>
void for_column_blocks(std::size_t cols, std::size_t rows, Work&& work) {
    constexpr std::size_t kBlockValues = std::size_t{1} << 18;
    const std::size_t per_block =
        std::max<std::size_t>(1, kBlockValues / std::max<std::size_t>(1, rows));
    const std::size_t blocks = (cols + per_block - 1) / per_block;
    const unsigned threads = static_cast<unsigned>(
        std::min<std::size_t>({8, std::max(1u, std::thread::hardware_concurrency()), blocks}));
    tavrik::core::parallel_for(blocks, std::max(1u, threads), [&](auto& claim) {
        std::size_t b;
        while (claim(b)) work(b * per_block, std::min(cols, (b + 1) * per_block));
    });
}

}  // namespace tavrik::assay
