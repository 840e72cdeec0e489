// Rolling correlation and covariance over short windows by a direct two-pass,
// vectorised over neighbouring windows; and the correlation of a window from its centred
// sums, which the longer windows' road shares.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "core/avx2.h"

namespace tavrik::core::short_window {

// Windows up to this length take the direct two-pass; longer ones the sliding
// co-moment states (their cost does not grow with the window).
inline constexpr std::size_t kMaxWindow = 20;

// Pearson correlation of a and b over [i, i + window) into out[i], for every
// full window; within [-1, 1]; a window holding a non-finite value gives NaN,
// a window in which either series is constant 0 / 0.  Each window is centred
// on its first values (exact for a constant window) and then on its means.
void correlation(std::size_t window, std::span<const double> a, std::span<const double> b,
                 std::span<double> out);

// Population covariance of a and b over [i, i + window) into out[i], for every
// full window, when a, b and a * b are finite throughout (a constant window
// gives exactly 0); false otherwise, with some windows of out possibly written.
bool covariance(std::size_t window, std::span<const double> a, std::span<const double> b,
                std::span<double> out);

// Correlation of one window from its centred sums of squares and products: within
// [-1, 1]; 0 / 0 for a constant series.  sqrt(v * v) == v, so a series against itself
// gives exactly +-1; the root is split only where the product over/underflows.
inline double correlation_of(double sxx, double syy, double sxy) {
    const double vv = sxx * syy;
    const double den = (vv > 0 && std::isfinite(vv)) || sxx == 0 || syy == 0
                           ? std::sqrt(vv)
                           : std::sqrt(sxx) * std::sqrt(syy);
    const double r = sxy / den;
    return r > 1.0 ? 1.0 : r < -1.0 ? -1.0 : r;
}

#ifdef TAVRIK_AVX2_ROAD
// correlation_of in four lanes, each lane the same operations.
TAVRIK_AVX2 inline __m256d correlation_lanes(__m256d sxx, __m256d syy, __m256d sxy) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d vv = _mm256_mul_pd(sxx, syy);
    const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    // NaN lanes (a window holding a non-finite value) give NaN either way
    const __m256d ok = _mm256_or_pd(
        _mm256_or_pd(
            _mm256_and_pd(_mm256_cmp_pd(vv, zero, _CMP_GT_OQ), _mm256_cmp_pd(vv, inf, _CMP_LT_OQ)),
            _mm256_cmp_pd(vv, vv, _CMP_UNORD_Q)),
        _mm256_or_pd(_mm256_cmp_pd(sxx, zero, _CMP_EQ_OQ), _mm256_cmp_pd(syy, zero, _CMP_EQ_OQ)));
    if (_mm256_movemask_pd(ok) != 0xf) {  // a product over/underflows: lane by lane
        double x2[4], y2[4], xy[4], r[4];
        _mm256_storeu_pd(x2, sxx);
        _mm256_storeu_pd(y2, syy);
        _mm256_storeu_pd(xy, sxy);
        for (std::size_t l = 0; l < 4; ++l) r[l] = correlation_of(x2[l], y2[l], xy[l]);
        return _mm256_loadu_pd(r);
    }
    const __m256d r = _mm256_div_pd(sxy, _mm256_sqrt_pd(vv));
    const __m256d lo = _mm256_set1_pd(-1.0), hi = _mm256_set1_pd(1.0);
    const __m256d low = _mm256_blendv_pd(r, lo, _mm256_cmp_pd(r, lo, _CMP_LT_OQ));
    return _mm256_blendv_pd(low, hi, _mm256_cmp_pd(low, hi, _CMP_GT_OQ));
}
#endif

}  // namespace tavrik::core::short_window
