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

bool keyed_before(const Keyed& a, const Keyed& b) {
    return a.key != b.key ? a.key < b.key : a.col < b.col;
}

// Sorts by (key, column).  A stable least-significant-digit radix sort orders the keys by
// their upper 33 bits (three 11-bit digits, skipping digits every key shares); keys that
// share those bits (equal values, mostly, already in column order) are then put in order
// run by run.  Rows so short that the passes cost more sort by comparison.
void sort_keyed(Keyed* v, std::size_t n, std::vector<Keyed>& tmp) {
    constexpr unsigned kBits = 11, kDigits = 3, kBuckets = 1u << kBits, kLow = 64 - kBits * kDigits;
    if (n < 256) {
        std::sort(v, v + n, keyed_before);
        return;
    }
    std::uint32_t count[kDigits][kBuckets] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = v[i].key;
        for (unsigned d = 0; d < kDigits; ++d) {
            ++count[d][(key >> (kLow + kBits * d)) & (kBuckets - 1)];
        }
    }
    if (tmp.size() < n) tmp.resize(n);
    Keyed* src = v;
    Keyed* dst = tmp.data();
    for (unsigned d = 0; d < kDigits; ++d) {
        const unsigned shift = kLow + kBits * d;
        std::uint32_t* offset = count[d];
        if (offset[(src[0].key >> shift) & (kBuckets - 1)] == n) continue;
        std::uint32_t total = 0;
        for (unsigned b = 0; b < kBuckets; ++b) {
            const std::uint32_t c = offset[b];
            offset[b] = total;
            total += c;
        }
        for (std::size_t i = 0; i < n; ++i) {
            dst[offset[(src[i].key >> shift) & (kBuckets - 1)]++] = src[i];
        }
        std::swap(src, dst);
    }
    if (src != v) std::copy(src, src + n, v);
    // runs of equal upper bits: in order unless their lower bits differ
    for (std::size_t i = 0; i < n;) {
        const std::uint64_t upper = v[i].key >> kLow;
        std::size_t j = i + 1;
        bool sorted = true;
        while (j < n && (v[j].key >> kLow) == upper) {
            sorted = sorted && !keyed_before(v[j], v[j - 1]);
            ++j;
        }
        if (!sorted) std::sort(v + i, v + j, keyed_before);
        i = j;
    }
}

void rank_row(const double* in, double* out, std::size_t cols, RankMethod method, bool ascending,
              bool pct, std::vector<Keyed>& buf, std::vector<Keyed>& tmp) {
    if (buf.size() < cols) buf.resize(cols);
    Keyed* v = buf.data();
    std::size_t n = 0;
    for (std::size_t c = 0; c < cols; ++c) {
        if (std::isnan(in[c])) {
            out[c] = nan;
        } else {
            v[n++] = {order_key(in[c], ascending), static_cast<std::uint32_t>(c)};
        }
    }
    sort_keyed(v, n, tmp);
    // with pct, ranks are divided by the count (in the same pass), or for dense by the
    // number of distinct values (once it is known)
    const bool divide = pct && method != RankMethod::dense;
    const double count = static_cast<double>(n);
    std::size_t groups = 0;
    for (std::size_t i = 0; i < n;) {
        ++groups;
        // a value of its own: every method ranks it at its place (dense: its group)
        if (i + 1 == n || v[i + 1].key != v[i].key) {
            const double r = static_cast<double>(method == RankMethod::dense ? groups : i + 1);
            out[v[i].col] = divide ? r / count : r;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < n && v[j].key == v[i].key) ++j;
        for (std::size_t k = i; k < j; ++k) {
            double r = 0.0;
            switch (method) {
                case RankMethod::average: r = static_cast<double>(i + 1 + j) / 2.0; break;
                case RankMethod::min: r = static_cast<double>(i + 1); break;
                case RankMethod::max: r = static_cast<double>(j); break;
                case RankMethod::first: r = static_cast<double>(k + 1); break;
                case RankMethod::dense: r = static_cast<double>(groups); break;
            }
            out[v[k].col] = divide ? r / count : r;
        }
        i = j;
    }
    if (pct && !divide && n > 0) {
        const double denom = static_cast<double>(groups);
        for (std::size_t k = 0; k < n; ++k) out[v[k].col] /= denom;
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
