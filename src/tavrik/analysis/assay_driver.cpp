// The factor analysis driver of tavrik.analysis.assay: `factor_analysis`, from a table of
// factor values to a FactorAnalysisResult.
//
// Shape of a run:
//   - The frame (opening message, frequency check, progress object, infinity filter, lag),
//     the rebalancing calendar, the forward returns and the run settings go through the
//     module's helpers and pandas, once per run.
//   - The pass over the rebalancing dates forms each date's pool from the listing table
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
//   - The day's measures (IC, decay, quantile groups, portfolio return) are computed by
//     native kernels (core/factor_analysis.h) on worker threads without the GIL, each
//     date as soon as the pass has finished with it, so that they run while the pass
//     waits on the data source.  After the pass, the industries' pooled pairs are gathered
//     and their ICs computed while the workers finish.  When the IC routine is scipy's own
//     spearmanr or pearsonr these are the results; the failures the routines or the
//     quantile cut raise are still raised in the pass, on the date and in the step where
//     they occur, and p-values come from scipy.special in one vectorised call with the
//     arguments scipy itself uses.  Any other routine is called as the run's `ic_func`,
//     date by date.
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
#include "common/cause.h"
#include "common/ndarray.h"
#include "common/pyclass.h"
#include "common/pyerr.h"
#include "common/pyobj.h"
#include "common/pystmt.h"
#include "core/factor_analysis.h"
#include "core/parallel.h"
#include "core/sample_moments.h"
#include "core/winsorize.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <new>
#include <numeric>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace py = pybind11;
namespace fa = tavrik::core::factor_analysis;

namespace tavrik::assay {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kDecayWindow = 20;
constexpr std::int64_t kNewListingNs = 180LL * 86400LL * 1000000000LL;

bool is_text(py::handle obj, const char* text) {
    return py::isinstance<py::str>(obj) &&
           py::reinterpret_borrow<py::str>(obj).equal(py::str(text));
}

std::string utf8(py::handle obj) {
    if (!PyUnicode_Check(obj.ptr())) {
        PyErr_Format(PyExc_TypeError, "instrument ids must be strings, got %R", obj.ptr());
        throw py::error_already_set();
    }
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (s == nullptr) throw py::error_already_set();
    return std::string(s, static_cast<std::size_t>(size));
}

// Threads for the native steps: the machine's, at most eight.
unsigned worker_threads() {
    return std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
}

// A table's values (dates x columns) as float64, row by row.  A one-block table comes
// from pandas as a column-major view; it is transposed here in cache-sized tiles, bands of
// rows in parallel (the per-date steps read whole rows).
struct Grid {
    py::array_t<double> array;  // keeps a borrowed C-contiguous buffer alive
    std::vector<double> own;
    const double* data = nullptr;
    std::size_t cols = 0;
    double at(std::size_t i, std::size_t c) const { return data[i * cols + c]; }
    const double* row(std::size_t i) const { return data + i * cols; }
};

Grid table_values(py::handle table) {
    Grid g;
    py::array_t<double> a =
        py::array_t<double>::ensure(table.attr("to_numpy")(py::arg("dtype") = "float64"));
    if (!a) throw py::error_already_set();
    if (a.ndim() != 2) raise_with(PyExc_ValueError, py::str("expected a two-dimensional table"));
    const std::size_t rows = static_cast<std::size_t>(a.shape(0));
    g.cols = static_cast<std::size_t>(a.shape(1));
    const std::ptrdiff_t rs = a.strides(0) / static_cast<std::ptrdiff_t>(sizeof(double));
    const std::ptrdiff_t cs = a.strides(1) / static_cast<std::ptrdiff_t>(sizeof(double));
    if (a.strides(0) % sizeof(double) == 0 && a.strides(1) % sizeof(double) == 0 &&
        (cs == 1 || g.cols <= 1) && (rs == static_cast<std::ptrdiff_t>(g.cols) || rows <= 1)) {
        g.array = a;
        g.data = a.data();
        return g;
    }
    if (a.strides(0) % sizeof(double) != 0 || a.strides(1) % sizeof(double) != 0) {
        bind::f64array c = bind::as_f64(a);  // odd strides: a plain copy
        g.array = c;
        g.data = c.data();
        return g;
    }
    g.own.resize(rows * g.cols);
    const double* src = a.data();
    {
        py::gil_scoped_release nogil;  // plain copy
        constexpr std::size_t kTile = 64;
        const std::size_t bands = (rows + kTile - 1) / kTile;
        const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(
            {worker_threads(), std::max<std::size_t>(1, rows * g.cols / (1 << 18)), bands}));
        tavrik::core::parallel_for(bands, std::max(1u, threads), [&](auto& claim) {
            std::size_t band;
            while (claim(band)) {
                const std::size_t i0 = band * kTile;
                for (std::size_t c0 = 0; c0 < g.cols; c0 += kTile) {
                    const std::size_t i1 = std::min(rows, i0 + kTile),
                                      c1 = std::min(g.cols, c0 + kTile);
                    for (std::size_t c = c0; c < c1; ++c) {
                        for (std::size_t i = i0; i < i1; ++i) {
                            g.own[i * g.cols + c] = src[static_cast<std::ptrdiff_t>(i) * rs +
                                                        static_cast<std::ptrdiff_t>(c) * cs];
                        }
                    }
                }
            }
        });
    }
    g.data = g.own.data();
    return g;
}

// list(items), through the object's own tolist() where it has one (pandas and numpy
// objects: one vectorised conversion instead of iterating an Arrow-backed array).
py::list items_of(py::handle items) {
    if (PyList_Check(items.ptr())) return to_list(items);
    if (py::hasattr(items, "tolist")) {
        py::object out = items.attr("tolist")();
        if (PyList_Check(out.ptr())) return py::reinterpret_steal<py::list>(out.release());
    }
    return to_list(items);
}

// int(text.replace("-", "")) for a date text: digits parsed here when the text is plain
// ASCII digits and dashes, otherwise by Python (with its errors).
std::int64_t date_number(py::handle text, py::handle int_type) {
    if (PyUnicode_Check(text.ptr())) {
        Py_ssize_t size = 0;
        const char* c = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (c == nullptr) throw py::error_already_set();
        std::int64_t v = 0;
        int digits = 0;
        bool plain = true;
        for (Py_ssize_t i = 0; i < size && plain; ++i) {
            if (c[i] == '-') continue;
            if (c[i] < '0' || c[i] > '9') plain = false;
            v = v * 10 + (c[i] - '0');
            ++digits;
        }
        if (plain && digits > 0 && digits <= 18) return v;
    }
    return int_type(text.attr("replace")(py::str("-"), py::str(""))).cast<std::int64_t>();
}

py::object strftime_ymd(py::handle date) { return date.attr("strftime")("%Y-%m-%d"); }

void log_warning(const Globals& g, py::handle message) { g["logging"].attr("warning")(message); }

// Is `current` the very function `name` of module `module`?  (False when that module or
// name cannot be had.)
bool is_own(py::handle current, const char* module, const char* name) {
    try {
        return current.is(py::module_::import(module).attr(name));
    } catch (py::error_already_set&) {
        return false;
    }
}

bool is_regression(py::handle method) {
    for (const char* m : {"market", "industry_market", "industry", "style", "industry_style"}) {
        if (is_text(method, m)) return true;
    }
    return false;
}

// The day's winsorisation and normalisation done here, with the arithmetic of the
// package's own `winsorize` rules and `normalize` (core/winsorize.h,
// core/sample_moments.h), when the run's functions are those: no Series per date.
struct NativePrep {
    enum class Rule { none, mad, std, percentile };
    bool usable = false;
    Rule rule = Rule::none;
    bool normalize = false;

    void apply(std::vector<double>& f) const {
        namespace winsor = tavrik::core::winsor;
        std::vector<double> out(f.size());
        if (rule != Rule::none) {
            winsor::Bounds b{};
            // the arguments the rules' defaults give them
            if (rule == Rule::mad) b = winsor::mad_bounds(f, 3.0);
            if (rule == Rule::std) b = winsor::std_bounds(f, 3.0);
            if (rule == Rule::percentile)
                b = winsor::percentile_bounds(f, 0.025 * 100.0, 0.975 * 100.0);
            winsor::clip(f, b, out);
            f.swap(out);
        }
        if (normalize) {
            tavrik::core::sample_moments::standard_scores(f, out);
            f.swap(out);
        }
    }
};

