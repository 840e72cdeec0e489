// The quantile cut edges of one date's values when there are many more groups than values
// (core/transverse.h lists them): whether they repeat and where a value falls among them,
// found by bisection over the edge number without listing the edges.  Used by the
// cross-sectional quantile and by the factor analysis's quantile groups.
#pragma once

#include "core/transverse.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace tavrik::core::cs {

// Beyond this many groups the quantile fractions i / bins of neighbouring i round to the
// same double (three of them at least, of which two are rounded up alike), so two edges
// coincide whatever the values.
inline constexpr std::size_t kSureRepeat = std::size_t{1} << 55;
// Up to this many groups the fractions are strictly increasing in i, so the edges can be
// found by bisection over i.
inline constexpr std::size_t kBisectable = std::size_t{1} << 50;

// a + (b - a) * t, taken from the nearer end, as the array library's linear quantile does:
// the interpolation between two neighbouring sorted values that both quantile cuts use.
inline double lerp(double a, double b, double t) {
    const double d = b - a;
    if (t >= 0.5) return b - d * (1.0 - t);
    return a + d * t;
}

// Position of a finite double in the order of all doubles (both zeros at 0).
inline std::int64_t double_order(double v) {
    const auto u = std::bit_cast<std::uint64_t>(v);
    const auto magnitude = static_cast<std::int64_t>(u & ~(std::uint64_t{1} << 63));
    return (u >> 63) != 0 ? -magnitude : magnitude;
}

// How many doubles lie in [a, b] (a <= b, both finite).
inline double doubles_between(double a, double b) {
    return static_cast<double>(double_order(b) - double_order(a)) + 1.0;
}

// The edges of a row of finite values, not listed: what cutting needs of them, found by
// bisection, in work that grows with the number of values and the logarithm of bins.
class LazyEdges {
public:
    enum class Verdict { Increasing, Repeat, Unknown };

    LazyEdges(std::span<const double> sorted, std::size_t bins) : s_(sorted), bins_(bins) {}

    double edge(std::size_t i) const { return quantile_edge(s_, bins_, i); }

    // Whether the edges strictly increase (then they never repeat), repeat, or neither
    // could be shown without listing them.
    Verdict check() const {
        const std::size_t m = s_.size();
        const double last = static_cast<double>(m - 1);
        // smallest gap between neighbouring positions last * q_i, allowing for rounding
        const double ulp_last = std::nextafter(last, 2.0 * last + 1.0) - last;
        const double gap = last / static_cast<double>(bins_) - 4.0 * ulp_last;
        std::size_t begin = 0;  // first edge of the current segment
        bool have_prev = false;
        double prev_last = 0.0;  // last edge of the previous non-empty segment
        for (std::size_t k = 0; k < m; ++k) {
            // edges of segment k: positions in [k, k + 1); the last segment takes the rest
            const std::size_t end =
                k + 1 < m ? first_at(static_cast<double>(k + 1), begin) : bins_ + 1;
            const std::size_t count = end - begin;
            if (count == 0) continue;
            const double first = edge(begin);
            if (have_prev && !(prev_last < first)) {
                return prev_last == first ? Verdict::Repeat : Verdict::Unknown;
            }
            if (count >= 2) {
                const double a = s_[k];
                const double b = k + 1 < m ? s_[k + 1] : a;
                if (a == b) return Verdict::Repeat;  // every edge of the segment is a
                // more edges than doubles from just below a to just above b
                if (static_cast<double>(count) > doubles_between(a, b) + 2.0)
                    return Verdict::Repeat;
                const double d = b - a;
                const double big = std::max(std::abs(a), std::abs(b));
                const double ulp_big =
                    std::nextafter(big, std::numeric_limits<double>::infinity()) - big;
                const bool separated = std::isfinite(d) && gap > 0.0 && d * gap > 8.0 * ulp_big;
                if (!separated) {
                    const Verdict v = scan(begin, end);
                    if (v != Verdict::Increasing) return v;
                }
            }
            prev_last = edge(end - 1);
            have_prev = true;
            begin = end;
        }
        return Verdict::Increasing;
    }

    // Left insertion point of `key` among the (increasing) edges.
    std::size_t lower_bound(double key) const {
        std::size_t lo = 0, hi = bins_ + 1;
        while (lo < hi) {
            const std::size_t mid = lo + ((hi - lo) >> 1);
            if (edge(mid) < key)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

private:
    double position(std::size_t i) const {
        const double last = static_cast<double>(s_.size() - 1);
        const double step = 1.0 / static_cast<double>(bins_);
        double q = i == bins_ ? 1.0 : static_cast<double>(i) * step;
        if (static_cast<double>(bins_) * q != static_cast<double>(i)) q = std::nextafter(q, 1.0);
        return last * q;
    }

    // First i >= from whose position is at least p (positions increase with i).
    std::size_t first_at(double p, std::size_t from) const {
        std::size_t lo = from, hi = bins_ + 1;
        while (lo < hi) {
            const std::size_t mid = lo + ((hi - lo) >> 1);
            if (position(mid) < p)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

    // Edges [begin, end) one by one, when there are not too many.
    Verdict scan(std::size_t begin, std::size_t end) const {
        if (end - begin > (std::size_t{1} << 22)) return Verdict::Unknown;
        double prev = edge(begin);
        for (std::size_t i = begin + 1; i < end; ++i) {
            const double e = edge(i);
            if (e == prev) return Verdict::Repeat;
            if (!(prev < e)) return Verdict::Unknown;
            prev = e;
        }
        return Verdict::Increasing;
    }

    std::span<const double> s_;
    std::size_t bins_;
};

}  // namespace tavrik::core::cs
