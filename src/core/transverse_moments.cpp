// scale, demean and zscore: each row combined with a statistic of its finite values.
#include "core/avx2.h"
#include "core/transverse.h"
#include "core/transverse_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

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

// Four adjacent rows of a table per vector, `G` vectors side by side (rows r .. r + 4G):
// `in` and `o` point at row r's first item and `stride` is the distance between columns
// (the number of rows) of a column-major table, between rows (the number of columns) of a
// row-major one.  A column-major table holds a vector's four values next to each other.
template <bool ColumnMajor>
TAVRIK_AVX2 inline __m256d lanes_of(const double* in, std::size_t stride, std::size_t g,
                                    std::size_t c) {
    if constexpr (ColumnMajor) {
        return _mm256_loadu_pd(in + c * stride + 4 * g);
    } else {
        return column_of(in + 4 * g * stride, stride, c);
    }
}

// Column-major: the items of columns c + kAhead of the rows, fetched ahead into the cache
// (`write`: to be written), for the first read and the write of each: in a column-major
// table those items lie pages apart, where the processor's own prefetch does not go.
constexpr std::size_t kAhead = 16;

template <bool ColumnMajor, std::size_t G>
inline void fetch_ahead(const double* p, std::size_t stride, std::size_t c, std::size_t cols,
                        bool write) {
    if constexpr (ColumnMajor) {
        if (c + kAhead >= cols) return;
        const double* first = p + (c + kAhead) * stride;
        if (write) {
            __builtin_prefetch(first, 1);
            __builtin_prefetch(first + 4 * G - 1, 1);
        } else {
            __builtin_prefetch(first, 0);
            __builtin_prefetch(first + 4 * G - 1, 0);
        }
    }
}

template <bool ColumnMajor>
TAVRIK_AVX2 inline void store_lanes(double* o, std::size_t stride, std::size_t g, std::size_t c,
                                    __m256d v) {
    if constexpr (ColumnMajor) {
        _mm256_storeu_pd(o + c * stride + 4 * g, v);
    } else {
        double lane[4];
        _mm256_storeu_pd(lane, v);
        for (std::size_t r = 0; r < 4; ++r) o[(4 * g + r) * stride + c] = lane[r];
    }
}

// zscore_row of 4G adjacent rows, the rows in the lanes of vectors: moments() and the
// quotients with the same operations in the same order for each row (the first pass also
// adds up the sums that moments() takes once it knows the row's power of two is 1).  False,
// with nothing written, when a row is measured in a power of two other than 1 (values near
// the limits of float64): those take zscore_row.
template <bool ColumnMajor, std::size_t G>
TAVRIK_AVX2 bool zscore_lanes(const double* in, double* o, std::size_t cols, std::size_t stride) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    __m256d top[G], count[G], sum[G], comp[G], lo[G], hi[G];
    for (std::size_t g = 0; g < G; ++g) {
        top[g] = count[g] = sum[g] = comp[g] = zero;
        lo[g] = inf;
        hi[g] = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
    }
    for (std::size_t c = 0; c < cols; ++c) {
        fetch_ahead<ColumnMajor, G>(in, stride, c, cols, false);
        for (std::size_t g = 0; g < G; ++g) {
            const __m256d v = lanes_of<ColumnMajor>(in, stride, g, c);
            const __m256d finite = finite_of(v);
            top[g] = _mm256_blendv_pd(top[g], _mm256_max_pd(abs_of(v), top[g]), finite);
            count[g] = _mm256_add_pd(count[g], _mm256_and_pd(finite, _mm256_set1_pd(1.0)));
            add_lanes(sum[g], comp[g], v, finite);
            lo[g] = _mm256_blendv_pd(lo[g], _mm256_min_pd(v, lo[g]), finite);
            hi[g] = _mm256_blendv_pd(hi[g], _mm256_max_pd(v, hi[g]), finite);
        }
    }
    __m256d mean[G], dev[G], dev_comp[G];
    for (std::size_t g = 0; g < G; ++g) {
        // row_exponent(top, n, true) != 0
        const __m256d scaled_row = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(top[g], zero, _CMP_NEQ_OQ),
                          _mm256_cmp_pd(count[g], zero, _CMP_NEQ_OQ)),
            _mm256_or_pd(_mm256_cmp_pd(top[g], _mm256_set1_pd(0x1p500), _CMP_GT_OQ),
                         _mm256_cmp_pd(top[g], _mm256_set1_pd(0x1p-480), _CMP_LT_OQ)));
        if (_mm256_movemask_pd(scaled_row) != 0) return false;
        mean[g] = _mm256_div_pd(_mm256_add_pd(sum[g], comp[g]), count[g]);
        dev[g] = dev_comp[g] = zero;
    }
    for (std::size_t c = 0; c < cols; ++c) {
        for (std::size_t g = 0; g < G; ++g) {
            const __m256d v = lanes_of<ColumnMajor>(in, stride, g, c);
            add_lanes(dev[g], dev_comp[g], _mm256_sub_pd(v, mean[g]), finite_of(v));
        }
    }
    __m256d sq[G], sq_comp[G], lin[G], lin_comp[G];
    for (std::size_t g = 0; g < G; ++g) {
        // std::clamp(mean + dev / n, lo, hi): min(max(value, lo), hi)
        mean[g] =
            _mm256_add_pd(mean[g], _mm256_div_pd(_mm256_add_pd(dev[g], dev_comp[g]), count[g]));
        mean[g] = _mm256_blendv_pd(mean[g], lo[g], _mm256_cmp_pd(mean[g], lo[g], _CMP_LT_OQ));
        mean[g] = _mm256_blendv_pd(mean[g], hi[g], _mm256_cmp_pd(hi[g], mean[g], _CMP_LT_OQ));
        sq[g] = sq_comp[g] = lin[g] = lin_comp[g] = zero;
    }
    for (std::size_t c = 0; c < cols; ++c) {
        for (std::size_t g = 0; g < G; ++g) {
            const __m256d v = lanes_of<ColumnMajor>(in, stride, g, c);
            const __m256d finite = finite_of(v);
            const __m256d d = _mm256_sub_pd(v, mean[g]);
            add_lanes(sq[g], sq_comp[g], _mm256_mul_pd(d, d), finite);
            add_lanes(lin[g], lin_comp[g], d, finite);
        }
    }
    __m256d sd[G];
    for (std::size_t g = 0; g < G; ++g) {
        const __m256d l = _mm256_add_pd(lin[g], lin_comp[g]);
        __m256d ssd = _mm256_sub_pd(_mm256_add_pd(sq[g], sq_comp[g]),
                                    _mm256_div_pd(_mm256_mul_pd(l, l), count[g]));
        ssd = _mm256_blendv_pd(zero, ssd, _mm256_cmp_pd(zero, ssd, _CMP_LT_OQ));  // max(0, ssd)
        // rows of equal values: their value and no spread; rows without a finite value: NaN
        const __m256d equal = _mm256_cmp_pd(lo[g], hi[g], _CMP_EQ_OQ);
        mean[g] = _mm256_blendv_pd(mean[g], lo[g], equal);
        ssd = _mm256_blendv_pd(ssd, zero, equal);
        const __m256d none = _mm256_cmp_pd(count[g], zero, _CMP_EQ_OQ);
        const __m256d missing = _mm256_set1_pd(nan);
        mean[g] = _mm256_blendv_pd(mean[g], missing, none);
        sd[g] = _mm256_sqrt_pd(_mm256_div_pd(ssd, _mm256_sub_pd(count[g], _mm256_set1_pd(1.0))));
        sd[g] = _mm256_blendv_pd(sd[g], missing,
                                 _mm256_cmp_pd(count[g], _mm256_set1_pd(2.0), _CMP_LT_OQ));
    }
    for (std::size_t c = 0; c < cols; ++c) {
        fetch_ahead<ColumnMajor, G>(o, stride, c, cols, true);
        for (std::size_t g = 0; g < G; ++g) {
            const __m256d v = lanes_of<ColumnMajor>(in, stride, g, c);
            store_lanes<ColumnMajor>(o, stride, g, c,
                                     _mm256_div_pd(_mm256_sub_pd(v, mean[g]), sd[g]));
        }
    }
    return true;
}