// `how` names a rule of `winsorize` whose entry in WINSORIZE_METHODS is that module's own
// function, `winsorize` itself is the package's, and `normalize` (when the run normalises)
// is the module's own: then the preparation can run here.
NativePrep native_prep(const Globals& g, py::handle how, bool normalization,
                       py::handle own_normalize) {
    NativePrep p;
    if (!is_own(g["winsorize"], "tavrik.analysis.winsorize", "winsorize")) return p;
    if (normalization && !g["normalize"].is(own_normalize)) return p;
    p.normalize = normalization;
    if (is_text(how, "none")) {
        p.usable = true;  // the identity, as the module defines it
        return p;
    }
    py::module_ module = py::module_::import("tavrik.analysis.winsorize");
    py::object methods = module.attr("WINSORIZE_METHODS");
    for (auto [name, rule] :
         {std::pair{"mad", NativePrep::Rule::mad}, std::pair{"std", NativePrep::Rule::std},
          std::pair{"percentile", NativePrep::Rule::percentile}}) {
        if (!is_text(how, name)) continue;
        const std::string own = std::string("winsorize_") + name;
        if (!PyDict_Check(methods.ptr())) return p;
        PyObject* entry = PyDict_GetItemWithError(methods.ptr(), how.ptr());  // borrowed
        if (entry == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return p;
        }
        p.rule = rule;
        p.usable = py::handle(entry).is(module.attr(own.c_str()));
        return p;
    }
    return p;
}

// Style factors named in the neutralisation option that the client does not serve are
// refused: it would leave them out of the regression, or leave every date without data
// (an empty analysis), with nothing but log warnings.
void check_style_names(const Globals& g, py::handle styles) {
    py::list names;
    if (py::isinstance<py::str>(styles)) {
        names.append(styles);
    } else if (py::isinstance<py::list>(styles) || py::isinstance<py::tuple>(styles)) {
        names = to_list(styles);
    } else {
        return;  // None (all of them), or a value the data source judges
    }
    py::object known = py::module_::import("korvane.schema").attr("STYLE_FACTORS");
    py::list unknown;
    for (py::handle name : names) {
        if (!contains(known, name)) unknown.append(name);
    }
    if (!unknown.empty()) {
        raise_with(g["InvalidArgument"],
                   py::str("invalid style factors in neutralization: {}. valid style factors: {}")
                       .format(unknown, to_list(known)));
    }
}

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

Listing load_listing(const Globals& g) {
    Listing out;
    py::object table = g["korvane"].attr("all_instruments")("CS");
    py::object listed_col = get_item(table, py::str("listed_date"));
    table = get_item(table, compare(listed_col, Py_NE, py::str("2999-12-31")));
    py::object listed = get_item(table, py::str("listed_date")).attr("astype")("datetime64[ns]");
    py::array_t<std::int64_t> listed_ns =
        py::array_t<std::int64_t>::ensure(listed.attr("to_numpy")().attr("view")("int64"));
    if (!listed_ns) throw py::error_already_set();
    py::list delisted = items_of(get_item(table, py::str("de_listed_date")));
    out.ids = items_of(get_item(table, py::str("order_book_id")));
    const std::size_t n = py::len(out.ids);
    out.listed.assign(listed_ns.data(), listed_ns.data() + n);
    out.delisted_int.resize(n);
    out.living.resize(n);
    py::str not_delisted("0000-00-00");
    py::object int_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
    for (std::size_t j = 0; j < n; ++j) {
        py::handle text = delisted[j];
        out.delisted_int[j] = date_number(text, int_type);
        out.living[j] = text.equal(not_delisted) ? 1 : 0;
    }
    std::vector<std::string> names(n);
    for (std::size_t j = 0; j < n; ++j) names[j] = utf8(out.ids[j]);
    std::vector<std::int32_t> order(n);
    for (std::size_t j = 0; j < n; ++j) order[j] = static_cast<std::int32_t>(j);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::int32_t a, std::int32_t b) { return names[a] < names[b]; });
    out.code.resize(n);
    for (std::size_t k = 0; k < n; ++k) out.code[order[k]] = static_cast<std::int32_t>(k);
    for (std::size_t j = n; j-- > 0;) out.row_of[out.ids[j]] = py::int_(j);  // first row wins
    return out;
}

// Position of each listing row's id among `labels` (-1 when absent; the first wins).
std::vector<std::int32_t> columns_of(const Listing& listing, py::handle labels) {
    std::vector<std::int32_t> col(listing.size(), -1);
    py::list items = items_of(labels);
    for (std::size_t c = 0; c < items.size(); ++c) {
        PyObject* row = PyDict_GetItemWithError(listing.row_of.ptr(), items[c].ptr());
        if (row == nullptr) {
            if (PyErr_Occurred()) PyErr_Clear();  // unhashable label: not an id
            continue;
        }
        const std::size_t j = PyLong_AsSize_t(row);
        if (col[j] < 0) col[j] = static_cast<std::int32_t>(c);
    }
    return col;
}

// Booleans (one per pooled id) from a data source answer.
std::vector<char> flags_of(const Globals& g, py::handle answer, std::size_t n, const char* what) {
    py::array_t<bool> arr =
        py::array_t<bool>::ensure(g["np"].attr("asarray")(answer, py::arg("dtype") = "bool"));
    if (!arr) throw py::error_already_set();
    if (arr.ndim() != 1 || static_cast<std::size_t>(arr.size()) != n) {
        raise_with(PyExc_ValueError,
                   py::str("{} answered {} flags for {} stocks").format(what, arr.size(), n));
    }
    std::vector<char> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = arr.data()[i] ? 1 : 0;
    return out;
}

py::list ids_list(const Listing& listing, const std::vector<std::int32_t>& rows) {
    py::list out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = listing.ids[rows[i]];
    return out;
}

// The ids of a pool as a list, the list of an earlier call again when it still holds
// exactly those ids (pools rarely change from one date to the next).
class IdLists {
public:
    explicit IdLists(const Listing& listing) : listing_(listing) {}
    py::list operator()(const std::vector<std::int32_t>& rows) {
        if (last_ && rows == rows_ && holds(rows)) return last_;
        last_ = ids_list(listing_, rows);
        rows_ = rows;
        return last_;
    }

private:
    bool holds(const std::vector<std::int32_t>& rows) const {
        if (static_cast<std::size_t>(PyList_GET_SIZE(last_.ptr())) != rows.size()) return false;
        PyObject* const* items = reinterpret_cast<PyListObject*>(last_.ptr())->ob_item;
        PyObject* const* ids = reinterpret_cast<PyListObject*>(listing_.ids.ptr())->ob_item;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (items[i] != ids[rows[i]]) return false;
        }
        return true;
    }
    const Listing& listing_;
    py::list last_ = py::reinterpret_steal<py::list>(py::handle());
    std::vector<std::int32_t> rows_;
};

// The values of a one-dimensional float answer.
std::vector<double> as_double_vector(const Globals& g, py::handle obj) {
    bind::f64array a = bind::as_f64(g["np"].attr("asarray")(obj, py::arg("dtype") = "float64"));
    return std::vector<double>(a.data(), a.data() + a.size());
}

