// The analysis driver's measures: each date's IC, IC decay, factor-weighted portfolio
// return and quantile groups from the native kernels (core/factor_analysis.h), taken on
// worker threads while the pass goes on; then the IC series with scipy's p-values and the
// IC decay means.
#include "common/ndarray.h"
#include "common/pyerr.h"
#include "common/pyobj.h"
#include "common/pystmt.h"
#include "core/factor_analysis.h"
#include "core/parallel.h"
#include "tavrik/analysis/assay_phases.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <new>
#include <thread>
#include <vector>

namespace tavrik::assay::driver {

// Spearman works from xr, the factor ranks that measure() computes once per date and reuses for
// the daily IC and each decay horizon. One NaN in y makes the whole result NaN: the pair is not
// dropped, because xr was ranked over the full set. Pearson ignores xr and x_constant.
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
    // The window shrinks near the end of the table. The subtraction is unsigned, so position must
    // not exceed rows or the length would wrap to a huge value.
    const std::size_t len = std::min<std::size_t>(kDecayWindow, rows - position);
    const std::size_t n = cols.size();
    out.resize(len * n);  // every entry is written below
    thread_local std::vector<double> prod;
    // The buffer outlives the call on its thread, so the products must be reset to 1 here or they
    // would carry over from the previous date.
    prod.assign(n, 1.0);
    // row by row, so each period's returns are read along the row
    for (std::size_t k = 0; k < len; ++k) {
        const double* row = returns.row(position + k);
        double* dst = out.data() + k * n;
        for (std::size_t s = 0; s < n; ++s) {
            // Returns 0.10, NaN, 0.20 give 0.10, NaN, 0.32: the gap is reported for its own period
            // only, and the product 1.1 * 1.2 goes on from where it stood.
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

namespace {

// Two index spaces run through this function. s.x, s.y, s.xr and s.xf hold only the m stocks with
// a factor value, while s.ranks and s.slots are aligned with the whole pool of n; s.kept maps the
// first to the second.
DateMeasures measure(const Kernels& k, const DateRecord& rec, const Grid& returns, std::size_t rows,
                     Scratch& s) {
    DateMeasures out;
    const std::size_t n = rec.f.size();
    s.kept.clear();
    for (std::size_t i = 0; i < n; ++i) {
        // Only a missing factor value removes a stock. A missing return stays in s.y, where it
        // decides the result of correlation().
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
    // When this is skipped, s.xr holds leftovers from an earlier date. They are not read:
    // correlation() returns early for a constant factor and is not called for fewer than two
    // stocks.
    if (k.spearman && m >= 2 && !x_constant) {
        fa::average_ranks(s.x, s.xr, s.idx);
        s.xf.resize(m);
        fa::first_ranks_from_order(s.x, s.idx, k.ascending, s.xf);
        // The ranks are scattered back to pool positions, so stocks without a factor value keep
        // the NaN assigned above.
        for (std::size_t i = 0; i < m; ++i) s.ranks[s.kept[i]] = s.xf[i];
        first_ranked = true;
    }

    // daily IC
    if (m == 0) {
        out.ic = 0.0;
        out.stat = 0.0;
    } else if (m >= 2) {
        out.ic = correlation(k, s.x, s.xr, x_constant, s.y, s);
        // For Spearman this is the t statistic, for Pearson the coefficient itself; ic_values()
        // turns either into a p-value with the matching distribution.
        out.stat = k.spearman ? fa::spearman_t(out.ic, m) : out.ic;
    }

    // decay: horizons 1 .. len-1
    std::vector<std::int32_t> kept_cols(m);
    for (std::size_t i = 0; i < m; ++i) kept_cols[i] = rec.retcol[s.kept[i]];
    const std::size_t len = decay_window(returns, rows, rec.position, kept_cols, s.cum);
    // Row h compounds h + 1 periods. Row 0 is left out because ic_decay() fills horizon 0 from the
    // daily IC, so decay[0] belongs to horizon 1.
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
            // Group numbers are collected only in the unlisted case, where they are needed to
            // build the compact slots below.
            if (gi >= 0 && !s.cut.listed()) s.groups.push_back(gi);
        }
        std::size_t n_slots = static_cast<std::size_t>(k.quantile);
        if (!s.cut.listed()) {
            // Sorting and removing duplicates gives each group present a dense slot. Groups 7, 2,
            // 7 become the list 2, 7 and the slots 1, 0, 1, so storage grows with the groups in
            // use and not with k.quantile.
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
            // A stock with a missing return still counts as a member but not in the mean: returns
            // 0.02, NaN, 0.04 give three members and a mean of 0.03.
            if (!std::isnan(rec.r[i])) {
                sum[slot] += rec.r[i];
                ++count[slot];
            }
        }
        for (std::size_t slot = 0; slot < n_slots; ++slot) {
            // Empty slots are skipped, so group numbers may have gaps; groups, members and
            // group_mean stay parallel. The slot is translated back to its group number here.
            if (members[slot].empty()) continue;
            out.groups.push_back(s.cut.listed() ? static_cast<long long>(slot) : s.groups[slot]);
            out.members.push_back(std::move(members[slot]));
            out.group_mean.push_back(count[slot] > 0 ? sum[slot] / static_cast<double>(count[slot])
                                                     : kNaN);
        }
    }
    return out;
}

// Python object for an IC value: the integer 0 for an empty cross-section.
py::object ic_object(double v, std::size_t nobs) {
    if (nobs == 0) return py::int_(0);
    return py::float_(v);
}

}  // namespace

// Both vectors get their full size before the thread starts, so the pass can fill records while
// workers read others without a reallocation moving them. The coordinator only hosts parallel_for,
// leaving the caller free to run the pass.
MeasurePool::MeasurePool(const Kernels& k, const Grid& returns, std::size_t rows,
                         std::size_t capacity)
    : records(capacity), measures(capacity), k_(k), returns_(returns), rows_(rows) {
    coordinator_ = std::thread([this, capacity] {
        if (!tavrik::core::prepare_thread()) {
            no_memory_ = true;  // thrown by finish(), on the caller's thread
            return;
        }
        try {
            tavrik::core::parallel_for(
                capacity, std::max(1u, worker_threads() - 1), [this](auto& claim) {
                    // Each worker has its own scratch buffers, reused from date to date without
                    // locking.
                    Scratch s;
                    std::size_t r;
                    while (claim(r)) {
                        if (!wait_for(r)) return;
                        measures[r] = measure(k_, records[r], returns_, rows_, s);
                    }
                });
        } catch (...) {
            // An exception leaving a std::thread would terminate the process, so it is kept for
            // finish() to rethrow on the caller's thread.
            error_ = std::current_exception();
        }
    });
}

// Destroying a joinable std::thread also terminates the process, so an early exit, such as an
// exception in the pass, must cancel and join here. After finish() the thread is no longer
// joinable and the join is skipped.
MeasurePool::~MeasurePool() {
    close(true);
    if (coordinator_.joinable()) coordinator_.join();
}

void MeasurePool::finish() {
    close(false);
    {
        py::gil_scoped_release nogil;  // the workers touch no Python object
        // The join must come before no_memory_ and error_ are read, as the coordinator writes
        // them. It also means finish() can be called only once.
        coordinator_.join();
    }
    if (no_memory_) throw std::bad_alloc();
    if (error_) std::rethrow_exception(error_);
}

void MeasurePool::close(bool cancel) {
    if (cancel) cancelled_.store(true, std::memory_order_release);
    closed_.store(true, std::memory_order_release);
    // The flags are stored before the signal, so a worker woken by it finds them set.
    signal();
}

bool MeasurePool::wait_for(std::size_t r) {
    for (;;) {
        // The counter must be read before the conditions. If it changes after they are checked,
        // wait() sees a value other than seen and returns at once; reading it later could miss
        // that wake-up and sleep on.
        const std::uint32_t seen = changes_.load(std::memory_order_acquire);
        if (cancelled_.load(std::memory_order_acquire)) return false;
        if (published_.load(std::memory_order_acquire) > r) return true;
        if (closed_.load(std::memory_order_acquire)) return false;
        changes_.wait(seen, std::memory_order_acquire);  // until the next publish or close
    }
}

// In the non-native case pass.py_ic and pass.py_p are indexed by the same r, so they need at least
// one entry per element of measures.
IcValues ic_values(const Globals& g, const Kernels& k, bool native,
                   const std::vector<DateMeasures>& measures, const PassResult& pass) {
    const std::size_t m = measures.size();
    IcValues out;
    py::list& ic_values = out.ic;
    py::list& p_values = out.p;
    if (native) {
        // p-values with scipy's own arithmetic, for all dates at once
        py::module_ special = py::module_::import("scipy.special");
        py::array_t<double> stat(static_cast<py::ssize_t>(m)), dof(static_cast<py::ssize_t>(m));
        for (std::size_t r = 0; r < m; ++r) {
            const double nn = static_cast<double>(measures[r].nobs);
            stat.mutable_data()[r] = std::abs(measures[r].stat);
            // Ten observations give 8 degrees of freedom for Spearman's t, or 4 for both shape
            // parameters of Pearson's beta distribution. The values for fewer than two
            // observations are overwritten below.
            dof.mutable_data()[r] = k.spearman ? nn - 2.0 : nn / 2.0 - 1.0;
        }
        py::array_t<double> p;
        if (k.spearman) {
            p = py::array_t<double>::ensure(special.attr("stdtr")(dof, -stat.cast<py::object>()) *
                                            py::float_(2.0));
        } else {
            // The beta distribution lies on [0, 1], so the absolute coefficient is mapped there:
            // 0.6 becomes 0.8. Doubling the upper tail beyond it gives the two-sided p-value.
            py::object x = (stat.cast<py::object>() + py::float_(1.0)) / py::float_(2.0);
            p = py::array_t<double>::ensure(py::float_(2.0) *
                                            special.attr("betaincc")(dof, dof, x));
        }
        if (!p) throw py::error_already_set();
        for (std::size_t r = 0; r < m; ++r) {
            const DateMeasures& dm = measures[r];
            double pv = p.data()[r];
            if (dm.nobs < 2) pv = kNaN;
            // Two points always lie on a line, so a defined Pearson coefficient carries no
            // evidence and gets p = 1; the shape parameters would be 0 here.
            if (!k.spearman && dm.nobs == 2) pv = std::isnan(dm.ic) ? kNaN : 1.0;
            ic_values.append(ic_object(dm.ic, dm.nobs));
            p_values.append(dm.nobs == 0 ? py::object(py::int_(0)) : py::object(py::float_(pv)));
        }
    } else {
        for (std::size_t r = 0; r < m; ++r) {
            ic_values.append(pass.py_ic[r]);
            p_values.append(pass.py_p[r]);
        }
    }
    py::list rec_date_list;
    for (const py::object& d : pass.rec_dates) rec_date_list.append(d);
    out.date_index = g["pd"].attr("DatetimeIndex")(rec_date_list);
    return out;
}

// Averages the IC per horizon over the dates that reach it. NaN is added like any other value, so
// one undefined date makes that horizon's mean NaN.
py::object ic_decay(const Globals& g, bool native, const std::vector<DateMeasures>& measures,
                    const PassResult& pass, const py::list& ic) {
    const std::size_t m = measures.size();
    std::vector<double> decay_sum(kDecayWindow, 0.0);
    std::vector<std::size_t> decay_count(kDecayWindow, 0);
    for (std::size_t r = 0; r < m; ++r) {
        const std::vector<double>& d = native ? measures[r].decay : pass.py_decay[r];
        for (std::size_t h = 0; h < d.size(); ++h) {
            // The shift by one stays in bounds because decay_window() caps its length at
            // kDecayWindow, which leaves at most kDecayWindow - 1 entries per date.
            decay_sum[h + 1] += d[h];
            ++decay_count[h + 1];
        }
    }
    {
        double s0 = 0.0;
        for (py::handle v : ic) s0 += v.cast<double>();
        decay_sum[0] = s0;
        decay_count[0] = m;
    }
    py::list decay_keys, decay_vals;
    for (int h = 0; h < kDecayWindow; ++h) {
        // Horizons that no date reaches are left out of the index. Horizon 0 is kept even without
        // dates, with NaN as its value.
        if (h > 0 && decay_count[h] == 0) continue;
        decay_keys.append(h);
        decay_vals.append(decay_count[h] == 0 ? kNaN
                                              : decay_sum[h] / static_cast<double>(decay_count[h]));
    }
    return g["pd"].attr("Series")(decay_vals, py::arg("index") = decay_keys);
}

}  // namespace tavrik::assay::driver
