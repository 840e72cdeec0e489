/*
 * Makes two passes over the values, one for the mean and one for the squared deviations, both
 * through compensated sums, then rescales each entry by the results.
 */
#include "core/sample_moments.h"

#include "core/compensated_sum.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace tavrik::core::sample_moments {

void mean_std(std::span<const double> values, double& mean, double& std) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    CompensatedSum sum;
    std::size_t n = 0;
    for (double v : values) {
        if (!std::isnan(v)) {
            sum.add(v);
            ++n;
        }
    }
    mean = n == 0 ? nan : sum.value() / static_cast<double>(n);
    // Leaves before n - 1 becomes a divisor: it is 0 for one entry and, being unsigned, wraps for
    // none.
    if (n < 2) {
        std = nan;
        return;
    }
    CompensatedSum squares;
    for (double v : values) {
        if (!std::isnan(v)) {
            const double d = v - mean;
            squares.add(d * d);
        }
    }
    std = std::sqrt(squares.value() / static_cast<double>(n - 1));
}

void standard_scores(std::span<const double> values, std::span<double> out) {
    double mean = 0.0;
    double std = 0.0;
    // Both moments are final before out is written, so out may be the same memory as values.
    mean_std(values, mean, std);
    if (std == 0.0) {  // exact test, as documented: rounding noise above 0 is divided by
        for (std::size_t i = 0; i < values.size(); ++i) {
            out[i] = 0.0;
        }
        return;
    }
    // For {1, 2, 3} the mean is 2 and std is sqrt(2 / 2) = 1, giving -1, 0, 1.
    for (std::size_t i = 0; i < values.size(); ++i) {
        out[i] = (values[i] - mean) / std;
    }
}

}  // namespace tavrik::core::sample_moments
