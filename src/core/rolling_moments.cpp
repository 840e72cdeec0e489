// Rolling kernels over the centred moments of one series: zscore, skew, kurt,
// and the mean absolute deviation avedev.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/ordering.h"
#include "core/rolling.h"
#include "core/rolling_detail.h"

namespace tavrik::core::ts {

using detail::kNaN;

void zscore(std::span<const double> s, std::size_t window, std::span<double> out) {
    const std::size_t n = s.size();
    auto nonfinite = detail::nonfinite_windows(window, s);
    const double w = static_cast<double>(window);
    const double c = detail::origin_of(s.data(), n);
    using M = detail::Moments<2>;
    detail::for_each_window_state<M>(
        n, window, [&](M& m, std::size_t k) { m.push(s[k] - c); },
        [&](std::size_t i, const M& m) {
            if (nonfinite.window_has_nonfinite(i)) {
                out[i] = kNaN;
                return;
            }
            // Equal values: 0 / 0.
            out[i] = ((s[i + window - 1] - c) - m.mean) / std::sqrt(m.m2 / w);
        });
}

void skew(std::span<const double> s, std::size_t window, std::span<double> out) {
    const std::size_t n = s.size();
    auto nonfinite = detail::nonfinite_windows(window, s);
    const double w = static_cast<double>(window);
    // Adjusted Fisher-Pearson coefficient G1 = g1 * sqrt(n (n - 1)) / (n - 2).
    const double adjust = window > 2 ? std::sqrt(w * (w - 1)) / (w - 2) : 1.0;
    const double c = detail::origin_of(s.data(), n);
    using M = detail::Moments<3>;
    detail::for_each_window_state<M>(
        n, window, [&](M& m, std::size_t k) { m.push(s[k] - c); },
        [&](std::size_t i, const M& m) {
            if (nonfinite.window_has_nonfinite(i)) {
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
    auto nonfinite = detail::nonfinite_windows(window, s);
    const double w = static_cast<double>(window);
    // G2 = (n - 1) / ((n - 2)(n - 3)) * ((n + 1) g2 + 6), g2 = m4 / m2^2 - 3.
    const bool sample = window > 3;
    const double scale = sample ? (w - 1) / ((w - 2) * (w - 3)) : 1.0;
    const double c = detail::origin_of(s.data(), n);
    using M = detail::Moments<4>;
    detail::for_each_window_state<M>(
        n, window, [&](M& m, std::size_t k) { m.push(s[k] - c); },
        [&](std::size_t i, const M& m) {
            if (nonfinite.window_has_nonfinite(i)) {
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
    void below(std::size_t end, std::int64_t& c, detail::CompensatedSum& s) const {
        c = 0;
        s = {};
        for (std::size_t i = end; i > 0; i -= i & (~i + 1)) {
            c += cnt_[i];
            s.add(sum_[i]);
        }
    }

private:
    std::vector<std::int32_t> cnt_;
    std::vector<detail::CompensatedSum> sum_;
};

// Dense ranks of a series' finite values, and the value of each rank shifted by the
// median finite value c, so that sums stay small for series far from zero.
struct RankedLevels {
    std::vector<std::uint32_t> rank;  // per value (0 for non-finite values)
    std::vector<double> level;        // shifted value of each rank, non-decreasing
    double c = 0;

    explicit RankedLevels(std::span<const double> s) : rank(s.size(), 0) {
        std::vector<std::uint32_t> finite;
        std::vector<std::uint64_t> key;
        finite.reserve(s.size());
        key.reserve(s.size());
        for (std::size_t k = 0; k < s.size(); ++k) {
            if (!detail::is_nonfinite(s[k])) {
                finite.push_back(static_cast<std::uint32_t>(k));
                key.push_back(ordering::order_key(s[k]));
            }
        }
        std::vector<std::uint32_t> finite_rank;
        const std::size_t levels = ordering::dense_ranks(key, finite_rank);
        for (std::size_t j = 0; j < finite.size(); ++j) {
            rank[finite[j]] = finite_rank[j];
            if (finite_rank[j] == levels / 2) {
                c = s[finite[j]];
            }
        }
        level.resize(levels);
        for (std::size_t j = 0; j < finite.size(); ++j) {
            level[finite_rank[j]] = s[finite[j]] - c;
        }
    }
};

// Mean absolute deviation of a window from the tree of its values: the values below
// the mean are counted and summed in one query, the rest follow from the total.
double avedev_of_window(const SumTree& tree, const RankedLevels& levels,
                        const detail::CompensatedSum& total, double w) {
    const double mean = total.value() / w;
    const std::size_t split = static_cast<std::size_t>(
        std::lower_bound(levels.level.begin(), levels.level.end(), mean) - levels.level.begin());
    std::int64_t nb = 0;
    detail::CompensatedSum lower;
    tree.below(split, nb, lower);
    detail::CompensatedSum upper = total;
    upper.add(-lower.sum);
    upper.add(-lower.comp);
    const double nbd = static_cast<double>(nb);
    // sum over values below the mean of (mean - v), and above of (v - mean)
    const double dev_lower = (mean * nbd - lower.sum) - lower.comp;
    const double dev_upper = (upper.sum - mean * (w - nbd)) + upper.comp;
    return (std::max(dev_lower, 0.0) + std::max(dev_upper, 0.0)) / w;
}

void avedev_tree(std::span<const double> s, std::size_t window, std::span<double> out) {
    const std::size_t n = s.size();
    auto nonfinite = detail::nonfinite_windows(window, s);
    const RankedLevels levels(s);
    SumTree tree(levels.level.size());
    detail::CompensatedSum total;  // sum of the window's shifted finite values
    auto put = [&](std::size_t k, std::int32_t sign) {
        if (!detail::is_nonfinite(s[k])) {
            const double v = sign * (s[k] - levels.c);
            tree.add(levels.rank[k], v, sign);
            total.add(v);
        }
    };
    const double w = static_cast<double>(window);
    std::size_t run = 0;  // length of the run of equal values ending at the newest
    detail::slide(
        n, window,
        [&](std::size_t k) {
            put(k, 1);
            run = k > 0 && s[k] == s[k - 1] ? run + 1 : 1;
        },
        [&](std::size_t i) {
            if (nonfinite.window_has_nonfinite(i)) {
                out[i] = kNaN;
            } else if (run >= window) {
                out[i] = 0.0;  // every value equals the newest
            } else {
                out[i] = avedev_of_window(tree, levels, total, w);
            }
        },
        [&](std::size_t i) { put(i, -1); });
}

}  // namespace

void avedev(std::span<const double> s, std::size_t window, std::span<double> out) {
    const std::size_t n = s.size();
    if (n < window) {
        return;
    }
    if (window > kDirectAvedevWindow) {
        avedev_tree(s, window, out);
        return;
    }
    auto nonfinite = detail::nonfinite_windows(window, s);
    for (std::size_t i = 0; i + window <= n; ++i) {
        out[i] = nonfinite.window_has_nonfinite(i) ? kNaN : avedev_direct(&s[i], window);
    }
}

}  // namespace tavrik::core::ts
