// scale, demean and zscore: each row combined with a statistic of its finite values.
#include "core/avx2.h"
#include "core/transverse.h"
#include "core/transverse_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tavrik::core::cs {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Count, mean and spread of a row's finite values, in units of 2^exponent: rows whose
// sums or squares would overflow (values near the double maximum) or whose squares would
// underflow (values near the minimum) are computed on their values times a power of two,
// which is exact, so that finite inputs give finite statistics.
struct RowMoments {
    std::size_t count = 0;
    int exponent = 0;
    double mean = nan;
    double ssd = nan;  // sum of squared deviations from the mean
};

// The largest finite magnitude of a row (0 when none) and the count of finite values.
std::pair<double, std::size_t> finite_extent(const double* row, std::size_t cols) {
    double top = 0.0;
    std::size_t n = 0;
    for (std::size_t c = 0; c < cols; ++c) {
        if (!std::isfinite(row[c])) continue;
        top = std::max(top, std::abs(row[c]));
        ++n;
    }
    return {top, n};
}

// The power of two a row is measured in: 0 for ordinary rows; else the exponent of its
// largest magnitude.  Sums of n values overflow only beyond max / n; squares of spreads
// overflow beyond 2^500 and lose digits below 2^-480.
int row_exponent(double top, std::size_t n, bool squares) {
    if (top == 0.0 || n == 0) return 0;
    const bool large =
        squares ? top > 0x1p500
                : top > std::numeric_limits<double>::max() / (4.0 * static_cast<double>(n));
    const bool small = squares && top < 0x1p-480;
    if (!large && !small) return 0;
    int e = 0;
    std::frexp(top, &e);
    return e;
}

double scaled(double v, int e) { return e == 0 ? v : std::ldexp(v, -e); }

// Mean by a compensated sum, refined by the mean residual and kept within
// [min, max]: equal values give exactly their value, so their deviations are
// exactly 0 rather than rounding noise.
RowMoments moments(const double* row, std::size_t cols, bool want_ssd) {
    RowMoments m;
    const auto [top, finite] = finite_extent(row, cols);
    const int e = row_exponent(top, finite, want_ssd);
    m.exponent = e;
    detail::CompensatedSum s;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (std::size_t c = 0; c < cols; ++c) {
        if (!std::isfinite(row[c])) continue;
        const double v = scaled(row[c], e);
        s.add(v);
        ++m.count;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (m.count == 0) return m;
    const double n = static_cast<double>(m.count);
    double mean = s.value() / n;
    if (lo == hi) {
        m.mean = lo;
        m.ssd = 0.0;
        return m;
    }
    detail::CompensatedSum dev;
    for (std::size_t c = 0; c < cols; ++c) {
        if (std::isfinite(row[c])) dev.add(scaled(row[c], e) - mean);
    }
    mean = std::clamp(mean + dev.value() / n, lo, hi);
    m.mean = mean;
    if (!want_ssd) return m;
    // Two-pass sum of squares with the first-order correction term.
    detail::CompensatedSum sq;
    detail::CompensatedSum lin;
    for (std::size_t c = 0; c < cols; ++c) {
        if (!std::isfinite(row[c])) continue;
        const double d = scaled(row[c], e) - mean;
        sq.add(d * d);
        lin.add(d);
    }
    const double l = lin.value();
    m.ssd = std::max(0.0, sq.value() - l * l / n);
    return m;
}

}  // namespace

void scale(std::span<const double> x, Table t, double to, std::span<double> out) {
    detail::each_row(x, t, out, [&] {
        return [&](const double* in, double* o, std::size_t) {
            const auto [top, finite] = finite_extent(in, t.cols);
            const int e = row_exponent(top, finite, false);
            detail::CompensatedSum s;
            for (std::size_t c = 0; c < t.cols; ++c) {
                if (std::isfinite(in[c])) s.add(std::abs(scaled(in[c], e)));
            }
            const double total = s.value();
            for (std::size_t c = 0; c < t.cols; ++c) o[c] = scaled(in[c], e) / total * to;
        };
    });
}

