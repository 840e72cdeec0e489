// What the phases of the analysis driver share: the run's arguments and settings, the
// tables as arrays, the records of the date pass and their measures.  Each phase is one
// file: assay_settings.cpp (reading and checking the arguments), assay_calendar.cpp (the
// rebalancing calendar and the forward returns), assay_tables.cpp (the listing and the
// value tables as arrays), assay_pass.cpp (the pass over the rebalancing dates),
// assay_industries.cpp (industry codes and the industries' IC), assay_measures.cpp (the
// day's measures on worker threads, the IC series), assay_assembly.cpp (the result's tables);
// assay_driver.cpp runs them in order.
#pragma once

#include "common/pyclass.h"
#include "common/pyobj.h"
#include "common/pystmt.h"
#include "core/factor_analysis.h"
#include "core/parallel.h"
#include "tavrik/analysis/assay_window.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tavrik::assay::driver {

namespace py = pybind11;
namespace fa = tavrik::core::factor_analysis;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kDecayWindow = 20;
constexpr std::int64_t kNewListingNs = 180LL * 86400LL * 1000000000LL;

// The status bits of the data source's road (an id's ST and suspension on a date).
constexpr std::uint8_t kStatusST = 1, kStatusSuspended = 2;

// ---- small helpers (assay_settings.cpp, assay_tables.cpp) ----------------------------

bool is_text(py::handle obj, const char* text);
// Threads for the native steps: the machine's, at most eight.
unsigned worker_threads();
// list(items), through the object's own tolist() where it has one.
py::list items_of(py::handle items);
py::object strftime_ymd(py::handle date);
void log_warning(const Globals& g, py::handle message);
[[noreturn]] void user_error(const Globals& g, py::str message);
// Is `current` the very function `name` of module `module`?
bool is_own(py::handle current, const char* module, const char* name);
// The values of a one-dimensional float answer.
std::vector<double> as_double_vector(const Globals& g, py::handle obj);
py::array_t<double> to_array(std::span<const double> v);

// ---- the arguments and the run's settings ------------------------------------------

struct Args {
    py::object full_factor_value, data_source, interval, frequency, universe, shift, start_date,
        end_date, rank_ic, quantile, ascending, winzorization, normalization, neutralization,
        include_st, include_new, update_class, benchmark;
};

// The day's winsorisation and normalisation done here, with the arithmetic of the
// package's own `winsorize` rules and `normalize` (core/winsorize.h,
// core/sample_moments.h), when the run's functions are those: no Series per date.
struct NativePrep {
    enum class Rule { none, mad, std, percentile };
    bool usable = false;
    Rule rule = Rule::none;
    bool normalize = false;

    void apply(std::vector<double>& f) const;
};

struct Kernels {
    bool spearman = true;
    long long quantile = 5;
    bool quantile_refused = false;  // a quantile that the cut never accepts
    bool ascending = true;
};

// A table's values (dates x columns) as float64, row by row (assay_tables.cpp).  It may
// point into its own buffer, so it moves but is never copied.
struct Grid {
    py::array_t<double> array;  // keeps a borrowed C-contiguous buffer alive
    std::vector<double> own;
    const double* data = nullptr;
    std::size_t cols = 0;
    double at(std::size_t i, std::size_t c) const { return data[i * cols + c]; }
    const double* row(std::size_t i) const { return data + i * cols; }

    Grid() = default;
    Grid(Grid&&) = default;
    Grid& operator=(Grid&&) = default;
    Grid(const Grid&) = delete;
    Grid& operator=(const Grid&) = delete;
};

Grid table_values(py::handle table);

// The listing table as arrays, rows in the client's order.
struct Listing {
    py::list ids;                      // instrument id objects
    std::vector<std::int64_t> listed;  // listing date, ns; INT64_MIN for NaT
    std::vector<std::int64_t> delisted_int;
    std::vector<char> living;
    std::vector<std::int32_t> code;  // position of the id in ascending id order
    py::dict row_of;                 // id -> row
    std::size_t size() const { return living.size(); }
};

Listing load_listing(const Globals& g);
// Position of each listing row's id among `labels` (-1 when absent; the first wins).
std::vector<std::int32_t> columns_of(const Listing& listing, py::handle labels);
// Booleans (one per pooled id) from a data source answer.
std::vector<char> flags_of(const Globals& g, py::handle answer, std::size_t n, const char* what);

// The ids of a pool as a list, the list of an earlier call again when it still holds
// exactly those ids (pools rarely change from one date to the next).
class IdLists {
public:
    explicit IdLists(const Listing& listing) : listing_(listing) {}
    py::list operator()(const std::vector<std::int32_t>& rows);

private:
    bool holds(const std::vector<std::int32_t>& rows) const;
    const Listing& listing_;
    py::list last_ = py::reinterpret_steal<py::list>(py::handle());
    std::vector<std::int32_t> rows_;
};

