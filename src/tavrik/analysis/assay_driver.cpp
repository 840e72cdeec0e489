// The factor analysis driver of tavrik.analysis.assay: `factor_analysis`, from a table of
// factor values to a FactorAnalysisResult.
//
// Shape of a run, one file per phase (what the phases share is in assay_phases.h):
//   - Run settings (assay_settings.cpp): the opening message, the frequency and benchmark
//     checks and the progress object; once the calendar is known, the IC routine, the
//     neutralisation option, the listing, the quantile, the native preparation, the data
//     source's roads and the tables as arrays (assay_tables.cpp).
//   - The rebalancing calendar (assay_calendar.cpp): the infinity filter, the lag, the
//     rebalancing dates and the forward returns go through the module's helpers and
//     pandas, once per run.
//   - The date pass (assay_pass.cpp) forms each date's pool from the listing table
//     held as arrays (codes in id order, listing and delisting dates as integers), asks
//     the data source its per-date questions (components, ST, suspension, industries,
//     style exposures or market caps) with the whole pool at once, prepares the values
//     through `winsorize`, `normalize` and `neutralize`, and keeps the day's prepared
//     values, forward returns and pool codes.  When `winsorize` and `normalize` are this
//     package's own, their arithmetic runs here on the day's values; when `neutralize`
//     changes nothing besides (and is the package's own), no Series is built at all.
//   - A data source that offers it (an Almanac on its own client: the almanac module's
//     `_status_bits` and `_industry_categories`) answers the ST, suspension and industry
//     questions of the date's candidates for a window of dates at once, as bits and
//     integer industries; the filters and industries of each date are read from the
//     window, with the answers the questions date by date would give.
//   - The day's measures (assay_measures.cpp: IC, decay, quantile groups, portfolio
//     return) are computed by native kernels (core/factor_analysis.h) on worker threads
//     without the GIL, each date as soon as the pass has finished with it, so that they run
//     while the pass waits on the data source.  After the pass, the industries' pooled pairs are
//     gathered and their ICs computed while the workers finish.  When the IC routine is scipy's own
//     spearmanr or pearsonr these are the results; the failures the routines or the
//     quantile cut raise are still raised in the pass, on the date and in the step where
//     they occur, and p-values come from scipy.special in one vectorised call with the
//     arguments scipy itself uses.  Any other routine is called as the run's `ic_func`,
//     date by date.
//   - The result (assay_assembly.cpp): the IC series, the quantile returns and turnover,
//     the benchmark's return and the portfolio's figures.
//   - The opening message is only formatted when logging would show it.
//
// Deliberate differences from the plain date-by-date procedure:
//   - A date whose pool holds at most one factor value is skipped with the missing-value
//     warning (it could never be cut into groups and would end the run).
//   - A "style" neutralisation on a date without style exposures skips the date (the
//     data source has already warned); "industry_style" goes on with the industries.
//   - A quantile group without a member set on the previous measured date counts all its
//     members as new (turnover 1.0).
//   - An industry with a single valued pair over the run gets NaN with either routine
//     (Pearson's would end the run).
//   - A run without a benchmark is refused with InvalidArgument before any data is read.
//   - Results are ordered explicitly: dates, horizons, industry names (as strings),
//     quantile labels in text order.
#include "common/ndarray.h"
#include "common/pyerr.h"
#include "common/pyobj.h"
#include "common/pystmt.h"
#include "core/factor_analysis.h"
#include "tavrik/analysis/assay_phases.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace py = pybind11;