py::array_t<double> to_array(std::span<const double> v) {
    py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// The status bits of the data source's road (an id's ST and suspension on a date).
constexpr std::uint8_t kStatusST = 1, kStatusSuspended = 2;

// What a data source's road answers for the candidates of a date on a window of dates at
// once: `road(data_source, ids, dates)` gives a table of one row per date and one column
// per id (status bits as uint8; industries as int32 positions, paired with a tuple of
// names), or None when the data source cannot answer so; the driver then asks it date by
// date for the rest of the run.
template <typename T>
class Window {
public:
    static constexpr std::size_t kDates = 64;

    void set_road(py::object road) { road_ = std::move(road); }

    // The row of date `i` of `dates` for the candidates of listing rows `ids_rows` (their
    // ids a list that `ids()` makes), from a table asked for when the last one does not hold
    // it; null when the road does not answer.
    template <typename Ids>
    const T* row(py::handle data_source, Ids&& ids, const std::vector<std::int32_t>& ids_rows,
                 const py::list& dates, std::size_t i) {
        if (road_.is_none()) return nullptr;
        if (!(i >= first_ && i < first_ + count_ && rows_ == ids_rows)) {
            count_ = 0;  // nothing held until the road has answered
            first_ = i;
            const std::size_t count = std::min(kDates, py::len(dates) - i);
            py::list window(count);
            for (std::size_t d = 0; d < count; ++d) window[d] = dates[first_ + d];
            py::object got = road_(data_source, ids(), window);
            if (got.is_none()) {
                road_ = py::none();
                return nullptr;
            }
            py::object values = got;
            if (py::isinstance<py::tuple>(got)) {
                auto parts = unpack<2>(got);
                values = parts[0];
                names_ = py::tuple(parts[1]);
            }
            auto table = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(values);
            if (!table) throw py::error_already_set();
            if (table.ndim() != 2 || static_cast<std::size_t>(table.shape(0)) != count ||
                static_cast<std::size_t>(table.shape(1)) != ids_rows.size()) {
                raise_with(PyExc_ValueError,
                           py::str("the data source answered a {} table for {} dates and {} stocks")
                               .format(table.attr("shape"), count, ids_rows.size()));
            }
            table_ = table;
            rows_ = ids_rows;
            count_ = static_cast<std::size_t>(table.shape(0));
        }
        return table_.data() + (i - first_) * rows_.size();
    }
    // The names the positions of the last table point into.
    const py::tuple& names() const { return names_; }

private:
    py::object road_ = py::none();
    py::array_t<T, py::array::c_style> table_;
    std::vector<std::int32_t> rows_;     // the candidates the table is for
    std::size_t first_ = 0, count_ = 0;  // its dates: [first, first + count) of the run's
    py::tuple names_;
};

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

struct Kernels {
    bool spearman = true;
    long long quantile = 5;
    bool quantile_refused = false;  // a quantile that the cut never accepts
    bool ascending = true;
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
                   bool x_constant, std::span<const double> y, Scratch& s) {
    if (k.spearman) {
        if (x_constant) return kNaN;
        for (double v : y) {
            if (std::isnan(v)) return kNaN;
        }
        return fa::spearman_from_ranks(xr, y, s.idx);
    }
    return fa::pearson(x, y);
}

// The compounded returns of the decay window of the date at `position`, for the stocks
// `cols` (-1: no column): row k of `out` (k = 0..len-1) is the return over periods
// position..position+k, NaN where that period's return is missing.
std::size_t decay_window(const Grid& returns, std::size_t rows, std::size_t position,
                         std::span<const std::int32_t> cols, std::vector<double>& out) {
    const std::size_t len = std::min<std::size_t>(kDecayWindow, rows - position);
    const std::size_t n = cols.size();
    out.resize(len * n);  // every entry is written below
    thread_local std::vector<double> prod;
    prod.assign(n, 1.0);
    // row by row, so each period's returns are read along the row
    for (std::size_t k = 0; k < len; ++k) {
        const double* row = returns.row(position + k);
        double* dst = out.data() + k * n;
        for (std::size_t s = 0; s < n; ++s) {
            const double v = cols[s] < 0 ? kNaN : row[cols[s]] + 1.0;
            if (std::isnan(v)) {
                dst[s] = kNaN;  // the product skips a missing period
                continue;
            }
            prod[s] *= v;
            dst[s] = prod[s] - 1.0;
        }
    }
    return len;
}

DateMeasures measure(const Kernels& k, const DateRecord& rec, const Grid& returns, std::size_t rows,
                     Scratch& s) {
    DateMeasures out;
    const std::size_t n = rec.f.size();
    s.kept.clear();
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isnan(rec.f[i])) s.kept.push_back(i);
    }
    const std::size_t m = s.kept.size();
    out.nobs = m;
    s.x.resize(m);
    s.y.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
        s.x[i] = rec.f[s.kept[i]];
        s.y[i] = rec.r[s.kept[i]];
    }
    const bool x_constant = fa::all_equal(s.x);
    s.xr.resize(m);
    // the quantile cut's `first` ranks come from the same order when there is one
    s.ranks.assign(n, kNaN);
    bool first_ranked = false;
    if (k.spearman && m >= 2 && !x_constant) {
        fa::average_ranks(s.x, s.xr, s.idx);
        s.xf.resize(m);
        fa::first_ranks_from_order(s.x, s.idx, k.ascending, s.xf);
        for (std::size_t i = 0; i < m; ++i) s.ranks[s.kept[i]] = s.xf[i];
        first_ranked = true;
    }

    // daily IC
    if (m == 0) {
        out.ic = 0.0;
        out.stat = 0.0;
    } else if (m >= 2) {
        out.ic = correlation(k, s.x, s.xr, x_constant, s.y, s);
        out.stat = k.spearman ? fa::spearman_t(out.ic, m) : out.ic;
    }

    // decay: horizons 1 .. len-1
    std::vector<std::int32_t> kept_cols(m);
    for (std::size_t i = 0; i < m; ++i) kept_cols[i] = rec.retcol[s.kept[i]];
    const std::size_t len = decay_window(returns, rows, rec.position, kept_cols, s.cum);
    for (std::size_t h = 1; h < len; ++h) {
        std::span<const double> yk(s.cum.data() + h * m, m);
        double v = 0.0;
        if (m == 1) {
            v = kNaN;
        } else if (m >= 2) {
            v = correlation(k, s.x, s.xr, x_constant, yk, s);
        }
        out.decay.push_back(v);
    }

    // factor-weighted portfolio
    out.portfolio = fa::weighted_portfolio_return(rec.f, rec.r, k.ascending);

    // quantile groups (the cut was checked in the pass), in group order, members in pool
    // order.  Groups are counted in slots: the group itself when the cut's edges are listed
    // (few groups), else the group's place among the day's groups.
    const std::size_t ranked =
        first_ranked ? m : fa::first_ranks(rec.f, k.ascending, s.ranks, s.idx);
    if (!k.quantile_refused && s.cut.prepare(ranked, k.quantile)) {
        s.slots.resize(n);
        s.groups.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const long long gi = s.cut.group(s.ranks[i]);
            s.slots[i] = gi;
            if (gi >= 0 && !s.cut.listed()) s.groups.push_back(gi);
        }
        std::size_t n_slots = static_cast<std::size_t>(k.quantile);
        if (!s.cut.listed()) {
            std::sort(s.groups.begin(), s.groups.end());
            s.groups.erase(std::unique(s.groups.begin(), s.groups.end()), s.groups.end());
            n_slots = s.groups.size();
            for (long long& slot : s.slots) {
                if (slot >= 0) {
                    slot =
                        std::lower_bound(s.groups.begin(), s.groups.end(), slot) - s.groups.begin();
                }
            }
        }
        std::vector<std::vector<std::int32_t>> members(n_slots);
        std::vector<double> sum(n_slots, 0.0);
        std::vector<std::size_t> count(n_slots, 0);
        for (std::size_t i = 0; i < n; ++i) {
            if (s.slots[i] < 0) continue;
            const auto slot = static_cast<std::size_t>(s.slots[i]);
            members[slot].push_back(rec.codes[i]);
            if (!std::isnan(rec.r[i])) {
                sum[slot] += rec.r[i];
                ++count[slot];
            }
        }
        for (std::size_t slot = 0; slot < n_slots; ++slot) {
            if (members[slot].empty()) continue;
            out.groups.push_back(s.cut.listed() ? static_cast<long long>(slot) : s.groups[slot]);
            out.members.push_back(std::move(members[slot]));
            out.group_mean.push_back(count[slot] > 0 ? sum[slot] / static_cast<double>(count[slot])
                                                     : kNaN);
        }
    }
    return out;
}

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
// source about later dates.  The pass fills `records` in order and publishes how many are
// complete; a worker that claims a record not yet published waits for it.  The records are
// allocated up front, so a published record never moves.  Publishing is an atomic count and
// a futex wake-up that never blocks the pass (a condition variable's broadcast can wait for
// the workers it woke before, which on a busy machine costs the pass more than its date).
class MeasurePool {
public:
    MeasurePool(const Kernels& k, const Grid& returns, std::size_t rows, std::size_t capacity)
        : records(capacity), measures(capacity), k_(k), returns_(returns), rows_(rows) {
        coordinator_ = std::thread([this, capacity] {
            if (!tavrik::core::prepare_thread()) {
                no_memory_ = true;  // thrown by finish(), on the caller's thread
                return;
            }
            try {
                tavrik::core::parallel_for(
                    capacity, std::max(1u, worker_threads() - 1), [this](auto& claim) {
                        Scratch s;
                        std::size_t r;
                        while (claim(r)) {
                            if (!wait_for(r)) return;
                            measures[r] = measure(k_, records[r], returns_, rows_, s);
                        }
                    });
            } catch (...) {
                error_ = std::current_exception();
            }
        });
    }
    ~MeasurePool() {
        close(true);
        if (coordinator_.joinable()) coordinator_.join();
    }

