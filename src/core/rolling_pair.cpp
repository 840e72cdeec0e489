// Rolling kernels over two aligned series: covariance, correlation and the
// least-squares slope regression.
//
// Finite windows use the centred co-moments of detail::CoMoments.  A window in
// which a series or one of the element-wise products that the raw formulas use
// is NaN or infinite instead evaluates those raw formulas in IEEE arithmetic,
// with each plain sum replaced by what it would be (NaN, +inf or -inf) and the
// finite means taken from the state; so NaN, +inf and -inf land where the
// formulas put them.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

#include "core/rolling.h"
#include "core/rolling_detail.h"
#include "core/rolling_pair_short.h"

namespace tavrik::core::ts {

using detail::CoMoments;
using detail::kNaN;
using detail::SlidingNonFinite;

void covariance(std::size_t window, std::span<const double> a, std::span<const double> b,
                std::span<double> out) {
    if (window <= short_window::kMaxWindow && short_window::covariance(window, a, b, out)) {
        return;
    }
    const double w = static_cast<double>(window);
    auto value = [&](std::size_t j, std::size_t k) {
        return j == 0 ? a[k] : j == 1 ? b[k] : a[k] * b[k];
    };
    SlidingNonFinite<3, decltype(value)> nf(window, value);
    const double ca = detail::origin_of(a.data(), a.size());
    const double cb = detail::origin_of(b.data(), b.size());
    detail::for_each_window_state<CoMoments>(
        a.size(), window, [&](CoMoments& m, std::size_t k) { m.push(a[k] - ca, b[k] - cb); },
        [&](std::size_t i, const CoMoments& m) {
            nf.advance(i);
            if (!nf.any()) {
                out[i] = m.cxy / w;
                return;
            }
            // mean(ab) - mean(a) * mean(b); mean(ab) is non-finite here whenever
            // it decides, so its finite value is never read.
            const double ma = nf[0].sum((m.mx + ca) * w) / w;
            const double mb = nf[1].sum((m.my + cb) * w) / w;
            const double mab = nf[2].sum(0.0) / w;
            out[i] = mab - ma * mb;
        });
}

void correlation(std::size_t window, std::span<const double> a, std::span<const double> b,
                 std::span<double> out) {
    if (window <= short_window::kMaxWindow) {
        short_window::correlation(window, a, b, out);
        return;
    }
    const std::size_t n = a.size();
    auto nonfinite = detail::nonfinite_windows(window, a, b);
    const double ca = detail::origin_of(a.data(), n);
    const double cb = detail::origin_of(b.data(), n);
    detail::for_each_window_state<CoMoments>(
        n, window, [&](CoMoments& m, std::size_t k) { m.push(a[k] - ca, b[k] - cb); },
        [&](std::size_t i, const CoMoments& m) {
            if (nonfinite.window_has_nonfinite(i)) {
                out[i] = kNaN;
                return;
            }
            // A constant series keeps cxy == 0 exactly: 0 / 0.
            // sqrt(v * v) == v, so a series against itself (or a multiple) gives
            // exactly +-1; split the root only where the product over/underflows.
            const double vv = m.m2x * m.m2y;
            const double den = (vv > 0 && std::isfinite(vv)) || m.m2x == 0 || m.m2y == 0
                                   ? std::sqrt(vv)
                                   : std::sqrt(m.m2x) * std::sqrt(m.m2y);
            const double r = m.cxy / den;
            out[i] = r > 1.0 ? 1.0 : r < -1.0 ? -1.0 : r;
        });
}

void regression(std::size_t window, std::span<const double> x, std::span<const double> y,
                std::span<double> out) {
    const double w = static_cast<double>(window);
    auto value = [&](std::size_t j, std::size_t k) {
        switch (j) {
            case 0: return x[k];
            case 1: return y[k];
            case 2: return x[k] * y[k];
            default: return x[k] * x[k];
        }
    };
    SlidingNonFinite<4, decltype(value)> nf(window, value);
    const double cx = detail::origin_of(x.data(), x.size());
    const double cy = detail::origin_of(y.data(), y.size());
    detail::for_each_window_state<CoMoments>(
        x.size(), window, [&](CoMoments& m, std::size_t k) { m.push(x[k] - cx, y[k] - cy); },
        [&](std::size_t i, const CoMoments& m) {
            nf.advance(i);
            if (!nf.any()) {
                out[i] = m.cxy / m.m2x;  // constant x: 0 / 0
                return;
            }
            // (sum xy - 2 mean(x) sum y + mean(x) mean(y) w)
            //   / (sum xx - 2 mean(x) sum x + mean(x)^2 w), each part centred
            // when its inputs are finite.
            const double sx = nf[0].sum((m.mx + cx) * w);
            const double sy = nf[1].sum((m.my + cy) * w);
            const double mx = sx / w, my = sy / w;
            const bool num_finite = !nf[0].any() && !nf[1].any() && !nf[2].any();
            const bool den_finite = !nf[0].any() && !nf[3].any();
            const double num =
                num_finite ? m.cxy : (nf[2].sum(0.0) - (2 * mx) * sy) + (mx * my) * w;
            const double den =
                den_finite ? m.m2x : (nf[3].sum(0.0) - (2 * mx) * sx) + (mx * mx) * w;
            out[i] = num / den;
        });
}

}  // namespace tavrik::core::ts
