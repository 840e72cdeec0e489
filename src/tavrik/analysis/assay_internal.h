// Pieces of tavrik.analysis.assay's support half, defined in their own files and
// registered in module order by register_support.
#pragma once

#include <pybind11/pybind11.h>

namespace tavrik::assay {

namespace py = pybind11;

void register_charts(py::module_& m);       // draw_analysis_result, save_analysis_figs
void register_returns(py::module_& m);      // load_returns, load_returns_v2
void register_rebalancing(py::module_& m);  // adjust_index_by_frequency

}  // namespace tavrik::assay