    // Hands record `records[published]` to the workers.
    void publish() {
        published_.fetch_add(1, std::memory_order_release);
        signal();
    }
    // No record follows; waits (without the GIL) until every published one is measured.
    void finish() {
        close(false);
        {
            py::gil_scoped_release nogil;  // the workers touch no Python object
            coordinator_.join();
        }
        if (no_memory_) throw std::bad_alloc();
        if (error_) std::rethrow_exception(error_);
    }
    std::size_t size() const { return published_.load(std::memory_order_acquire); }

    std::vector<DateRecord> records;
    std::vector<DateMeasures> measures;

private:
    void signal() {
        changes_.fetch_add(1, std::memory_order_release);
        changes_.notify_all();
    }
    void close(bool cancel) {
        if (cancel) cancelled_.store(true, std::memory_order_release);
        closed_.store(true, std::memory_order_release);
        signal();
    }
    // Waits until record r is published (true) or will never be (false).
    bool wait_for(std::size_t r) {
        for (;;) {
            const std::uint32_t seen = changes_.load(std::memory_order_acquire);
            if (cancelled_.load(std::memory_order_acquire)) return false;
            if (published_.load(std::memory_order_acquire) > r) return true;
            if (closed_.load(std::memory_order_acquire)) return false;
            changes_.wait(seen, std::memory_order_acquire);  // until the next publish or close
        }
    }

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

// ---- the run ------------------------------------------------------------------------

struct Args {
    py::object full_factor_value, data_source, interval, frequency, universe, shift, start_date,
        end_date, rank_ic, quantile, ascending, winzorization, normalization, neutralization,
        include_st, include_new, update_class, benchmark;
};

[[noreturn]] void user_error(const Globals& g, py::str message) {
    raise_with(g["TavrikUserException"], message);
}

// Would logging.info(...) drop its message?  The same test logging.info makes (the root
// logger's handlers set up and INFO disabled), so a message nobody sees is not formatted:
// the table's text alone takes longer than many of the run's steps.
bool info_dropped(const Globals& g) {
    py::object logging = g["logging"];
    if (!py::hasattr(logging, "root") || !py::hasattr(logging, "INFO")) return false;
    py::object root = logging.attr("root");
    if (!py::hasattr(root, "handlers") || py::len(root.attr("handlers")) == 0) return false;
    return !truth(root.attr("isEnabledFor")(logging.attr("INFO")));
}

void log_opening(const Globals& g, const Args& a) {
    if (info_dropped(g)) return;
    py::dict fields;
    fields["full_factor_value"] = a.full_factor_value;
    fields["interval"] = a.interval;
    fields["frequency"] = a.frequency;
    fields["universe"] = a.universe;
    fields["start_date"] = a.start_date;
    fields["end_date"] = a.end_date;
    fields["rank_ic"] = a.rank_ic;
    fields["quantile"] = a.quantile;
    fields["ascending"] = a.ascending;
    fields["winzorization"] = a.winzorization;
    fields["normalization"] = a.normalization;
    fields["neutralization"] = a.neutralization;
    fields["include_st"] = a.include_st;
    fields["include_new"] = a.include_new;
    py::str text(
        "Begin factor analysis: \nfactor: {full_factor_value}\ninterval: {interval}\n"
        "frequency={frequency}\npool: {universe}\nstart_date: {start_date}, \n"
        "end_data: {end_date}\nrank_ic: {rank_ic}\nquantile: {quantile}, \n"
        "ascending: {ascending}\nwinzorization: {winzorization}, \n"
        "normalization: {normalization}\nneutralization: {neutralization}, \n"
        "include_st: {include_st}\ninclude_new: {include_new}");
    g["logging"].attr("info")(text.attr("format")(**fields));
}

struct Calendar {
    py::object ori_index, more_index, target_value, end_date;
};

Calendar rebalancing_calendar(const Globals& g, const Args& a, py::handle shifted) {
    auto no_dates = [&]() {
        user_error(
            g,
            py::str(
                "No valid dates for factor analysis from {} to {} with interval {} @ {} frequency")
                .format(a.start_date, a.end_date, a.interval, a.frequency));
    };
    py::object index = shifted.attr("index");
    if (py::len(index) == 0) no_dates();
    py::object first = get_item(index, py::int_(0));
    py::object date_start = first;
    py::object today = g["datetime"].attr("date").attr("today")();
    py::object date_end = g["korvane"].attr("get_previous_trading_date")(today);
    if (is_text(a.frequency, "W")) {
        date_start = date_start.attr("to_period")("W").attr("start_time");
    } else if (is_text(a.frequency, "M")) {
        date_start = date_start.attr("to_period")("M").attr("start_time");
    }
    Calendar cal;
    cal.ori_index = a.data_source.attr("get_trading_dates")(date_start, date_end);
    py::object value_index = g["adjust_index_by_frequency"](cal.ori_index, a.interval, a.frequency);
    if (value_index.is_none() || py::len(value_index) == 0) no_dates();
    if (truth(compare(get_item(value_index, py::int_(0)), Py_LT, first))) {
        value_index = get_item(value_index, py::slice(1, py::len(value_index), 1));
        if (py::len(value_index) == 0) no_dates();
    }
    py::object last = get_item(index, py::int_(-1));
    std::size_t end_pos =
        value_index.attr("searchsorted")(last, py::arg("side") = "right").cast<std::size_t>();
    const std::size_t n = py::len(value_index);
    if (end_pos >= n) end_pos -= 1;
    cal.more_index = get_item(value_index, py::slice(0, static_cast<py::ssize_t>(end_pos + 1), 1));
    value_index = get_item(value_index, py::slice(0, static_cast<py::ssize_t>(end_pos), 1));
    cal.target_value = shifted.attr("reindex")(value_index);
    cal.end_date = get_item(cal.more_index, py::int_(-1));
    if (py::len(cal.target_value) == 0) {
        user_error(g,
                   py::str("Not enough trading days from {} to {} for period {} @ {} frequency. ")
                       .format(g["date2str"](a.start_date), g["date2str"](cal.end_date), a.interval,
                               a.frequency));
    }
    return cal;
}

// Is the Python correlation routine scipy's own?  Which one?
int native_kind(py::handle corr) {
    try {
        py::module_ stats = py::module_::import("scipy.stats");
        if (corr.is(stats.attr("spearmanr"))) return 1;
        if (corr.is(stats.attr("pearsonr"))) return 2;
    } catch (py::error_already_set&) {
    }
    return 0;
}

// Python object for an IC value: the integer 0 for an empty cross-section.
py::object ic_object(double v, std::size_t nobs) {
    if (nobs == 0) return py::int_(0);
    return py::float_(v);
}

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
    log_opening(g, a);
    if (!(is_text(a.frequency, "D") || is_text(a.frequency, "W") || is_text(a.frequency, "M"))) {
        raise_with(g["InvalidArgument"], py::str("frequency only support D/W/M"));
    }
    if (a.benchmark.is_none()) {
        raise_with(g["InvalidArgument"], py::str("benchmark is required"));
    }
    py::object progress = a.update_class;
    if (progress.is_none() || !truth(progress)) progress = g["ProgressBar"]();

    py::object table = a.full_factor_value;
    py::list order_book_ids = items_of(table.attr("columns"));
    g["_filter_inf_inplace"](table);
    py::object shifted =
        get_item(table.attr("shift")(a.shift).attr("iloc"),
                 py::reinterpret_steal<py::object>(PySlice_New(a.shift.ptr(), Py_None, Py_None)));

    Calendar cal = rebalancing_calendar(g, a, shifted);
    py::object end_date = cal.end_date;
    py::object target_value = cal.target_value;

    g["logging"].attr("info")(py::str("load_returns from {} to {} with interval={}, frequency={}")
                                  .format(a.start_date, end_date, a.interval, a.frequency));
    py::object returns;
    try {
        returns = g["load_returns_v2"](order_book_ids, a.start_date, end_date, cal.more_index,
                                       py::arg("data_source") = a.data_source);
    } catch (py::error_already_set& e) {
        // no close at all: say so when the client knows none of the table's instruments
        if (e.matches(g["TavrikUserException"])) {
            add_cause(e, unknown_instruments(a.data_source, order_book_ids));
        }
        throw;
    }
    returns = get_item(returns.attr("iloc"), py::slice(0, -1, 1));

