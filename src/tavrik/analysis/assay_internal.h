// Pieces of tavrik.analysis.assay's support half, defined in their own files and
// registered in module order by register_support.
#pragma once

#include "core/parallel.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <thread>

namespace tavrik::assay {

namespace py = pybind11;

void register_charts(py::module_& m);       // draw_analysis_result, save_analysis_figs
void register_returns(py::module_& m);      // load_returns, load_returns_v2
void register_rebalancing(py::module_& m);  // adjust_index_by_frequency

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