namespace tavrik::assay {

namespace driver {

namespace {

// Phase timings for benchmarks: when the module attribute `_driver_profile` is a list,
// each run appends (phase, seconds) pairs to it.
struct PhaseClock {
    py::object sink;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    explicit PhaseClock(const Globals& g) {
        if (g.dict().contains("_driver_profile")) sink = g["_driver_profile"];
        if (sink && !py::isinstance<py::list>(sink)) sink = py::object();
    }
    void mark(const char* phase) {
        if (!sink) return;
        const auto now = std::chrono::steady_clock::now();
        sink.attr("append")(
            py::make_tuple(phase, std::chrono::duration<double>(now - last).count()));
        last = now;
    }
};

py::object frame(const Globals& g, Args a, py::handle own_normalize) {
    PhaseClock clock(g);
    py::object progress = open_run(g, a);
    const Calendar cal = rebalancing_calendar(g, a);
    Settings s = run_settings(g, a, cal, progress, own_normalize);
    clock.mark("prepare");

    MeasurePool measuring(s.k, s.ret, s.rrows, s.n_dates);
    Industries industries;
    const PassResult pass = date_pass(g, a, s, measuring, industries);
    clock.mark("pass");

    // each industry's pairs over all dates, in date and pool order, and their IC over the
    // pooled pairs; computed while the workers finish the day's measures
    industries.gather(measuring.records, measuring.size());
    industries.measure(s.k, s.native);
    clock.mark("industries");

    // the day's measures
    measuring.finish();
    const std::size_t m = measuring.size();
    std::vector<DateRecord>& records = measuring.records;
    std::vector<DateMeasures>& measures = measuring.measures;
    records.resize(m);
    measures.resize(m);
    clock.mark("measures");
    const IcValues ic = ic_values(g, s.k, s.native, measures, pass);
    clock.mark("ic");

    py::object decay = ic_decay(g, s.native, measures, pass, ic.ic);
    py::object industry_ic = industries.series(g, s.ic_func, s.native, m);
    const QuantileTables quantiles = quantile_tables(g, s, cal, records, measures, pass);
    clock.mark("quantiles");

    py::object benchmark = benchmark_return(g, a, cal);
    clock.mark("benchmark");

    py::dict fields = result_fields(g, a, measures, ic, decay, industry_ic, quantiles, benchmark);
    clock.mark("assemble");
    progress.attr("update_state")(progress.attr("end"));
    return g["FactorAnalysisResult"](**fields);
}

}  // namespace

}  // namespace driver

void register_driver(py::module_& m) {
    Globals g(m);
    m.attr("_driver_profile") = py::none();
    // The day's quantile groups of the pass, for tests: group index per value (-1 for
    // none), or TavrikUserException when the cut is refused.
    m.def(
        "_quantile_groups",
        [g](py::object values, long long quantile, bool ascending) {
            bind::f64array v = bind::as_f64(values);
            const std::size_t n = static_cast<std::size_t>(v.size());
            std::vector<double> ranks(n);
            std::vector<std::uint32_t> idx;
            const std::size_t ranked =
                driver::fa::first_ranks(bind::span_of(v), ascending, ranks, idx);
            driver::fa::RankCut cut;
            if (!cut.prepare(ranked, quantile)) {
                driver::user_error(
                    g, py::str("can not cut factor value to {} quantiles").format(quantile));
            }
            py::array_t<std::int64_t> out(static_cast<py::ssize_t>(n));
            for (std::size_t i = 0; i < n; ++i) out.mutable_data()[i] = cut.group(ranks[i]);
            return out;
        },
        py::arg("values"), py::arg("quantile"), py::arg("ascending"));
    py::options options;
    options.disable_function_signatures();
    // the module's own normalize, held by the entry (not in a static)
    py::object own_normalize = m.attr("normalize");
    m.def(
        "factor_analysis",
        [g, own_normalize](py::object full_factor_value, py::object data_source,
                           py::object interval, py::object frequency, py::object universe,
                           py::object shift, py::object start_date, py::object end_date,
                           py::object rank_ic, py::object quantile, py::object ascending,
                           py::object winzorization, py::object normalization,
                           py::object neutralization, py::object include_st, py::object include_new,
                           py::object update_class, py::object benchmark) {
            return driver::frame(
                g,
                driver::Args{full_factor_value, data_source, interval, frequency, universe, shift,
                             start_date, end_date, rank_ic, quantile, ascending, winzorization,
                             normalization, neutralization, include_st, include_new, update_class,
                             benchmark},
                own_normalize);
        },
        // Only the interpreter's signature line, no documentation: inspect.signature reads
        // the parameter names and defaults from it, and __doc__ stays None.
        "factor_analysis(full_factor_value, data_source, interval, frequency='D', "
        "universe=None, shift=1, start_date=None, end_date=None, rank_ic=True, quantile=5, "
        "ascending=True, winzorization='mad', normalization=True, neutralization='none', "
        "include_st=False, include_new=False, update_class=None, benchmark=None)\n--\n\n",
        py::arg("full_factor_value"), py::arg("data_source"), py::arg("interval"),
        py::arg("frequency") = "D", py::arg("universe") = py::none(), py::arg("shift") = 1,
        py::arg("start_date") = py::none(), py::arg("end_date") = py::none(),
        py::arg("rank_ic") = true, py::arg("quantile") = 5, py::arg("ascending") = true,
        py::arg("winzorization") = "mad", py::arg("normalization") = true,
        py::arg("neutralization") = "none", py::arg("include_st") = false,
        py::arg("include_new") = false, py::arg("update_class") = py::none(),
        py::arg("benchmark") = py::none());
}

}  // namespace tavrik::assay
