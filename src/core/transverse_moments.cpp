// scale, demean and zscore: each row combined with a statistic of its finite values.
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

void zscore(std::span<const double> x, Table t, std::span<double> out) {
    detail::each_row(x, t, out, [&] {
        return [&](const double* in, double* o, std::size_t) {
            const RowMoments m = moments(in, t.cols, true);
            const double sd =
                m.count < 2 ? nan : std::sqrt(m.ssd / static_cast<double>(m.count - 1));
            for (std::size_t c = 0; c < t.cols; ++c)
                o[c] = (scaled(in[c], m.exponent) - m.mean) / sd;
        };
    });
}

}  // namespace tavrik::core::cs
