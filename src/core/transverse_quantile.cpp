// quantile: each date's values cut into groups at the date's quantiles.
//
// The edges and the bin search follow the float arithmetic of the usual
// array-library quantile ("linear" method) and sorted search exactly, so that
// a value lying on an edge lands in the same group, and rows holding
// infinities (whose interpolated edges can be NaN, leaving the edge list
// unsorted) are placed the same way.
#include "core/ordering.h"
#include "core/transverse.h"
#include "core/transverse_rows.h"
#include "core/quantile_edges_lazy.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <vector>

namespace tavrik::core::cs {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Left insertion points of `keys` (in order) in `edges` by bisection, each
// search starting from the previous key's bounds.  On sorted edges this is the
// plain lower bound; on unsorted ones it reproduces the same probes.
void search_left(std::span<const double> edges, const double* keys, std::size_t n,
                 std::size_t* ids) {
    if (n == 0) return;
    const std::size_t len = edges.size();
    std::size_t lo = 0;
    std::size_t hi = len;
    double last = keys[0];
    for (std::size_t i = 0; i < n; ++i) {
        const double key = keys[i];
        if (ordering::order_lt(last, key)) {
            hi = len;
        } else {
            lo = 0;
            hi = hi < len ? hi + 1 : len;
        }
        last = key;
        while (lo < hi) {
            const std::size_t mid = lo + ((hi - lo) >> 1);
            if (ordering::order_lt(edges[mid], key)) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        ids[i] = lo;
    }
}

}  // namespace

double quantile_edge(std::span<const double> sorted, std::size_t bins, std::size_t i) {
    const std::size_t n = sorted.size();
    const double step = 1.0 / static_cast<double>(bins);
    const double last = static_cast<double>(n - 1);
    double q = i == bins ? 1.0 : static_cast<double>(i) * step;
    if (static_cast<double>(bins) * q != static_cast<double>(i)) q = std::nextafter(q, 1.0);
    const double vi = last * q;
    if (vi >= last) {
        // Past the last index both neighbours are the largest value, and
        // the weight is measured from index -1.
        return lerp(sorted[n - 1], sorted[n - 1], vi + 1.0);
    }
    const double prev = std::floor(vi);
    const auto k = static_cast<std::size_t>(prev);
    return lerp(sorted[k], sorted[k + 1], vi - prev);
}

std::vector<double> quantile_edges(std::span<const double> sorted, std::size_t bins) {
    std::vector<double> edges(bins + 1, nan);
    if (sorted.empty() || bins == 0) return edges;
    for (std::size_t i = 0; i <= bins; ++i) edges[i] = quantile_edge(sorted, bins, i);
    return edges;
}

bool quantile_edges_repeat(std::span<const double> edges) {
    if (edges.size() == 2) return false;
    std::vector<double> e(edges.begin(), edges.end());
    std::sort(e.begin(), e.end(), ordering::order_lt<double>);
    for (std::size_t i = 1; i < e.size(); ++i) {
        if (e[i] == e[i - 1] || (std::isnan(e[i]) && std::isnan(e[i - 1]))) return true;
    }
    return false;
}

std::size_t quantile(std::span<const double> x, Table t, std::size_t bins, bool ascending,
                     std::span<double> out) {
    std::atomic<std::size_t> first_bad{no_row};
    detail::each_row(x, t, out, [&] {
        return [&, sorted = std::vector<double>(), ids = std::vector<std::size_t>()](
                   const double* in, double* o, std::size_t r) mutable {
            std::fill(o, o + t.cols, nan);
            sorted.clear();
            for (std::size_t c = 0; c < t.cols; ++c) {
                if (!std::isnan(in[c])) sorted.push_back(in[c]);
            }
            if (sorted.size() < 2) return;
            std::sort(sorted.begin(), sorted.end());
            auto report_repeat = [&] {
                std::size_t seen = first_bad.load();
                while (r < seen && !first_bad.compare_exchange_weak(seen, r)) {
                }
            };
            const std::size_t top = bins + 1;
            if (bins >= 2 && bins >= kSureRepeat) {
                report_repeat();
                return;
            }
            const bool finite = std::isfinite(sorted.front()) && std::isfinite(sorted.back());
            if (finite && bins > 4 * sorted.size() + 4096 && bins <= kBisectable) {
                const LazyEdges lazy(sorted, bins);
                const LazyEdges::Verdict v = lazy.check();
                if (v == LazyEdges::Verdict::Repeat) {
                    report_repeat();
                    return;
                }
                if (v == LazyEdges::Verdict::Increasing) {
                    const double lowest = lazy.edge(0);
                    for (std::size_t c = 0; c < t.cols; ++c) {
                        if (std::isnan(in[c])) continue;
                        std::size_t id = lazy.lower_bound(in[c]);
                        if (in[c] == lowest) id = 1;  // the lowest edge belongs to group 1
                        if (id == 0 || id == top) continue;
                        o[c] = static_cast<double>(ascending ? id : top - id);
                    }
                    return;
                }
            }
            const std::vector<double> edges = quantile_edges(sorted, bins);
            if (quantile_edges_repeat(edges)) {
                report_repeat();
                return;
            }
            ids.resize(t.cols);
            search_left(edges, in, t.cols, ids.data());
            for (std::size_t c = 0; c < t.cols; ++c) {
                std::size_t id = ids[c];
                if (in[c] == edges[0]) id = 1;  // the lowest edge belongs to group 1
                if (std::isnan(in[c]) || id == 0 || id == top) continue;
                o[c] = static_cast<double>(ascending ? id : top - id);
            }
        };
    });
    return first_bad.load();
}

}  // namespace tavrik::core::cs
