// rank, top and bottom: positions of each row's values in sorted order.
#include "core/transverse.h"
#include "core/transverse_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tavrik::core::cs {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct Entry {
    double value;
    std::uint32_t col;
};

// Strict order of a row's non-NaN values in ranking direction, ties by column:
// the order of a stable sort, which `first` ranks follow.
struct Before {
    bool ascending;
    bool operator()(const Entry& a, const Entry& b) const {
        if (a.value != b.value) return ascending ? a.value < b.value : a.value > b.value;
        return a.col < b.col;
    }
};

// The row's non-NaN values with their columns.
void collect(const double* in, std::size_t cols, std::vector<Entry>& v) {
    v.clear();
    for (std::size_t c = 0; c < cols; ++c) {
        if (!std::isnan(in[c])) v.push_back({in[c], static_cast<std::uint32_t>(c)});
    }
}

void rank_row(const double* in, double* out, std::size_t cols, RankMethod method, bool ascending,
              bool pct, std::vector<Entry>& v) {
    collect(in, cols, v);
    for (std::size_t c = 0; c < cols; ++c) {
        if (std::isnan(in[c])) out[c] = nan;
    }
    std::sort(v.begin(), v.end(), Before{ascending});
    const std::size_t n = v.size();
    std::size_t groups = 0;
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && v[j].value == v[i].value) ++j;
        ++groups;
        for (std::size_t k = i; k < j; ++k) {
            double r = 0.0;
            switch (method) {
                case RankMethod::average: r = static_cast<double>(i + 1 + j) / 2.0; break;
                case RankMethod::min: r = static_cast<double>(i + 1); break;
                case RankMethod::max: r = static_cast<double>(j); break;
                case RankMethod::first: r = static_cast<double>(k + 1); break;
                case RankMethod::dense: r = static_cast<double>(groups); break;
            }
            out[v[k].col] = r;
        }
        i = j;
    }
    if (pct && n > 0) {
        const double denom = static_cast<double>(method == RankMethod::dense ? groups : n);
        for (const Entry& e : v) out[e.col] /= denom;
    }
}

// Marks with 1 the values whose `first` rank (over n values) is <= threshold.
void cut_row(const double* in, std::int64_t* out, std::size_t cols, double threshold, bool pct,
             bool ascending, std::vector<Entry>& v) {
    std::fill(out, out + cols, std::int64_t{0});
    collect(in, cols, v);
    const std::size_t n = v.size();
    const double denom = static_cast<double>(n);
    auto within = [&](std::size_t rank) {
        const double r = static_cast<double>(rank);
        return (pct ? r / denom : r) <= threshold;
    };
    // Ranks 1..n rise, so the marked ranks are 1..k: find k by bisection.
    std::size_t lo = 0;
    std::size_t hi = n;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo + 1) / 2;
        if (within(mid)) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    const std::size_t k = lo;
    if (k == 0) return;
    if (k < n) std::nth_element(v.begin(), v.begin() + (k - 1), v.end(), Before{ascending});
    for (std::size_t i = 0; i < k; ++i) out[v[i].col] = 1;
}

void cut_table(std::span<const double> x, const Table& t, double threshold, bool pct,
               bool ascending, std::span<std::int64_t> out) {
    detail::each_row(x, t, out, [&] {
        return
            [&, v = std::vector<Entry>()](const double* in, std::int64_t* o, std::size_t) mutable {
                cut_row(in, o, t.cols, threshold, pct, ascending, v);
            };
    });
}

}  // namespace

void rank(std::span<const double> x, Table t, RankMethod method, bool ascending, bool pct,
          std::span<double> out) {
    detail::each_row(x, t, out, [&] {
        return [&, v = std::vector<Entry>()](const double* in, double* o, std::size_t) mutable {
            rank_row(in, o, t.cols, method, ascending, pct, v);
        };
    });
}

void top(std::span<const double> x, Table t, double threshold, bool pct,
         std::span<std::int64_t> out) {
    cut_table(x, t, threshold, pct, false, out);
}

void bottom(std::span<const double> x, Table t, double threshold, bool pct,
            std::span<std::int64_t> out) {
    cut_table(x, t, threshold, pct, true, out);
}

}  // namespace tavrik::core::cs
