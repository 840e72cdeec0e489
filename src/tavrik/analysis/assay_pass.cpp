// The analysis driver's pass over the rebalancing dates.  Each date's pool is formed from
// the listing table held as arrays, the data source is asked its per-date questions
// (components, ST, suspension, industries, style exposures or market caps) with the whole
// pool at once, the values are prepared through `winsorize`, `normalize` and `neutralize`
// (or natively, see NativePrep), and the day's record (prepared values, forward returns,
// pool codes, industries) is handed to the measure pool as soon as it is complete.
#include "common/pyerr.h"
#include "common/pyobj.h"
#include "common/pystmt.h"
#include "core/factor_analysis.h"
#include "tavrik/analysis/assay_phases.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace tavrik::assay::driver {

namespace {

// One date of the pass: its pool as it is filtered, and the id lists made for it.
struct Day {
    std::size_t i = 0;
    py::object date;
    std::vector<std::int32_t> pool;        // listing rows
    std::vector<std::int32_t> first_rows;  // the candidates, before the status filters
    std::vector<std::int32_t> at;          // each pool stock's position among the candidates
    py::object asked;                      // the ids last asked about, while still the pool
    py::object stocks_list;                // the pool's ids, once made
};

class DatePass {
public:
    DatePass(const Globals& g, const Args& a, Settings& s, MeasurePool& measuring,
             Industries& industries)
        : g_(g),
          a_(a),
          s_(s),
          measuring_(measuring),
          industries_(industries),
          id_lists_(s.listing),
          pd_(g["pd"]) {}

    void date(std::size_t i);
    PassResult out;

private:
    bool any_value(std::size_t i) const;
    bool candidates(Day& d);
    void filter_status(Day& d);
    py::list stocks(Day& d);
    const py::object& stocks_index(Day& d);
    bool prepare(Day& d, std::vector<double>& f, py::handle industry_tag);
    DateRecord record(const Day& d, std::vector<double> f, std::size_t& nobs) const;
    void python_ic(Day& d, const DateRecord& rec, std::size_t nobs);
    void python_decay(const DateRecord& rec);

