// Rolling kernels over the centred moments of one series: zscore, skew, kurt,
// and the mean absolute deviation avedev.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/rolling.h"
#include "core/rolling_detail.h"

namespace tavrik::core {

using detail::kNaN;

void zscore(std::span<const double> s, std::size_t window, std::span<double> out) {
    const std::size_t n = s.size();
    const auto nonfinite = detail::nonfinite_prefix(s.data(), n);
    const double w = static_cast<double>(window);
    const double c = detail::origin_of(s.data(), n);
    using M = detail::Moments<2>;
    detail::for_each_window_state<M>(
        n, window, [&](M& m, std::size_t k) { m.push(s[k] - c); },
        [&](std::size_t i, const M& m) {
            if (nonfinite[i + window] != nonfinite[i]) {
                out[i] = kNaN;
                return;
            }
            // Equal values: 0 / 0.
            out[i] = ((s[i + window - 1] - c) - m.mean) / std::sqrt(m.m2 / w);
        });
}

void skew(std::span<const double> s, std::size_t window, std::span<double> out) {
    const std::size_t n = s.size();
    const auto nonfinite = detail::nonfinite_prefix(s.data(), n);
    const double w = static_cast<double>(window);
    // Adjusted Fisher-Pearson coefficient G1 = g1 * sqrt(n (n - 1)) / (n - 2).
    const double adjust = window > 2 ? std::sqrt(w * (w - 1)) / (w - 2) : 1.0;
    const double c = detail::origin_of(s.data(), n);
    using M = detail::Moments<3>;
    detail::for_each_window_state<M>(
        n, window, [&](M& m, std::size_t k) { m.push(s[k] - c); },
        [&](std::size_t i, const M& m) {
            if (nonfinite[i + window] != nonfinite[i]) {
                out[i] = kNaN;
                return;
            }
            // g1 = m3 / m2^(3/2) with m_k the k-th central moment (divisor n).
            const double var = m.m2 / w;
            out[i] = adjust * ((m.m3 / w) / (var * std::sqrt(var)));
        });
}

void kurt(std::span<const double> s, std::size_t window, std::span<double> out) {
    const std::size_t n = s.size();
    const auto nonfinite = detail::nonfinite_prefix(s.data(), n);
    const double w = static_cast<double>(window);
    // G2 = (n - 1) / ((n - 2)(n - 3)) * ((n + 1) g2 + 6), g2 = m4 / m2^2 - 3.
    const bool sample = window > 3;
    const double scale = sample ? (w - 1) / ((w - 2) * (w - 3)) : 1.0;
    const double c = detail::origin_of(s.data(), n);
    using M = detail::Moments<4>;
    detail::for_each_window_state<M>(
        n, window, [&](M& m, std::size_t k) { m.push(s[k] - c); },
        [&](std::size_t i, const M& m) {
            if (nonfinite[i + window] != nonfinite[i]) {
                out[i] = kNaN;
                return;
            }
            // m4 / m2^2 = n * M4 / M2^2 for the sums M_k of centred powers.
            const double ratio = w * m.m4 / (m.m2 * m.m2);
            out[i] = sample ? scale * ((w + 1) * ratio - 3 * (w - 1)) : ratio - 3;
        });
}

namespace {

// Windows up to this length are summed directly; longer ones use the tree.
constexpr std::size_t kDirectAvedevWindow = 64;

// Mean absolute deviation of one window, from its values shifted by the
// window's oldest value (exact for values of like magnitude, so large common
// offsets cancel before any sum is taken).
double avedev_direct(const double* v, std::size_t w) {
    const double c = v[0];
    double sum = 0;
    bool equal = true;
    for (std::size_t j = 0; j < w; ++j) {
        sum += v[j] - c;
        equal = equal && v[j] == c;
    }
    if (equal) {
        return 0.0;
    }
    const double mean = sum / static_cast<double>(w);
    double dev = 0;
    for (std::size_t j = 0; j < w; ++j) {
        dev += std::fabs((v[j] - c) - mean);
    }
    return dev / static_cast<double>(w);
}

// Fenwick tree over value ranks holding counts and double-double sums, so
// that a window's values below any threshold are counted and summed in
// O(log n) and values leaving the window leave no rounding drift.
class SumTree {
public:
    explicit SumTree(std::size_t size) : cnt_(size + 1, 0), sum_(size + 1) {}
    void add(std::size_t rank, double v, std::int32_t c) {
        for (std::size_t i = rank + 1; i < cnt_.size(); i += i & (~i + 1)) {
            cnt_[i] += c;
            sum_[i].add(v);
        }
    }
    // Count and sum of the elements with rank < end.
    void below(std::size_t end, std::int64_t& c, detail::DoubleDouble& s) const {
        c = 0;
        s = {};
        for (std::size_t i = end; i > 0; i -= i & (~i + 1)) {
            c += cnt_[i];
            s.add(sum_[i]);
        }
    }

private:
    std::vector<std::int32_t> cnt_;
    std::vector<detail::DoubleDouble> sum_;
};

}  // namespace

void avedev(std::span<const double> s, std::size_t window, std::span<double> out) {
    const std::size_t n = s.size();
    if (n < window) {
        return;
    }
    const auto nonfinite = detail::nonfinite_prefix(s.data(), n);
    if (window <= kDirectAvedevWindow) {
        for (std::size_t i = 0; i + window <= n; ++i) {
            out[i] = nonfinite[i + window] != nonfinite[i] ? kNaN : avedev_direct(&s[i], window);
        }
        return;
    }

    // Ranks of the finite values; all values are shifted by the median finite
    // value c, so that sums stay small for series far from zero.
    std::vector<std::uint32_t> finite;
    std::vector<std::uint64_t> key;
    finite.reserve(n);
    key.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (std::isfinite(s[k])) {
            finite.push_back(static_cast<std::uint32_t>(k));
            key.push_back(detail::order_key(s[k]));
        }
    }
    std::vector<std::uint32_t> finite_rank;
    const std::size_t levels = detail::dense_ranks(key, finite_rank);
    std::vector<std::uint32_t> rank(n, 0);
    double c = 0;
    for (std::size_t j = 0; j < finite.size(); ++j) {
        rank[finite[j]] = finite_rank[j];
        if (finite_rank[j] == levels / 2) {
            c = s[finite[j]];
        }
    }
    std::vector<double> level(levels);  // shifted value of each rank, non-decreasing
    for (std::size_t j = 0; j < finite.size(); ++j) {
        level[finite_rank[j]] = s[finite[j]] - c;
    }
    SumTree tree(levels);
    detail::DoubleDouble total;  // sum of the window's shifted finite values
    auto enter = [&](std::size_t k, std::int32_t sign) {
        if (std::isfinite(s[k])) {
            const double v = sign * (s[k] - c);
            tree.add(rank[k], v, sign);
            total.add(v);
        }
    };
    const double w = static_cast<double>(window);
    std::size_t run = 0;  // length of the run of equal values ending at the newest
    for (std::size_t k = 0; k + 1 < window; ++k) {
        enter(k, 1);
        run = k > 0 && s[k] == s[k - 1] ? run + 1 : 1;
    }
    for (std::size_t i = 0; i + window <= n; ++i) {
        const std::size_t newest = i + window - 1;
        enter(newest, 1);
        run = newest > 0 && s[newest] == s[newest - 1] ? run + 1 : 1;
        if (nonfinite[newest + 1] != nonfinite[i]) {
            out[i] = kNaN;
        } else {
            if (run >= window) {
                out[i] = 0.0;  // every value equals the newest
            } else {
                const double mean = total.value() / w;
                const std::size_t split = static_cast<std::size_t>(
                    std::lower_bound(level.begin(), level.end(), mean) - level.begin());
                std::int64_t nb = 0;
                detail::DoubleDouble lower;
                tree.below(split, nb, lower);
                detail::DoubleDouble upper = total;
                upper.add(-lower.hi);
                upper.add(-lower.lo);
                const double nbd = static_cast<double>(nb);
                // sum over values below the mean of (mean - v), and above of (v - mean)
                const double dev_lower = (mean * nbd - lower.hi) - lower.lo;
                const double dev_upper = (upper.hi - mean * (w - nbd)) + upper.lo;
                out[i] = (std::max(dev_lower, 0.0) + std::max(dev_upper, 0.0)) / w;
            }
        }
        enter(i, -1);
    }
}

}  // namespace tavrik::core