    const bool rank_ic = truth(a.rank_ic);
    py::object corr = rank_ic ? g["stats"].attr("spearmanr") : g["stats"].attr("pearsonr");
    py::object ic_func = g["wrapped_ic_func"](corr);
    const int kind = native_kind(corr);
    const bool native = kind != 0;

    // progress start and step
    progress.attr("more")(0.01 + 0.03 * g["random"].attr("random")().cast<double>());
    py::object p_end = progress.attr("end");
    py::object p_current = progress.attr("current");
    const std::size_t n_dates = py::len(target_value);
    py::object update_interval = (p_end - p_current - py::float_(0.02)) / py::int_(n_dates);

    auto split = unpack<2>(g["_parse_neutralization"](a.neutralization));
    py::object method = split[0], style_factors = split[1];
    check_style_names(g, style_factors);
    py::object universe = is_text(a.universe, "all") ? py::object(py::none()) : a.universe;
    Listing listing = load_listing(g);
    // the quantile as the groups' label range takes it ("q0" ... for the groups that have
    // members); one beyond the integers here is beyond any cut
    py::object quantile_stop =
        py::module_::import("builtins").attr("range")(a.quantile).attr("stop");

    Kernels k;
    k.spearman = kind != 2;
    k.ascending = truth(a.ascending);
    k.quantile_refused = PyBool_Check(a.quantile.ptr());
    {
        int overflow = 0;
        const long long q = PyLong_AsLongLongAndOverflow(quantile_stop.ptr(), &overflow);
        if (q == -1 && PyErr_Occurred()) throw py::error_already_set();
        k.quantile = overflow > 0   ? std::numeric_limits<long long>::max()
                     : overflow < 0 ? std::numeric_limits<long long>::min()
                                    : q;
    }
    const bool include_st = truth(a.include_st), include_new = truth(a.include_new);
    const bool normalization = truth(a.normalization);
    const NativePrep prep = native_prep(g, a.winzorization, normalization, own_normalize);
    // prepared values that no `neutralize` changes: no Series at all
    const bool prep_only = prep.usable && !is_regression(method) &&
                           is_own(g["neutralize"], "tavrik.analysis.neutralize", "neutralize");
    // the data source's roads to the status and industry questions of many dates at once
    // (an Almanac of the package on its own client offers them); the industries only where
    // no `neutralize` needs the tags
    Window<std::uint8_t> status_window;
    Window<std::int32_t> industry_window;
    {
        py::object loaded =
            py::module_::import("sys").attr("modules").attr("get")("tavrik.analysis.almanac");
        if (!loaded.is_none()) {
            status_window.set_road(py::getattr(loaded, "_status_bits", py::none()));
            if (prep_only)
                industry_window.set_road(py::getattr(loaded, "_industry_categories", py::none()));
        }
    }
    const bool style_method = is_text(method, "style") || is_text(method, "industry_style");
    const bool market_method = is_text(method, "market") || is_text(method, "industry_market");

    // tables as arrays
    const Grid factor = table_values(target_value);
    const Grid ret = table_values(returns);
    const std::size_t fcols = py::len(target_value.attr("columns"));
    const std::size_t rrows = py::len(returns);
    const std::vector<std::int32_t> fcol = columns_of(listing, target_value.attr("columns"));
    const std::vector<std::int32_t> rcol = columns_of(listing, returns.attr("columns"));
    py::list dates = items_of(target_value.attr("index"));
    if (rrows != n_dates) {
        raise_with(PyExc_ValueError,
                   py::str("forward returns have {} rows for {} rebalancing dates")
                       .format(rrows, n_dates));
    }

    clock.mark("prepare");

    // run state
    MeasurePool measuring(k, ret, rrows, n_dates);
    std::vector<py::object> rec_dates;
    std::vector<py::object> py_ic, py_p;  // IC pairs from a Python routine
    std::vector<std::vector<double>> py_decay;
    py::dict industry_code;  // name -> code
    py::list industry_names;
    std::vector<std::vector<double>> ind_f, ind_r;
    std::vector<std::int32_t> pos_of_row(listing.size(), -1);
    py::object last_tag, last_tag_index;  // the industry answer last mapped
    std::vector<std::int32_t> tag_rows, tag_codes;
    py::object pd = g["pd"];
    IdLists id_lists(listing);
    py::object stocks_index, index_stocks;    // the Index of the pool's id list, while it holds
    py::object category_names;                // the last names of the industry categories
    std::vector<std::int32_t> category_code;  // their industry codes (-2: not met yet)

    for (std::size_t i = 0; i < n_dates; ++i) {
        py::object date = dates[i];
        bool any = false;
        for (std::size_t c = 0; c < fcols && !any; ++c) any = !std::isnan(factor.at(i, c));
        if (!any) {
            log_warning(g, py::str("{}因子值缺失").format(strftime_ymd(date)));
            continue;
        }
        // candidates
        std::vector<std::int32_t> pool;
        if (universe.is_none()) {
            pool.resize(listing.size());
            for (std::size_t j = 0; j < listing.size(); ++j) pool[j] = static_cast<std::int32_t>(j);
        } else {
            py::object comps = a.data_source.attr("index_components")(universe, date);
            if (comps.is_none()) {
                log_warning(
                    g,
                    py::str("has None pool stocks at {} for universe={}").format(date, universe));
                continue;
            }
            for (py::handle id : comps) {
                PyObject* r = PyDict_GetItemWithError(listing.row_of.ptr(), id.ptr());
                if (r == nullptr) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    continue;  // not in the listing table: fails the delisting test
                }
                pool.push_back(static_cast<std::int32_t>(PyLong_AsSsize_t(r)));
            }
        }
        const std::int64_t date_ns = date.attr("value").cast<std::int64_t>();
        const std::int64_t date_int = date.attr("year").cast<std::int64_t>() * 10000 +
                                      date.attr("month").cast<std::int64_t>() * 100 +
                                      date.attr("day").cast<std::int64_t>();
        {
            std::vector<std::int32_t> kept;
            kept.reserve(pool.size());
            for (std::int32_t j : pool) {
                if (!(listing.living[j] || listing.delisted_int[j] > date_int)) continue;
                if (!include_new) {
                    const std::int64_t listed = listing.listed[j];
                    if (listed == std::numeric_limits<std::int64_t>::min() ||
                        date_ns - listed < kNewListingNs) {
                        continue;
                    }
                }
                kept.push_back(j);
            }
            pool.swap(kept);
        }
        // the candidates: the roads ask about them for the dates of a window, a list that stays
        // the same from date to date while the filters' pools change (their ids are made into
        // a list only when a window is asked for)
        const std::vector<std::int32_t> first_rows = pool;
        auto first_ids = [&] { return id_lists(first_rows); };
        py::object asked;  // the ids last asked about, while they are still the pool
        // the candidates' status bits on this date, when the road answers
        const std::uint8_t* bits =
            status_window.row(a.data_source, first_ids, first_rows, dates, i);
        std::vector<std::int32_t> at(pool.size());  // each pool stock's position among them
        for (std::size_t s = 0; s < at.size(); ++s) at[s] = static_cast<std::int32_t>(s);
        auto drop_flagged = [&](const char* op, std::uint8_t bit) {
            std::vector<char> flags(pool.size());
            py::object ids = asked;
            if (bits != nullptr) {
                for (std::size_t s = 0; s < pool.size(); ++s) flags[s] = (bits[at[s]] & bit) != 0;
            } else {
                if (!ids) ids = id_lists(pool);
                flags = flags_of(g, a.data_source.attr(op)(ids, date), pool.size(), op);
            }
            std::vector<std::int32_t> kept, kept_at;
            for (std::size_t s = 0; s < pool.size(); ++s) {
                if (flags[s]) continue;
                kept.push_back(pool[s]);
                kept_at.push_back(at[s]);
            }
            asked = kept.size() == pool.size() ? ids : py::object();
            pool.swap(kept);
            at.swap(kept_at);
        };
        if (!include_st) drop_flagged("is_st_stock", kStatusST);
        drop_flagged("is_suspended", kStatusSuspended);
        auto by_id = [&](std::int32_t x, std::int32_t y) {
            return listing.code[x] < listing.code[y] ||
                   (listing.code[x] == listing.code[y] && x < y);
        };
        if (!std::is_sorted(pool.begin(), pool.end(), by_id)) {
            std::sort(pool.begin(), pool.end(), by_id);
            asked = py::object();
        }
        const std::size_t n = pool.size();
        std::vector<double> raw(n);
        std::size_t valued = 0;
        for (std::size_t s = 0; s < n; ++s) {
            const std::int32_t c = fcol[pool[s]];
            raw[s] = c >= 0 ? factor.at(i, static_cast<std::size_t>(c)) : kNaN;
            if (!std::isnan(raw[s])) ++valued;
        }
        if (valued <= 1) {
            log_warning(g, py::str("{}因子值缺失").format(strftime_ymd(date)));
            continue;
        }
        // the pool's ids, made when a question or a Series needs them: a fresh list unless the
        // last question's list is the sorted pool itself
        py::object stocks_list;
        auto stocks = [&]() -> py::list {
            if (!stocks_list) stocks_list = asked ? asked : py::object(id_lists(pool));
            return py::reinterpret_borrow<py::list>(stocks_list);
        };

