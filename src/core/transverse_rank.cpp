// rank, top and bottom: positions of each row's values in sorted order.
#include "core/transverse.h"
#include "core/transverse_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// A row's non-NaN values as unsigned keys in ranking direction, with their columns.  The
// keys order as the values do (-0.0 and 0.0 share one key), so sorting (key, column)
// gives the order of Before.
struct Keyed {
    std::uint64_t key;
    std::uint32_t col;
};

inline std::uint64_t order_key(double x, bool ascending) {
    x += 0.0;  // -0.0 -> 0.0: equal values, equal keys
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    b = (b >> 63) != 0 ? ~b : (b | (std::uint64_t{1} << 63));
    return ascending ? b : ~b;
}

// Stable least-significant-digit radix sort by key, eight 8-bit digits, skipping the digits
// every key shares; rows so short that the passes cost more sort by comparison.
void sort_keyed(std::vector<Keyed>& v, std::vector<Keyed>& tmp) {
    const std::size_t n = v.size();
    if (n < 256) {
        std::sort(v.begin(), v.end(), [](const Keyed& a, const Keyed& b) {
            return a.key != b.key ? a.key < b.key : a.col < b.col;
        });
        return;
    }
    std::uint32_t count[8][256] = {};
    for (const Keyed& e : v) {
        for (unsigned d = 0; d < 8; ++d) ++count[d][(e.key >> (8 * d)) & 0xff];
    }
    tmp.resize(n);
    Keyed* src = v.data();
    Keyed* dst = tmp.data();
    for (unsigned d = 0; d < 8; ++d) {
        const unsigned shift = 8 * d;
        if (count[d][(src[0].key >> shift) & 0xff] == n) continue;
        std::uint32_t offset[256];
        std::uint32_t total = 0;
        for (unsigned b = 0; b < 256; ++b) {
            offset[b] = total;
            total += count[d][b];
        }
        for (std::size_t i = 0; i < n; ++i) dst[offset[(src[i].key >> shift) & 0xff]++] = src[i];
        std::swap(src, dst);
    }
    if (src != v.data()) std::copy(src, src + n, v.data());
}

void rank_row(const double* in, double* out, std::size_t cols, RankMethod method, bool ascending,
              bool pct, std::vector<Keyed>& v, std::vector<Keyed>& tmp) {
    v.clear();
    for (std::size_t c = 0; c < cols; ++c) {
        if (std::isnan(in[c])) {
            out[c] = nan;
        } else {
            v.push_back({order_key(in[c], ascending), static_cast<std::uint32_t>(c)});
        }
    }
    sort_keyed(v, tmp);
    const std::size_t n = v.size();
    std::size_t groups = 0;
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && v[j].key == v[i].key) ++j;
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
        for (const Keyed& e : v) out[e.col] /= denom;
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
        return [&, v = std::vector<Keyed>(), tmp = std::vector<Keyed>()](
                   const double* in, double* o, std::size_t) mutable {
            rank_row(in, o, t.cols, method, ascending, pct, v, tmp);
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
