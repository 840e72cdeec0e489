// scale, demean and zscore: each row combined with a statistic of its finite values.
#include "core/transverse.h"
#include "core/transverse_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrik::core::cs {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Count, mean and spread of a row's finite values.
struct RowMoments {
    std::size_t count = 0;
    double mean = nan;
    double ssd = nan;  // sum of squared deviations from the mean
};

// Mean by a compensated sum, refined by the mean residual and kept within
// [min, max]: equal values give exactly their value, so their deviations are
// exactly 0 rather than rounding noise.
RowMoments moments(const double* row, std::size_t cols, bool want_ssd) {
    RowMoments m;
    detail::CompensatedSum s;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (std::size_t c = 0; c < cols; ++c) {
        const double v = row[c];
        if (!std::isfinite(v)) continue;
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
        if (std::isfinite(row[c])) dev.add(row[c] - mean);
    }
    mean = std::clamp(mean + dev.value() / n, lo, hi);
    m.mean = mean;
    if (!want_ssd) return m;
    // Two-pass sum of squares with the first-order correction term.
    detail::CompensatedSum sq;
    detail::CompensatedSum lin;
    for (std::size_t c = 0; c < cols; ++c) {
        const double v = row[c];
        if (!std::isfinite(v)) continue;
        const double d = v - mean;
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
            detail::CompensatedSum s;
            for (std::size_t c = 0; c < t.cols; ++c) {
                if (std::isfinite(in[c])) s.add(std::abs(in[c]));
            }
            const double total = s.value();
            for (std::size_t c = 0; c < t.cols; ++c) o[c] = in[c] / total * to;
        };
    });
}

void demean(std::span<const double> x, Table t, std::span<double> out) {
    detail::each_row(x, t, out, [&] {
        return [&](const double* in, double* o, std::size_t) {
            const double mean = moments(in, t.cols, false).mean;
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
            for (std::size_t c = 0; c < t.cols; ++c) o[c] = (in[c] - m.mean) / sd;
        };
    });
}

}  // namespace tavrik::core::cs
