// Winsorisation bounds: see winsorize.h.
#include "core/winsorize.h"

#include "core/compensated_sum.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace tavrik::core::winsor {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::vector<double> present(std::span<const double> x) {
    std::vector<double> v;
    v.reserve(x.size());
    for (double d : x) {
        if (!std::isnan(d)) v.push_back(d);
    }
    return v;
}

// Median of v (reordered in place); the mean of the two middle values for an even count.
double median_of(std::vector<double>& v) {
    const std::size_t n = v.size();
    if (n == 0) return nan;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(v.begin(), mid, v.end());
    const double upper = *mid;
    if (n % 2 == 1) return upper;
    const double lower = *std::max_element(v.begin(), mid);
    return (lower + upper) / 2.0;
}

// numpy's linear interpolation between neighbours a and b at weight t.
double lerp(double a, double b, double t) {
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

// numpy.percentile(sorted, pct) with the default linear method; sorted is not empty.
double percentile_of(const std::vector<double>& sorted, double pct) {
    const double q = pct / 100.0;
    const auto n = static_cast<std::ptrdiff_t>(sorted.size());
    const double virt = static_cast<double>(n - 1) * q;
    std::ptrdiff_t prev = static_cast<std::ptrdiff_t>(std::floor(virt));
    std::ptrdiff_t next = prev + 1;
    if (virt >= static_cast<double>(n - 1)) {
        prev = next = n - 1;
        // numpy measures the weight from the index it substituted (-1, i.e. n - 1 from the end)
        return lerp(sorted[prev], sorted[next], virt + 1.0);
    }
    if (virt < 0.0) prev = next = 0;
    return lerp(sorted[static_cast<std::size_t>(prev)], sorted[static_cast<std::size_t>(next)],
                virt - static_cast<double>(prev));
}

}  // namespace

Bounds std_bounds(std::span<const double> x, double n) {
    CompensatedSum sum;
    std::size_t count = 0;
    bool infinite = false;
    for (double d : x) {
        if (std::isnan(d)) continue;
        ++count;
        if (std::isinf(d)) infinite = true;
        sum.add(d);
    }
    if (count == 0) return {nan, nan};
    double mean;
    double sd = nan;
    if (infinite) {
        // plain IEEE: +inf alone gives inf, both signs give NaN
        double s = 0.0;
        for (double d : x) {
            if (!std::isnan(d)) s += d;
        }
        mean = s / static_cast<double>(count);
    } else {
        mean = sum.value() / static_cast<double>(count);
        if (count > 1) {
            CompensatedSum sq;
            for (double d : x) {
                if (!std::isnan(d)) sq.add((d - mean) * (d - mean));
            }
            sd = std::sqrt(sq.value() / static_cast<double>(count - 1));
        }
    }
    return {mean - sd * n, mean + sd * n};
}

Bounds percentile_bounds(std::span<const double> x, double left_pct, double right_pct) {
    std::vector<double> v = present(x);
    if (v.empty()) return {nan, nan};
    std::sort(v.begin(), v.end());
    return {percentile_of(v, left_pct), percentile_of(v, right_pct)};
}

Bounds mad_bounds(std::span<const double> x, double n) {
    std::vector<double> v = present(x);
    const double median = median_of(v);
    for (double& d : v) d = std::abs(d - median);
    const double mad = median_of(v);
    return {median - mad * n, median + mad * n};
}

void clip(std::span<const double> x, Bounds b, std::span<double> out) {
    // Like pandas' clip: reversed bounds are swapped (a NaN bound clips nothing and
    // takes no part in the swap).
    if (b.lower > b.upper) std::swap(b.lower, b.upper);
    for (std::size_t i = 0; i < x.size(); ++i) {
        double d = x[i];
        if (d < b.lower) d = b.lower;  // comparisons with a NaN bound are false
        if (d > b.upper) d = b.upper;
        out[i] = d;
    }
}

}  // namespace tavrik::core::winsor
