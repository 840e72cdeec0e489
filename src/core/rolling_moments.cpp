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

namespace {

#ifdef TAVRIK_AVX2_ROAD

// Four values `lane` apart from p, less the origin.
TAVRIK_AVX2 inline __m256d lanes_of(const double* p, std::ptrdiff_t lane, __m256d origin) {
    return _mm256_sub_pd(_mm256_set_pd(p[3 * lane], p[2 * lane], p[lane], p[0]), origin);
}

// Moments<2>::push of x onto states of `count` values.
TAVRIK_AVX2 inline void push_lanes(__m256d x, double count, __m256d& mean, __m256d& m2) {
    const __m256d n1 = _mm256_set1_pd(count);
    const __m256d n = _mm256_add_pd(n1, _mm256_set1_pd(1.0));
    const __m256d delta = _mm256_sub_pd(x, mean);
    const __m256d dn = _mm256_div_pd(delta, n);
    const __m256d t1 = _mm256_mul_pd(_mm256_mul_pd(delta, dn), n1);
    mean = _mm256_add_pd(mean, dn);
    m2 = _mm256_add_pd(m2, t1);
}

// zscore of the windows i + l * lane (l < 4) from their states.
TAVRIK_AVX2 inline void zscore_lanes(const double* s, std::size_t i, std::size_t window,
                                     __m256d origin, __m256d mean, __m256d m2, double* out) {
    const auto lane = static_cast<std::ptrdiff_t>(window);
    const __m256d w = _mm256_set1_pd(static_cast<double>(window));
    const __m256d z = _mm256_div_pd(_mm256_sub_pd(lanes_of(s + i + window - 1, lane, origin), mean),
                                    _mm256_sqrt_pd(_mm256_div_pd(m2, w)));
    double v[4];
    _mm256_storeu_pd(v, z);
    for (std::size_t l = 0; l < 4; ++l) out[i + l * window] = v[l];
}

// zscore's windows [0, 4 * window * groups) by the block-merged moment states
// (detail::for_each_window_state, Moments<2>), four blocks side by side in the lanes of a
// vector: lane l holds block l of a group of four, and every push, merge and the final
// quotient run the scalar road's operations in its order.  The divisions, which bound the
// scalar road, are then four at a time.  Windows holding a non-finite value are not told
// apart here.  Returns the windows written.
TAVRIK_AVX2 std::size_t zscore_avx2(const double* s, std::size_t n, std::size_t window, double c,
                                    double* out) {
    const std::size_t windows = n - window + 1;
    const std::size_t group = 4 * window;
    const std::size_t groups = windows / group;
    std::vector<double> suffix(8 * window);  // mean then m2 of each suffix, by lane
    const __m256d origin = _mm256_set1_pd(c);
    const auto lane = static_cast<std::ptrdiff_t>(window);
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t start = g * group;
        __m256d mean = _mm256_setzero_pd(), m2 = _mm256_setzero_pd();
        for (std::size_t q = window; q-- > 0;) {
            push_lanes(lanes_of(s + start + q, lane, origin), static_cast<double>(window - 1 - q),
                       mean, m2);
            _mm256_storeu_pd(&suffix[8 * q], mean);
            _mm256_storeu_pd(&suffix[8 * q + 4], m2);
        }
        zscore_lanes(s, start, window, origin, mean, m2, out);
        __m256d pmean = _mm256_setzero_pd(), pm2 = _mm256_setzero_pd();
        for (std::size_t q = 1; q < window; ++q) {
            push_lanes(lanes_of(s + start + q + window - 1, lane, origin),
                       static_cast<double>(q - 1), pmean, pm2);
            // Moments<2>::merge of the suffix (window - q values) and the prefix (q values)
            const __m256d amean = _mm256_loadu_pd(&suffix[8 * q]);
            const __m256d am2 = _mm256_loadu_pd(&suffix[8 * q + 4]);
            const __m256d na = _mm256_set1_pd(static_cast<double>(window - q));
            const __m256d nb = _mm256_set1_pd(static_cast<double>(q));
            const __m256d d = _mm256_sub_pd(pmean, amean);
            const __m256d d_n = _mm256_div_pd(d, _mm256_add_pd(na, nb));
            const __m256d rmean = _mm256_add_pd(amean, _mm256_mul_pd(d_n, nb));
            const __m256d rm2 =
                _mm256_add_pd(_mm256_add_pd(am2, pm2),
                              _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(d, d_n), na), nb));
            zscore_lanes(s, start + q, window, origin, rmean, rm2, out);
        }
    }
    return groups * group;
}

#endif

// The windows zscore_avx2 wrote, where the processor has it; else none.
std::size_t zscore_leading(const double* s, std::size_t n, std::size_t window, double c,
                           double* out) {
#ifdef TAVRIK_AVX2_ROAD
    if (avx2_available()) return zscore_avx2(s, n, window, c, out);
#endif
    return 0;
}

}  // namespace

void zscore(std::span<const double> s, std::size_t window, std::span<double> out) {
    const std::size_t n = s.size();
    if (n < window) {
        return;
    }
    const double w = static_cast<double>(window);
    const double c = detail::origin_of(s.data(), n);
    const std::size_t done = zscore_leading(s.data(), n, window, c, out.data());
    // Non-finite values before each position, when there are any.
    std::vector<std::uint32_t> bad;
    if (!detail::all_finite(s.data(), n)) {
        bad = detail::nonfinite_before(n, [&](std::size_t k) { return std::isfinite(s[k]); });
        for (std::size_t i = 0; i < done; ++i) {
            if (bad[i + window] != bad[i]) out[i] = kNaN;
        }
    }
    // The rest: blocks start at multiples of the window from `done` as from 0.
    using M = detail::Moments<2>;
    detail::for_each_window_state<M>(
        n - done, window, [&](M& m, std::size_t k) { m.push(s[done + k] - c); },
        [&](std::size_t j, const M& m) {
            const std::size_t i = done + j;
            if (!bad.empty() && bad[i + window] != bad[i]) {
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