void demean(std::span<const double> x, Table t, std::span<double> out) {
    detail::each_row(x, t, out, [&] {
        return [&](const double* in, double* o, std::size_t) {
            const RowMoments m = moments(in, t.cols, false);
            const double mean = std::ldexp(m.mean, m.exponent);
            for (std::size_t c = 0; c < t.cols; ++c) o[c] = in[c] - mean;
        };
    });
}

namespace {

// One row's z-scores (sample standard deviation).
void zscore_row(const double* in, double* o, std::size_t cols) {
    const RowMoments m = moments(in, cols, true);
    const double sd = m.count < 2 ? nan : std::sqrt(m.ssd / static_cast<double>(m.count - 1));
    for (std::size_t c = 0; c < cols; ++c) o[c] = (scaled(in[c], m.exponent) - m.mean) / sd;
}

#ifdef TAVRIK_AVX2_ROAD

// Column c of four rows `stride` apart.
TAVRIK_AVX2 inline __m256d column_of(const double* row, std::size_t stride, std::size_t c) {
    return _mm256_set_pd(row[3 * stride + c], row[2 * stride + c], row[stride + c], row[c]);
}

TAVRIK_AVX2 inline __m256d abs_of(__m256d v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }

// All ones on the lanes holding a finite value.
TAVRIK_AVX2 inline __m256d finite_of(__m256d v) {
    return _mm256_cmp_pd(abs_of(v), _mm256_set1_pd(std::numeric_limits<double>::infinity()),
                         _CMP_LT_OQ);
}

// CompensatedSum::add of v on the lanes of `on`.
TAVRIK_AVX2 inline void add_lanes(__m256d& sum, __m256d& comp, __m256d v, __m256d on) {
    const __m256d s = _mm256_add_pd(sum, v);
    const __m256d sum_larger = _mm256_cmp_pd(abs_of(sum), abs_of(v), _CMP_GE_OQ);
    const __m256d larger = _mm256_blendv_pd(v, sum, sum_larger);
    const __m256d smaller = _mm256_blendv_pd(sum, v, sum_larger);
    const __m256d c = _mm256_add_pd(comp, _mm256_add_pd(_mm256_sub_pd(larger, s), smaller));
    sum = _mm256_blendv_pd(sum, s, on);
    comp = _mm256_blendv_pd(comp, c, on);
}

// zscore_row of four adjacent rows of a row-major table, the rows in the lanes of vectors:
// moments() and the quotients with the same operations in the same order.  False, with
// nothing written, when a row is measured in a power of two other than 1 (values near
// the limits of float64): those take zscore_row.
TAVRIK_AVX2 bool zscore_four_rows(const double* in, double* o, std::size_t cols) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    __m256d top = zero, count = zero;
    for (std::size_t c = 0; c < cols; ++c) {
        const __m256d v = column_of(in, cols, c);
        const __m256d finite = finite_of(v);
        top = _mm256_blendv_pd(top, _mm256_max_pd(abs_of(v), top), finite);
        count = _mm256_add_pd(count, _mm256_and_pd(finite, _mm256_set1_pd(1.0)));
    }
    // row_exponent(top, n, true) != 0
    const __m256d scaled_row =
        _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(top, zero, _CMP_NEQ_OQ),
                                    _mm256_cmp_pd(count, zero, _CMP_NEQ_OQ)),
                      _mm256_or_pd(_mm256_cmp_pd(top, _mm256_set1_pd(0x1p500), _CMP_GT_OQ),
                                   _mm256_cmp_pd(top, _mm256_set1_pd(0x1p-480), _CMP_LT_OQ)));
    if (_mm256_movemask_pd(scaled_row) != 0) return false;
    __m256d sum = zero, comp = zero, lo = inf,
            hi = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
    for (std::size_t c = 0; c < cols; ++c) {
        const __m256d v = column_of(in, cols, c);
        const __m256d finite = finite_of(v);
        add_lanes(sum, comp, v, finite);
        lo = _mm256_blendv_pd(lo, _mm256_min_pd(v, lo), finite);
        hi = _mm256_blendv_pd(hi, _mm256_max_pd(v, hi), finite);
    }
    __m256d mean = _mm256_div_pd(_mm256_add_pd(sum, comp), count);
    __m256d dev = zero, dev_comp = zero;
    for (std::size_t c = 0; c < cols; ++c) {
        const __m256d v = column_of(in, cols, c);
        add_lanes(dev, dev_comp, _mm256_sub_pd(v, mean), finite_of(v));
    }
    // std::clamp(mean + dev / n, lo, hi): min(max(value, lo), hi)
    mean = _mm256_add_pd(mean, _mm256_div_pd(_mm256_add_pd(dev, dev_comp), count));
    mean = _mm256_blendv_pd(mean, lo, _mm256_cmp_pd(mean, lo, _CMP_LT_OQ));
    mean = _mm256_blendv_pd(mean, hi, _mm256_cmp_pd(hi, mean, _CMP_LT_OQ));
    __m256d sq = zero, sq_comp = zero, lin = zero, lin_comp = zero;
    for (std::size_t c = 0; c < cols; ++c) {
        const __m256d v = column_of(in, cols, c);
        const __m256d finite = finite_of(v);
        const __m256d d = _mm256_sub_pd(v, mean);
        add_lanes(sq, sq_comp, _mm256_mul_pd(d, d), finite);
        add_lanes(lin, lin_comp, d, finite);
    }
    const __m256d l = _mm256_add_pd(lin, lin_comp);
    __m256d ssd =
        _mm256_sub_pd(_mm256_add_pd(sq, sq_comp), _mm256_div_pd(_mm256_mul_pd(l, l), count));
    ssd = _mm256_blendv_pd(zero, ssd, _mm256_cmp_pd(zero, ssd, _CMP_LT_OQ));  // std::max(0.0, ssd)
    // rows of equal values: their value and no spread; rows without a finite value: NaN
    const __m256d equal = _mm256_cmp_pd(lo, hi, _CMP_EQ_OQ);
    mean = _mm256_blendv_pd(mean, lo, equal);
    ssd = _mm256_blendv_pd(ssd, zero, equal);
    const __m256d none = _mm256_cmp_pd(count, zero, _CMP_EQ_OQ);
    const __m256d missing = _mm256_set1_pd(nan);
    mean = _mm256_blendv_pd(mean, missing, none);
    const __m256d one = _mm256_set1_pd(1.0);
    __m256d sd = _mm256_sqrt_pd(_mm256_div_pd(ssd, _mm256_sub_pd(count, one)));
    sd = _mm256_blendv_pd(sd, missing, _mm256_cmp_pd(count, _mm256_set1_pd(2.0), _CMP_LT_OQ));
    for (std::size_t c = 0; c < cols; ++c) {
        const __m256d z = _mm256_div_pd(_mm256_sub_pd(column_of(in, cols, c), mean), sd);
        double v[4];
        _mm256_storeu_pd(v, z);
        for (std::size_t r = 0; r < 4; ++r) o[r * cols + c] = v[r];
    }
    return true;
}

