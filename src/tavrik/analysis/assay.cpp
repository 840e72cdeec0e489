// tavrik.analysis.assay: factor analysis.  The module is wired here, its names registered in
// module order: the set-up and the result type (assay_module.cpp), drawing and saving
// (assay_charts.cpp), normalisation and the infinity filter (assay_factor_values.cpp), the
// IC helpers (assay_ic.cpp), the argument helpers (assay_arguments.cpp), forward returns and
// rebalancing dates (assay_returns.cpp), and the analysis driver (assay_driver.cpp and its
// phases).
#include "common/pymodule.h"
#include "tavrik/analysis/assay_internal.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

TAVRIK_MODULE(assay, m) {
    using namespace tavrik::assay;
    m.attr("__doc__") = py::none();
    register_setup(m);
    register_charts(m);
    register_result_methods(m);
    register_normalize(m);
    register_ic_summary(m);
    register_dates(m);
    register_returns(m);
    register_infinity_filter(m);
    register_wrapped_ic(m);
    register_progress_bar(m);
    register_neutralization_option(m);
    register_rebalancing(m);
    register_driver(m);
}