        // preparation
        const std::int32_t* categories =
            industry_window.row(a.data_source, first_ids, first_rows, dates, i);
        py::object industry_tag = categories != nullptr
                                      ? py::object(py::none())
                                      : a.data_source.attr("get_industry_tag")(stocks(), date);
        std::vector<double> f = std::move(raw);
        if (prep.usable) prep.apply(f);
        if (!prep_only) {
            if (!stocks().is(index_stocks)) {
                stocks_index = pd.attr("Index")(stocks(), py::arg("dtype") = "object");
                index_stocks = stocks();
            }
            const py::object& index = stocks_index;
            py::object normalized =
                pd.attr("Series")(to_array(f), py::arg("index") = index, py::arg("name") = date);
            if (!prep.usable) {
                py::object winsorized = g["winsorize"](normalized, a.winzorization);
                normalized = normalization ? g["normalize"](winsorized) : winsorized;
            }
            py::object data = py::none();
            if (style_method) {
                data = a.data_source.attr("get_style_factor")(stocks(), date, style_factors);
                if (data.is_none() && is_text(method, "style")) continue;
            } else if (market_method) {
                data = a.data_source.attr("get_market_cap")(stocks(), date);
                if (truth(data.attr("isna")().attr("all")())) {
                    log_warning(g, py::str("{} market_cap 数据缺失").format(strftime_ymd(date)));
                    continue;
                }
            }
            py::object neutralized = g["neutralize"](normalized, method, industry_tag, data);
            f = as_double_vector(g, neutralized.attr("reindex")(index));
        }
        DateRecord rec;
        rec.position = i;
        rec.f = std::move(f);
        rec.r.resize(n);
        rec.codes.resize(n);
        rec.retcol.resize(n);
        std::size_t nobs = 0;
        for (std::size_t s = 0; s < n; ++s) {
            const std::int32_t c = rcol[pool[s]];
            rec.retcol[s] = c;
            rec.r[s] = c >= 0 ? ret.at(i, static_cast<std::size_t>(c)) : kNaN;
            rec.codes[s] = listing.code[pool[s]];
            if (!std::isnan(rec.f[s])) ++nobs;
        }

        // the day's IC where the routine is Python's, or where it would raise
        if (!native) {
            if (!stocks().is(index_stocks)) {
                stocks_index = pd.attr("Index")(stocks(), py::arg("dtype") = "object");
                index_stocks = stocks();
            }
            const py::object& idx = stocks_index;
            auto res =
                unpack<2>(ic_func(pd.attr("Series")(to_array(rec.f), py::arg("index") = idx),
                                  pd.attr("Series")(to_array(rec.r), py::arg("index") = idx)));
            py_ic.push_back(res[0]);
            py_p.push_back(res[1]);
        } else if (!k.spearman && nobs == 1) {
            ic_func(to_array(rec.f), to_array(rec.r));  // raises as the routine does
        }

        // industries: each pool stock's industry code
        {
            // the code of an industry name, registered when first met; -1 for no name
            auto code_of = [&](PyObject* name) -> std::int32_t {
                if (name == Py_None || (PyFloat_Check(name) && std::isnan(PyFloat_AS_DOUBLE(name))))
                    return -1;
                PyObject* code = PyDict_GetItemWithError(industry_code.ptr(), name);
                if (code != nullptr) return static_cast<std::int32_t>(PyLong_AsSsize_t(code));
                if (PyErr_Occurred()) throw py::error_already_set();
                const std::size_t c = py::len(industry_names);
                industry_code[py::handle(name)] = py::int_(c);
                industry_names.append(py::handle(name));
                ind_f.emplace_back();
                ind_r.emplace_back();
                return static_cast<std::int32_t>(c);
            };
            std::vector<std::int32_t> ind(n, -1);
            if (categories != nullptr) {
                // per candidate, the position of its industry's name in a tuple of names
                const py::tuple& names = industry_window.names();
                if (!names.is(category_names)) {
                    category_code.assign(py::len(names), -2);
                    category_names = names;
                }
                const std::int32_t* c = categories;
                for (std::size_t t = 0; t < first_rows.size(); ++t) {
                    pos_of_row[first_rows[t]] = static_cast<std::int32_t>(t);
                }
                for (std::size_t s = 0; s < n; ++s) {
                    const std::int32_t cat = c[pos_of_row[pool[s]]];
                    if (cat < 0) continue;
                    if (static_cast<std::size_t>(cat) >= category_code.size()) {
                        raise_with(PyExc_IndexError, py::str("industry category {} of {} names")
                                                         .format(cat, category_code.size()));
                    }
                    std::int32_t& code = category_code[static_cast<std::size_t>(cat)];
                    if (code == -2) code = code_of(PyTuple_GET_ITEM(names.ptr(), cat));
                    ind[s] = code;
                }
                for (std::int32_t row : first_rows) pos_of_row[row] = -1;
            } else {
                // each tagged id's listing row and industry code (kept while the data source
                // hands back the very same Series)
                if (!industry_tag.is(last_tag)) {
                    py::object tag_index = industry_tag.attr("index");
                    py::array tag_names = py::array::ensure(
                        industry_tag.attr("to_numpy")(py::arg("dtype") = "object"));
                    if (!tag_names) throw py::error_already_set();
                    if (!tag_index.is(last_tag_index)) {
                        py::array tag_ids = py::array::ensure(
                            tag_index.attr("to_numpy")(py::arg("dtype") = "object"));
                        if (!tag_ids) throw py::error_already_set();
                        PyObject* const* id_ptr = static_cast<PyObject* const*>(tag_ids.data());
                        tag_rows.assign(static_cast<std::size_t>(tag_ids.size()), -1);
                        for (std::size_t t = 0; t < tag_rows.size(); ++t) {
                            PyObject* r = PyDict_GetItemWithError(listing.row_of.ptr(), id_ptr[t]);
                            if (r == nullptr) {
                                if (PyErr_Occurred()) PyErr_Clear();
                                continue;
                            }
                            tag_rows[t] = static_cast<std::int32_t>(PyLong_AsSsize_t(r));
                        }
                        last_tag_index = tag_index;
                    }
                    PyObject* const* name_ptr = static_cast<PyObject* const*>(tag_names.data());
                    tag_codes.assign(tag_rows.size(), -1);
                    for (std::size_t t = 0; t < tag_rows.size(); ++t)
                        tag_codes[t] = code_of(name_ptr[t]);
                    last_tag = industry_tag;
                }
                for (std::size_t s = 0; s < n; ++s)
                    pos_of_row[pool[s]] = static_cast<std::int32_t>(s);
                for (std::size_t t = 0; t < tag_rows.size(); ++t) {
                    if (tag_rows[t] < 0 || tag_codes[t] < 0) continue;
                    const std::int32_t s = pos_of_row[tag_rows[t]];
                    if (s >= 0) ind[s] = tag_codes[t];
                }
                for (std::size_t s = 0; s < n; ++s) pos_of_row[pool[s]] = -1;
            }
            rec.industry = std::move(ind);
        }

        // the quantile cut of the day
        if (k.quantile_refused || !fa::RankCut().prepare(nobs, k.quantile)) {
            user_error(g, py::str("can not cut factor value to {} quantiles").format(a.quantile));
        }