#endif

}  // namespace

void zscore(std::span<const double> x, Table t, std::span<double> out) {
#ifdef TAVRIK_AVX2_ROAD
    if (avx2_available()) {
        // eight rows at a time (four of them per vector), claimed a few groups at a time
        const bool by_columns = t.layout == Layout::col_major;
        const std::size_t stride = by_columns ? t.rows : t.cols;
        const auto lanes = [&](std::size_t r, std::size_t n) {
            const std::size_t at = by_columns ? r : r * t.cols;
            const double* in = x.data() + at;
            double* o = out.data() + at;
            if (n == 8) {
                return by_columns ? zscore_lanes<true, 2>(in, o, t.cols, stride)
                                  : zscore_lanes<false, 2>(in, o, t.cols, stride);
            }
            return by_columns ? zscore_lanes<true, 1>(in, o, t.cols, stride)
                              : zscore_lanes<false, 1>(in, o, t.cols, stride);
        };
        const std::size_t per_chunk =
            8 * std::max<std::size_t>(detail::rows_per_chunk(t.cols) / 16, 1);
        detail::parallel_rows_each_thread(t.rows, t.cols, per_chunk, [&] {
            // rows the lanes leave (the last few, and rows measured in another power of
            // two), one by one on row-major copies
            return [&, in = std::vector<double>(), res = std::vector<double>()](
                       std::size_t r0, std::size_t r1) mutable {
                const auto one_by_one = [&](std::size_t a, std::size_t b) {
                    if (a == b) return;
                    in.resize((b - a) * t.cols);
                    res.resize(in.size());
                    detail::gather_rows(x.data(), t, a, b - a, in.data());
                    for (std::size_t r = 0; r < b - a; ++r)
                        zscore_row(in.data() + r * t.cols, res.data() + r * t.cols, t.cols);
                    detail::scatter_rows(res.data(), t, a, b - a, out.data());
                };
                std::size_t r = r0;
                for (; r + 8 <= r1; r += 8) {
                    if (!lanes(r, 8)) one_by_one(r, r + 8);
                }
                if (r + 4 <= r1) {
                    if (!lanes(r, 4)) one_by_one(r, r + 4);
                    r += 4;
                }
                one_by_one(r, r1);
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