// The opening of a run: the progress object the run reports to (assay_settings.cpp).
py::object open_run(const Globals& g, const Args& a);

// The rebalancing calendar and the forward returns (assay_calendar.cpp).
struct Calendar {
    py::object ori_index, more_index, target_value, end_date;
    py::object returns;  // forward returns, one row per rebalancing date
};

Calendar rebalancing_calendar(const Globals& g, const Args& a);

// Everything the pass and the measures read, settled before the first date
// (assay_settings.cpp).
struct Settings {
    py::object progress, update_interval;
    py::object ic_func;
    bool native = false;  // the IC routine is scipy's own: the native kernels answer
    py::object method, style_factors, universe;
    Listing listing;
    Kernels k;
    bool include_st = false, include_new = false, normalization = false;
    NativePrep prep;
    bool prep_only = false;  // prepared values that no `neutralize` changes: no Series at all
    bool style_method = false, market_method = false;
    Window<std::uint8_t> status_window;
    Window<std::int32_t> industry_window;
    // tables as arrays
    Grid factor, ret;
    std::size_t fcols = 0, rrows = 0, n_dates = 0;
    std::vector<std::int32_t> fcol, rcol;
    py::list dates;
};

Settings run_settings(const Globals& g, const Args& a, const Calendar& cal, py::object progress,
                      py::handle own_normalize);

// ---- the records of the pass and their measures -------------------------------------

// One processed date, kept for the measures.
struct DateRecord {
    std::size_t position;                // row of target_value and of returns
    std::vector<double> f;               // prepared values, pool order
    std::vector<double> r;               // forward returns, pool order
    std::vector<std::int32_t> codes;     // pool ids as codes (ascending)
    std::vector<std::int32_t> retcol;    // column of returns per pool stock, -1 when absent
    std::vector<std::int32_t> industry;  // industry code per pool stock, -1 when untagged
};

// The day's measures, from the native kernels.
struct DateMeasures {
    double ic = kNaN;
    double stat = kNaN;         // Spearman t, or Pearson r
    std::size_t nobs = 0;       // values with a factor value
    std::vector<double> decay;  // horizons 1..
    double portfolio = kNaN;
    // the quantile groups with members (at most one per value, whatever the quantile)
    std::vector<long long> groups;                   // group numbers, ascending
    std::vector<double> group_mean;                  // per group, NaN without a return
    std::vector<std::vector<std::int32_t>> members;  // codes per group, pool order
};

struct Scratch {
    std::vector<std::uint32_t> idx;
    std::vector<double> xr, xf, x, y, cum, ranks;
    fa::RankCut cut;
    std::vector<long long> slots;   // quantile slot per pool position, -1 for none
    std::vector<long long> groups;  // the day's groups, when many
    std::vector<long long> marks;   // group per stock code
    std::vector<std::size_t> kept;
};

// IC of x (no NaN) against y, with x's ranks when Spearman.  n >= 2.
double correlation(const Kernels& k, std::span<const double> x, std::span<const double> xr,
                   bool x_constant, std::span<const double> y, Scratch& s);

// The compounded returns of the decay window of the date at `position`, for the stocks
// `cols` (-1: no column): row k of `out` (k = 0..len-1) is the return over periods
// position..position+k, NaN where that period's return is missing.
std::size_t decay_window(const Grid& returns, std::size_t rows, std::size_t position,
                         std::span<const std::int32_t> cols, std::vector<double>& out);

// Runs `work(i, scratch)` for i in [0, n) on up to eight threads, each with its own
// scratch.  No Python object is touched inside `work`.
template <typename Work>
void parallel_items(std::size_t n, Work&& work) {
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(worker_threads(), n));
    tavrik::core::parallel_for(n, std::max(1u, threads), [&](auto& claim) {
        Scratch s;
        std::size_t i;
        while (claim(i)) work(i, s);
    });
}

// The day's measures, taken by worker threads while the pass is still asking the data
// source about later dates (assay_measures.cpp).  The pass fills `records` in order and
// publishes how many are complete; a worker that claims a record not yet published waits
// for it.  The records are allocated up front, so a published record never moves.
// Publishing is an atomic count and a futex wake-up that never blocks the pass (a condition
// variable's broadcast can wait for the workers it woke before, which on a busy machine
// costs the pass more than its date).
class MeasurePool {
public:
    MeasurePool(const Kernels& k, const Grid& returns, std::size_t rows, std::size_t capacity);
    ~MeasurePool();