#endif

}  // namespace

void zscore(std::span<const double> x, Table t, std::span<double> out) {
#ifdef TAVRIK_AVX2_ROAD
    if (t.layout == Layout::row_major && avx2_available()) {
        // four rows at a time, claimed a few groups at a time
        const std::size_t per_chunk =
            4 * std::max<std::size_t>(detail::rows_per_chunk(t.cols) / 16, 1);
        detail::parallel_rows_each_thread(t.rows, t.cols, per_chunk, [&] {
            return [&](std::size_t r0, std::size_t r1) {
                std::size_t r = r0;
                for (; r + 4 <= r1; r += 4) {
                    const double* in = x.data() + r * t.cols;
                    double* o = out.data() + r * t.cols;
                    if (zscore_four_rows(in, o, t.cols)) continue;
                    for (std::size_t k = 0; k < 4; ++k)
                        zscore_row(in + k * t.cols, o + k * t.cols, t.cols);
                }
                for (; r < r1; ++r)
                    zscore_row(x.data() + r * t.cols, out.data() + r * t.cols, t.cols);
            };
        });
        return;
    }
#endif
    detail::each_row(x, t, out, [&] {
        return [&](const double* in, double* o, std::size_t) { zscore_row(in, o, t.cols); };
    });
}

}  // namespace tavrik::core::cs