    const Globals& g_;
    const Args& a_;
    Settings& s_;
    MeasurePool& measuring_;
    Industries& industries_;
    IdLists id_lists_;
    py::object pd_;
    py::object stocks_index_, index_stocks_;  // the Index of the pool's id list, while it holds
};

bool DatePass::any_value(std::size_t i) const {
    bool any = false;
    for (std::size_t c = 0; c < s_.fcols && !any; ++c) any = !std::isnan(s_.factor.at(i, c));
    return any;
}

// The candidates: the universe's components on the date (or every listed stock), less the
// delisted and, unless included, the new listings.  False when the date is skipped.
bool DatePass::candidates(Day& d) {
    const Listing& listing = s_.listing;
    std::vector<std::int32_t>& pool = d.pool;
    if (s_.universe.is_none()) {
        pool.resize(listing.size());
        for (std::size_t j = 0; j < listing.size(); ++j) pool[j] = static_cast<std::int32_t>(j);
    } else {
        py::object comps = a_.data_source.attr("index_components")(s_.universe, d.date);
        if (comps.is_none()) {
            log_warning(
                g_,
                py::str("has None pool stocks at {} for universe={}").format(d.date, s_.universe));
            return false;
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
    const std::int64_t date_ns = d.date.attr("value").cast<std::int64_t>();
    const std::int64_t date_int = d.date.attr("year").cast<std::int64_t>() * 10000 +
                                  d.date.attr("month").cast<std::int64_t>() * 100 +
                                  d.date.attr("day").cast<std::int64_t>();
    std::vector<std::int32_t> kept;
    kept.reserve(pool.size());
    for (std::int32_t j : pool) {
        if (!(listing.living[j] || listing.delisted_int[j] > date_int)) continue;
        if (!s_.include_new) {
            const std::int64_t listed = listing.listed[j];
            if (listed == std::numeric_limits<std::int64_t>::min() ||
                date_ns - listed < kNewListingNs) {
                continue;
            }
        }
        kept.push_back(j);
    }
    pool.swap(kept);
    return true;
}

// The ST (unless included) and suspension filters, then the pool in id order.  The roads
// ask about the candidates for the dates of a window, a list that stays the same from date
// to date while the filters' pools change (their ids are made into a list only when a
// window is asked for).
void DatePass::filter_status(Day& d) {
    d.first_rows = d.pool;
    auto first_ids = [&] { return id_lists_(d.first_rows); };
    // the candidates' status bits on this date, when the road answers
    const std::uint8_t* bits =
        s_.status_window.row(a_.data_source, first_ids, d.first_rows, s_.dates, d.i);
    std::vector<std::int32_t>& pool = d.pool;
    std::vector<std::int32_t>& at = d.at;
    at.resize(pool.size());
    for (std::size_t s = 0; s < at.size(); ++s) at[s] = static_cast<std::int32_t>(s);
    auto drop_flagged = [&](const char* op, std::uint8_t bit) {
        std::vector<char> flags(pool.size());
        py::object ids = d.asked;
        if (bits != nullptr) {
            for (std::size_t s = 0; s < pool.size(); ++s) flags[s] = (bits[at[s]] & bit) != 0;
        } else {
            if (!ids) ids = id_lists_(pool);
            flags = flags_of(g_, a_.data_source.attr(op)(ids, d.date), pool.size(), op);
        }
        std::vector<std::int32_t> kept, kept_at;
        for (std::size_t s = 0; s < pool.size(); ++s) {
            if (flags[s]) continue;
            kept.push_back(pool[s]);
            kept_at.push_back(at[s]);
        }
        d.asked = kept.size() == pool.size() ? ids : py::object();
        pool.swap(kept);
        at.swap(kept_at);
    };
    if (!s_.include_st) drop_flagged("is_st_stock", kStatusST);
    drop_flagged("is_suspended", kStatusSuspended);
    const Listing& listing = s_.listing;
    auto by_id = [&](std::int32_t x, std::int32_t y) {
        return listing.code[x] < listing.code[y] || (listing.code[x] == listing.code[y] && x < y);
    };
    if (!std::is_sorted(pool.begin(), pool.end(), by_id)) {
        std::sort(pool.begin(), pool.end(), by_id);
        d.asked = py::object();
    }
}

// the pool's ids, made when a question or a Series needs them: a fresh list unless the last
// question's list is the sorted pool itself
py::list DatePass::stocks(Day& d) {
    if (!d.stocks_list) d.stocks_list = d.asked ? d.asked : py::object(id_lists_(d.pool));
    return py::reinterpret_borrow<py::list>(d.stocks_list);
}

const py::object& DatePass::stocks_index(Day& d) {
    if (!stocks(d).is(index_stocks_)) {
        stocks_index_ = pd_.attr("Index")(stocks(d), py::arg("dtype") = "object");
        index_stocks_ = stocks(d);
    }
    return stocks_index_;
}

// The values through the run's `winsorize`, `normalize` and `neutralize` (the native
// preparation is already applied to `f` when usable).  False when the date is skipped.
bool DatePass::prepare(Day& d, std::vector<double>& f, py::handle industry_tag) {
    const py::object& index = stocks_index(d);
    py::object normalized =
        pd_.attr("Series")(to_array(f), py::arg("index") = index, py::arg("name") = d.date);
    if (!s_.prep.usable) {
        py::object winsorized = g_["winsorize"](normalized, a_.winzorization);
        normalized = s_.normalization ? g_["normalize"](winsorized) : winsorized;
    }
    py::object data = py::none();
    if (s_.style_method) {
        data = a_.data_source.attr("get_style_factor")(stocks(d), d.date, s_.style_factors);
        if (data.is_none() && is_text(s_.method, "style")) return false;
    } else if (s_.market_method) {
        data = a_.data_source.attr("get_market_cap")(stocks(d), d.date);
        if (truth(data.attr("isna")().attr("all")())) {
            log_warning(g_, py::str("{} market_cap 数据缺失").format(strftime_ymd(d.date)));
            return false;
        }
    }
    py::object neutralized = g_["neutralize"](normalized, s_.method, industry_tag, data);
    f = as_double_vector(g_, neutralized.attr("reindex")(index));
    return true;
}

// The day's record: prepared values, forward returns, codes and return columns of the pool.
DateRecord DatePass::record(const Day& d, std::vector<double> f, std::size_t& nobs) const {
    const std::size_t n = d.pool.size();
    DateRecord rec;
    rec.position = d.i;
    rec.f = std::move(f);
    rec.r.resize(n);
    rec.codes.resize(n);
    rec.retcol.resize(n);
    nobs = 0;
    for (std::size_t s = 0; s < n; ++s) {
        const std::int32_t c = s_.rcol[d.pool[s]];
        rec.retcol[s] = c;
        rec.r[s] = c >= 0 ? s_.ret.at(d.i, static_cast<std::size_t>(c)) : kNaN;
        rec.codes[s] = s_.listing.code[d.pool[s]];
        if (!std::isnan(rec.f[s])) ++nobs;
    }
    return rec;
}

// the day's IC where the routine is Python's, or where it would raise
void DatePass::python_ic(Day& d, const DateRecord& rec, std::size_t nobs) {
    if (!s_.native) {
        const py::object& idx = stocks_index(d);
        auto res =
            unpack<2>(s_.ic_func(pd_.attr("Series")(to_array(rec.f), py::arg("index") = idx),
                                 pd_.attr("Series")(to_array(rec.r), py::arg("index") = idx)));
        out.py_ic.push_back(res[0]);
        out.py_p.push_back(res[1]);
    } else if (!s_.k.spearman && nobs == 1) {
        s_.ic_func(to_array(rec.f), to_array(rec.r));  // raises as the routine does
    }
}

// the day's IC decay where the routine is Python's
void DatePass::python_decay(const DateRecord& rec) {
    const std::size_t n = rec.retcol.size();
    std::vector<double> cum;
    std::vector<std::int32_t> cols(rec.retcol);
    const std::size_t len = decay_window(s_.ret, s_.rrows, rec.position, cols, cum);
    std::vector<double> d;
    py::array_t<double> fs_vs = to_array(rec.f);
    for (std::size_t h = 1; h < len; ++h) {
        py::object res =
            s_.ic_func(fs_vs, to_array(std::span<const double>(cum.data() + h * n, n)));
        d.push_back(get_item(res, py::int_(0)).cast<double>());
    }
    out.py_decay.push_back(std::move(d));
}

void DatePass::date(std::size_t i) {
    Day d;
    d.i = i;
    d.date = s_.dates[i];
    if (!any_value(i)) {
        log_warning(g_, py::str("{}因子值缺失").format(strftime_ymd(d.date)));
        return;
    }
    if (!candidates(d)) return;
    filter_status(d);
    const std::size_t n = d.pool.size();
    std::vector<double> f(n);
    std::size_t valued = 0;
    for (std::size_t s = 0; s < n; ++s) {
        const std::int32_t c = s_.fcol[d.pool[s]];
        f[s] = c >= 0 ? s_.factor.at(i, static_cast<std::size_t>(c)) : kNaN;
        if (!std::isnan(f[s])) ++valued;
    }
    if (valued <= 1) {
        log_warning(g_, py::str("{}因子值缺失").format(strftime_ymd(d.date)));
        return;
    }

    // preparation
    auto first_ids = [&] { return id_lists_(d.first_rows); };
    const std::int32_t* categories =
        s_.industry_window.row(a_.data_source, first_ids, d.first_rows, s_.dates, i);
    py::object industry_tag = categories != nullptr
                                  ? py::object(py::none())
                                  : a_.data_source.attr("get_industry_tag")(stocks(d), d.date);
    if (s_.prep.usable) s_.prep.apply(f);
    if (!s_.prep_only && !prepare(d, f, industry_tag)) return;
    std::size_t nobs = 0;
    DateRecord rec = record(d, std::move(f), nobs);
    python_ic(d, rec, nobs);
    rec.industry = industries_.codes(s_.listing, d.pool, d.first_rows, categories,
                                     s_.industry_window.names(), industry_tag);

    // the quantile cut of the day
    if (s_.k.quantile_refused || !fa::RankCut().prepare(nobs, s_.k.quantile)) {
        user_error(g_, py::str("can not cut factor value to {} quantiles").format(a_.quantile));
    }
    if (!s_.native) python_decay(rec);
    measuring_.records[out.rec_dates.size()] = std::move(rec);
    measuring_.publish();
    out.rec_dates.push_back(d.date);
    s_.progress.attr("more")(s_.update_interval);
}

}  // namespace

PassResult date_pass(const Globals& g, const Args& a, Settings& s, MeasurePool& measuring,
                     Industries& industries) {
    DatePass pass(g, a, s, measuring, industries);
    for (std::size_t i = 0; i < s.n_dates; ++i) pass.date(i);
    return std::move(pass.out);
}

}  // namespace tavrik::assay::driver
