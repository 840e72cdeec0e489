// rank, top and bottom: positions of each row's values in sorted order.
#include "core/ordering.h"
#include "core/transverse.h"
#include "core/transverse_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace tavrik::core::cs {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One thread's buffers for ranking rows: the keys of a row's non-NaN values in ranking
// direction, their columns, and their stable order.
struct RowScratch {
    std::vector<std::uint64_t> keys, sorted;
    std::vector<std::uint32_t> cols, order;
};

// The row's non-NaN values keyed in ranking direction, with their columns; NaN entries of
// `out` (when given) set to NaN.  Returns their number.
std::size_t collect(const double* in, std::size_t cols, bool ascending, RowScratch& s,
                    double* out) {
    s.keys.resize(cols);
    s.cols.resize(cols);
    std::size_t n = 0;
    for (std::size_t c = 0; c < cols; ++c) {
        if (std::isnan(in[c])) {
            if (out) out[c] = nan;
        } else {
            s.keys[n] = ordering::order_key(in[c], ascending);
            s.cols[n++] = static_cast<std::uint32_t>(c);
        }
    }
    return n;
}

void rank_row(const double* in, double* out, std::size_t cols, RankMethod method, bool ascending,
              bool pct, RowScratch& s) {
    const std::size_t n = collect(in, cols, ascending, s, out);
    ordering::stable_argsort({s.keys.data(), n}, s.order, s.sorted);
    // with pct, ranks are divided by the count (in the same pass), or for dense by the
    // number of distinct values (once it is known)
    const bool divide = pct && method != RankMethod::dense;
    const double count = static_cast<double>(n);
    const std::uint32_t* col = s.cols.data();
    const std::uint32_t* order = s.order.data();
    const std::size_t groups = ordering::tie_ranks(
        s.sorted, method, [out, col, order, divide, count](std::size_t k, double r) {
            out[col[order[k]]] = divide ? r / count : r;
        });
    if (pct && !divide && n > 0) {
        const double denom = static_cast<double>(groups);
        for (std::size_t k = 0; k < n; ++k) out[col[k]] /= denom;
    }
}

// Marks with 1 the values whose `first` rank (over n values) is <= threshold.
void cut_row(const double* in, std::int64_t* out, std::size_t cols, double threshold, bool pct,
             bool ascending, RowScratch& s,
             std::vector<std::pair<std::uint64_t, std::uint32_t>>& v) {
    std::fill(out, out + cols, std::int64_t{0});
    const std::size_t n = collect(in, cols, ascending, s, nullptr);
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
    // the k values first in the order of a stable sort: by (key, column)
    v.resize(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = {s.keys[i], s.cols[i]};
    if (k < n) std::nth_element(v.begin(), v.begin() + (k - 1), v.end());
    for (std::size_t i = 0; i < k; ++i) out[v[i].second] = 1;
}

void cut_table(std::span<const double> x, const Table& t, double threshold, bool pct,
               bool ascending, std::span<std::int64_t> out) {
    detail::each_row(x, t, out, [&] {
        return [&, s = RowScratch(), v = std::vector<std::pair<std::uint64_t, std::uint32_t>>()](
                   const double* in, std::int64_t* o, std::size_t) mutable {
            cut_row(in, o, t.cols, threshold, pct, ascending, s, v);
        };
    });
}

}  // namespace

void rank(std::span<const double> x, Table t, RankMethod method, bool ascending, bool pct,
          std::span<double> out) {
    detail::each_row(x, t, out, [&] {
        return [&, s = RowScratch()](const double* in, double* o, std::size_t) mutable {
            rank_row(in, o, t.cols, method, ascending, pct, s);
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