    // Hands record `records[published]` to the workers.
    void publish() {
        published_.fetch_add(1, std::memory_order_release);
        signal();
    }
    // No record follows; waits (without the GIL) until every published one is measured.
    void finish();
    std::size_t size() const { return published_.load(std::memory_order_acquire); }

    std::vector<DateRecord> records;
    std::vector<DateMeasures> measures;

private:
    void signal() {
        changes_.fetch_add(1, std::memory_order_release);
        changes_.notify_all();
    }
    void close(bool cancel);
    // Waits until record r is published (true) or will never be (false).
    bool wait_for(std::size_t r);

    const Kernels& k_;
    const Grid& returns_;
    std::size_t rows_;
    std::atomic<std::size_t> published_{0};
    std::atomic<std::uint32_t> changes_{0};  // bumped on every publish and close
    std::atomic<bool> closed_{false}, cancelled_{false};
    std::exception_ptr error_;
    bool no_memory_ = false;
    std::thread coordinator_;
};

// Industry names met in the run, their codes, and each industry's pooled pairs
// (assay_industries.cpp).
class Industries {
public:
    // The industry code of each of the `n` pool stocks (-1: untagged), from the window's
    // category positions of the candidates `first_rows` when there are some, else from the
    // data source's tag Series.
    std::vector<std::int32_t> codes(const Listing& listing, const std::vector<std::int32_t>& pool,
                                    const std::vector<std::int32_t>& first_rows,
                                    const std::int32_t* categories, const py::tuple& names,
                                    py::handle industry_tag);
    // Each industry's pairs over all records, in date and pool order.
    void gather(const std::vector<DateRecord>& records, std::size_t dates_kept);
    // The industries' IC over their pooled pairs, names in string order; computed natively
    // (without the GIL) when `native`, else later by the run's routine.
    void measure(const Kernels& k, bool native);
    // The ic_industry_distribute Series.
    py::object series(const Globals& g, py::handle ic_func, bool native, std::size_t dates) const;

private:
    std::int32_t code_of(PyObject* name);
    void from_categories(std::vector<std::int32_t>& ind, const std::vector<std::int32_t>& pool,
                         const std::vector<std::int32_t>& first_rows,
                         const std::int32_t* categories, const py::tuple& names);
    void from_tag(std::vector<std::int32_t>& ind, const Listing& listing,
                  const std::vector<std::int32_t>& pool, py::handle industry_tag);

    py::dict code_;  // name -> code
    py::list names_;
    std::vector<std::vector<double>> f_, r_;
    std::vector<std::int32_t> pos_of_row_;
    py::object last_tag_, last_tag_index_;  // the industry answer last mapped
    std::vector<std::int32_t> tag_rows_, tag_codes_;
    py::object category_names_;                // the last names of the industry categories
    std::vector<std::int32_t> category_code_;  // their industry codes (-2: not met yet)
    // after the pass
    py::list order_;
    std::vector<double> values_;
    std::vector<std::size_t> pairs_;
};

// What the pass keeps besides the records (assay_pass.cpp).
struct PassResult {
    std::vector<py::object> rec_dates;
    std::vector<py::object> py_ic, py_p;  // IC pairs from a Python routine
    std::vector<std::vector<double>> py_decay;
};

PassResult date_pass(const Globals& g, const Args& a, Settings& s, MeasurePool& measuring,
                     Industries& industries);

// ---- after the pass (assay_measures.cpp, assay_assembly.cpp) -------------------------

// The IC series' values and p-values, one per measured date.
struct IcValues {
    py::list ic, p;
    py::object date_index;  // the measured dates
};

IcValues ic_values(const Globals& g, const Kernels& k, bool native,
                   const std::vector<DateMeasures>& measures, const PassResult& pass);
// The ic_decay Series: horizon 0 over every IC, horizon h over the dates that reach it.
py::object ic_decay(const Globals& g, bool native, const std::vector<DateMeasures>& measures,
                    const PassResult& pass, const py::list& ic);

// The quantile_factor_returns and quantile_turnover tables.
struct QuantileTables {
    py::object returns, turnover;
};

QuantileTables quantile_tables(const Globals& g, const Settings& s, const Calendar& cal,
                               const std::vector<DateRecord>& records,
                               const std::vector<DateMeasures>& measures, const PassResult& pass);
py::object benchmark_return(const Globals& g, const Args& a, const Calendar& cal);
// The result's fields, as keyword arguments in field order: the IC series, the portfolio's
// figures and the tables made before.
py::dict result_fields(const Globals& g, const Args& a, const std::vector<DateMeasures>& measures,
                       const IcValues& ic, py::object ic_decay, py::object industry_ic,
                       const QuantileTables& quantiles, py::object benchmark);

}  // namespace tavrik::assay::driver