        if (!native) {
            std::vector<double> cum;
            std::vector<std::int32_t> cols(rec.retcol);
            const std::size_t len = decay_window(ret, rrows, i, cols, cum);
            std::vector<double> d;
            py::array_t<double> fs_vs = to_array(rec.f);
            for (std::size_t h = 1; h < len; ++h) {
                py::object res =
                    ic_func(fs_vs, to_array(std::span<const double>(cum.data() + h * n, n)));
                d.push_back(get_item(res, py::int_(0)).cast<double>());
            }
            py_decay.push_back(std::move(d));
        }
        measuring.records[rec_dates.size()] = std::move(rec);
        measuring.publish();
        rec_dates.push_back(date);
        progress.attr("more")(update_interval);
    }

    clock.mark("pass");

    // each industry's pairs over all dates, in date and pool order: counted per date,
    // then copied into place, dates in parallel
    {
        const std::size_t dates_kept = measuring.size(), n_ind = ind_f.size();
        const std::vector<DateRecord>& recs = measuring.records;
        std::vector<std::size_t> at(dates_kept * n_ind, 0);
        py::gil_scoped_release nogil;  // no Python object is touched below
        parallel_items(dates_kept, [&](std::size_t r, Scratch&) {
            for (std::int32_t u : recs[r].industry) {
                if (u >= 0) ++at[r * n_ind + static_cast<std::size_t>(u)];
            }
        });
        for (std::size_t u = 0; u < n_ind; ++u) {
            std::size_t total = 0;
            for (std::size_t r = 0; r < dates_kept; ++r) {
                const std::size_t c = at[r * n_ind + u];
                at[r * n_ind + u] = total;
                total += c;
            }
            ind_f[u].resize(total);
            ind_r[u].resize(total);
        }
        parallel_items(dates_kept, [&](std::size_t r, Scratch&) {
            const DateRecord& rec = recs[r];
            std::size_t* next = at.data() + r * n_ind;
            for (std::size_t s = 0; s < rec.industry.size(); ++s) {
                const std::int32_t u = rec.industry[s];
                if (u < 0) continue;
                const std::size_t pos = next[u]++;
                ind_f[u][pos] = rec.f[s];
                ind_r[u][pos] = rec.r[s];
            }
        });
    }

    // industry IC over the pooled pairs, names in string order; computed while the
    // workers finish the day's measures
    py::list industry_order =
        py::module_::import("builtins")
            .attr("sorted")(industry_names,
                            py::arg("key") = py::module_::import("builtins").attr("str"));
    std::vector<double> industry_values(py::len(industry_order), kNaN);
    std::vector<std::size_t> industry_pairs(py::len(industry_order), 0);
    {
        std::vector<std::size_t> codes;
        for (py::handle name : industry_order)
            codes.push_back(industry_code[name].cast<std::size_t>());
        if (native) {
            py::gil_scoped_release nogil;  // no Python object is touched below
            parallel_items(codes.size(), [&](std::size_t u, Scratch& s) {
                // the factor values' pairs of the industry, missing factor values left out
                const std::vector<double>& f = ind_f[codes[u]];
                const std::vector<double>& r = ind_r[codes[u]];
                s.x.clear();
                s.y.clear();
                for (std::size_t t = 0; t < f.size(); ++t) {
                    if (std::isnan(f[t])) continue;
                    s.x.push_back(f[t]);
                    s.y.push_back(r[t]);
                }
                const std::size_t n = s.x.size();
                industry_pairs[u] = n;
                if (n < 2) return;  // one pair has no correlation: NaN, as Spearman gives it
                s.xr.resize(n);
                const bool xc = fa::all_equal(s.x);
                if (k.spearman && !xc) fa::average_ranks(s.x, s.xr, s.idx);
                industry_values[u] = correlation(k, s.x, s.xr, xc, s.y, s);
            });
        }
    }

    clock.mark("industries");

    // the day's measures
    measuring.finish();
    const std::size_t m = measuring.size();
    std::vector<DateRecord>& records = measuring.records;
    std::vector<DateMeasures>& measures = measuring.measures;
    records.resize(m);
    measures.resize(m);
    clock.mark("measures");
    py::list ic_values, p_values;
    if (native) {
        // p-values with scipy's own arithmetic, for all dates at once
        py::module_ special = py::module_::import("scipy.special");
        py::array_t<double> stat(static_cast<py::ssize_t>(m)), dof(static_cast<py::ssize_t>(m));
        for (std::size_t r = 0; r < m; ++r) {
            const double nn = static_cast<double>(measures[r].nobs);
            stat.mutable_data()[r] = std::abs(measures[r].stat);
            dof.mutable_data()[r] = k.spearman ? nn - 2.0 : nn / 2.0 - 1.0;
        }
        py::array_t<double> p;
        if (k.spearman) {
            p = py::array_t<double>::ensure(special.attr("stdtr")(dof, -stat.cast<py::object>()) *
                                            py::float_(2.0));
        } else {
            py::object x = (stat.cast<py::object>() + py::float_(1.0)) / py::float_(2.0);
            p = py::array_t<double>::ensure(py::float_(2.0) *
                                            special.attr("betaincc")(dof, dof, x));
        }
        if (!p) throw py::error_already_set();
        for (std::size_t r = 0; r < m; ++r) {
            const DateMeasures& dm = measures[r];
            double pv = p.data()[r];
            if (dm.nobs < 2) pv = kNaN;
            if (!k.spearman && dm.nobs == 2) pv = std::isnan(dm.ic) ? kNaN : 1.0;
            ic_values.append(ic_object(dm.ic, dm.nobs));
            p_values.append(dm.nobs == 0 ? py::object(py::int_(0)) : py::object(py::float_(pv)));
        }
    } else {
        for (std::size_t r = 0; r < m; ++r) {
            ic_values.append(py_ic[r]);
            p_values.append(py_p[r]);
        }
    }
    py::list rec_date_list;
    for (const py::object& d : rec_dates) rec_date_list.append(d);
    py::object date_index = pd.attr("DatetimeIndex")(rec_date_list);

    clock.mark("ic");

    // IC decay means: horizon 0 over every IC, horizon h over the dates that reach it
    std::vector<double> decay_sum(kDecayWindow, 0.0);
    std::vector<std::size_t> decay_count(kDecayWindow, 0);
    for (std::size_t r = 0; r < m; ++r) {
        const std::vector<double>& d = native ? measures[r].decay : py_decay[r];
        for (std::size_t h = 0; h < d.size(); ++h) {
            decay_sum[h + 1] += d[h];
            ++decay_count[h + 1];
        }
    }
    {
        double s0 = 0.0;
        for (py::handle v : ic_values) s0 += v.cast<double>();
        decay_sum[0] = s0;
        decay_count[0] = m;
    }
    py::list decay_keys, decay_vals;
    for (int h = 0; h < kDecayWindow; ++h) {
        if (h > 0 && decay_count[h] == 0) continue;
        decay_keys.append(h);
        decay_vals.append(decay_count[h] == 0 ? kNaN
                                              : decay_sum[h] / static_cast<double>(decay_count[h]));
    }

    // industry IC objects, names in string order
    py::list industry_ic_names, industry_ic_values;
    for (std::size_t u = 0; u < industry_values.size(); ++u) {
        py::object value;
        if (!native) {
            const std::size_t c = industry_code[industry_order[u]].cast<std::size_t>();
            value = get_item(ic_func(to_array(ind_f[c]), to_array(ind_r[c])), py::int_(0));
        } else if (industry_pairs[u] == 0) {
            value = py::int_(0);
        } else {
            value = py::float_(industry_values[u]);
        }
        industry_ic_names.append(industry_order[u]);
        industry_ic_values.append(value);
    }
    py::object ic_industry_distribute =
        m == 0 || py::len(industry_ic_names) == 0
            ? pd.attr("Series")(py::arg("dtype") = "float64")
            : pd.attr("Series")(industry_ic_values, py::arg("index") = industry_ic_names);

    // quantile returns: per group and rebalancing date, moved one date later, compounded.
    // The groups with members on some date (never more than the values), their numbers in
    // ascending order to look a date's groups up, the rows in the text order of the labels.
    std::vector<long long> seen;
    for (const DateMeasures& dm : measures) {
        seen.insert(seen.end(), dm.groups.begin(), dm.groups.end());
    }
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    const std::size_t n_rows = seen.size();
    std::vector<std::size_t> text_order(n_rows);  // row -> position in `seen`
    std::iota(text_order.begin(), text_order.end(), std::size_t{0});
    std::sort(text_order.begin(), text_order.end(), [&](std::size_t x, std::size_t y) {
        return std::to_string(seen[x]) < std::to_string(seen[y]);
    });
    std::vector<std::size_t> row_of(n_rows);  // position in `seen` -> row
    for (std::size_t li = 0; li < n_rows; ++li) row_of[text_order[li]] = li;
    auto row = [&](long long group) {
        return row_of[static_cast<std::size_t>(std::lower_bound(seen.begin(), seen.end(), group) -
                                               seen.begin())];
    };
    py::list label_names;
    for (std::size_t li = 0; li < n_rows; ++li) {
        label_names.append(py::str("q{}").format(seen[text_order[li]]));
    }
    py::array_t<double> qret({static_cast<py::ssize_t>(n_rows), static_cast<py::ssize_t>(n_dates)});
    {
        std::vector<double> per_date(n_rows * n_dates, kNaN);  // row x date
        for (std::size_t r = 0; r < m; ++r) {
            const DateMeasures& dm = measures[r];
            for (std::size_t j = 0; j < dm.groups.size(); ++j) {
                per_date[row(dm.groups[j]) * n_dates + records[r].position] = dm.group_mean[j];
            }
        }
        double* out = qret.mutable_data();
        for (std::size_t li = 0; li < n_rows; ++li) {
            double prod = 1.0;
            for (std::size_t d = 0; d < n_dates; ++d) {
                const double v = (d == 0 ? 0.0 : per_date[li * n_dates + d - 1]) + 1.0;
                if (std::isnan(v)) {
                    out[li * n_dates + d] = kNaN;
                    continue;
                }
                prod *= v;
                out[li * n_dates + d] = prod - 1.0;
            }
        }
    }
    py::object quantile_factor_returns_df = pd.attr("DataFrame")(
        qret, py::arg("index") = label_names, py::arg("columns") = target_value.attr("index"));

    // turnover against the last measured date: the share of a group's members that were
    // not in the same group then (dates in parallel; each thread marks the earlier date's
    // groups by stock code)
    std::vector<std::size_t> turnover_dates;    // measured dates with an entry
    std::vector<std::vector<double>> turnover;  // per such date, per row (NaN: no entry)
    for (std::size_t r = 1; r < m; ++r) turnover_dates.push_back(r);
    turnover.assign(turnover_dates.size(), std::vector<double>(n_rows, kNaN));
    {
        const std::size_t n_codes = listing.size();
        py::gil_scoped_release nogil;  // no Python object is touched below
        parallel_items(turnover.size(), [&](std::size_t t, Scratch& s) {
            const DateMeasures& now = measures[turnover_dates[t]];
            const DateMeasures& before = measures[turnover_dates[t] - 1];
            if (s.marks.size() != n_codes) s.marks.assign(n_codes, -1);
            for (std::size_t j = 0; j < before.groups.size(); ++j) {
                for (std::int32_t c : before.members[j]) s.marks[c] = before.groups[j];
            }
            for (std::size_t j = 0; j < now.groups.size(); ++j) {
                const auto& members = now.members[j];
                std::size_t fresh = 0;
                for (std::int32_t c : members) fresh += s.marks[c] != now.groups[j];
                turnover[t][row(now.groups[j])] =
                    static_cast<double>(fresh) / static_cast<double>(members.size());
            }
            for (const auto& members : before.members) {
                for (std::int32_t c : members) s.marks[c] = -1;
            }
        });
    }
    py::object quantile_turnover;
    {
        std::vector<std::size_t> rows_used;  // in text order, as the rows are
        for (std::size_t li = 0; li < n_rows; ++li) {
            for (const auto& t : turnover) {
                if (!std::isnan(t[li])) {
                    rows_used.push_back(li);
                    break;
                }
            }
        }
        if (turnover.empty()) {
            quantile_turnover = pd.attr("DataFrame")();
        } else {
            py::array_t<double> tv({static_cast<py::ssize_t>(rows_used.size()),
                                    static_cast<py::ssize_t>(turnover.size())});
            for (std::size_t li = 0; li < rows_used.size(); ++li) {
                for (std::size_t d = 0; d < turnover.size(); ++d) {
                    const double v = turnover[d][rows_used[li]];
                    tv.mutable_data()[li * turnover.size() + d] = std::isnan(v) ? 0.0 : v;
                }
            }
            py::list row_names, col_dates;
            for (std::size_t li : rows_used) row_names.append(label_names[li]);
            for (std::size_t r : turnover_dates) col_dates.append(rec_dates[r]);
            quantile_turnover =
                pd.attr("DataFrame")(tv, py::arg("index") = row_names,
                                     py::arg("columns") = pd.attr("DatetimeIndex")(col_dates));
        }
    }

    clock.mark("quantiles");

    // benchmark: compounded over the daily calendar, read on the rebalancing dates
    py::object bench =
        g["load_returns_v2"](a.benchmark, a.start_date, end_date, cal.ori_index,
                             py::arg("shift") = 0, py::arg("data_source") = a.data_source);
    if (py::isinstance(bench, pd.attr("DataFrame"))) {
        bench =
            contains(bench.attr("columns"), a.benchmark)
                ? get_item(bench, a.benchmark)
                : get_item(bench.attr("iloc"), py::make_tuple(py::slice(0, py::len(bench), 1), 0));
    }
    py::object benchmark_return = (bench + py::int_(1)).attr("cumprod")() - py::int_(1);
    benchmark_return = benchmark_return.attr("reindex")(target_value.attr("index"));
    benchmark_return.attr("iloc")[py::int_(0)] = 0.0;
    benchmark_return.attr("name") = a.benchmark;

    clock.mark("benchmark");

    // factor-weighted portfolio
    std::vector<double> port(m);
    for (std::size_t r = 0; r < m; ++r) port[r] = measures[r].portfolio;
    const fa::PortfolioSummary ps = fa::summarize_portfolio(port);
    py::object total_return =
        pd.attr("Series")(to_array(ps.shifted), py::arg("index") = date_index);
    py::object max_drawdown = std::isnan(ps.max_drawdown) ? py::object(py::int_(0))
                                                          : py::object(py::float_(ps.max_drawdown));
    double period = 22.0;
    if (is_text(a.frequency, "D")) {
        period = a.interval.cast<double>();
    } else if (is_text(a.frequency, "W")) {
        period = 5.0;
    }
    py::object volatility = m > 1 ? py::object(py::float_(ps.std * std::pow(252.0 / period, 0.5)))
                                  : py::object(py::int_(0));

    // result fields
    py::object series_ic = pd.attr("Series")(ic_values, py::arg("index") = date_index);
    py::object series_p = pd.attr("Series")(p_values, py::arg("index") = date_index);
    if (m == 0) {
        series_ic = pd.attr("Series")(py::arg("index") = date_index, py::arg("dtype") = "float64");
        series_p = pd.attr("Series")(py::arg("index") = date_index, py::arg("dtype") = "float64");
    }
    py::object rolling_ic = series_ic.attr("rolling")(12).attr("mean")();
    py::object summary = g["ic_summary"](series_ic, series_p);
    py::object ic_decay = pd.attr("Series")(decay_vals, py::arg("index") = decay_keys);

    clock.mark("assemble");
    progress.attr("update_state")(progress.attr("end"));
    return g["FactorAnalysisResult"](
        py::arg("ic") = series_ic, py::arg("ic_rolling") = rolling_ic,
        py::arg("ic_summary") = summary, py::arg("ic_decay") = ic_decay,
        py::arg("quantile_factor_returns") = quantile_factor_returns_df,
        py::arg("quantile_turnover") = quantile_turnover,
        py::arg("ic_industry_distribute") = ic_industry_distribute,
        py::arg("benchmark_return") = benchmark_return, py::arg("total_return") = total_return,
        py::arg("max_drawdown") = max_drawdown, py::arg("volatility") = volatility);
}

}  // namespace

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
            const std::size_t ranked = fa::first_ranks(bind::span_of(v), ascending, ranks, idx);
            fa::RankCut cut;
            if (!cut.prepare(ranked, quantile)) {
                user_error(g, py::str("can not cut factor value to {} quantiles").format(quantile));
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
            return frame(g,
                         Args{full_factor_value, data_source, interval, frequency, universe, shift,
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
