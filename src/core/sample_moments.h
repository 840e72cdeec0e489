// Moments of one sample with missing values, and the standard scores built on them.
#pragma once

#include <span>

namespace tavrik::core::sample_moments {

// Mean and sample standard deviation (divisor n - 1) of the non-NaN entries, the way
// pandas computes them: the mean first, then the squared deviations from it.  The mean is
// NaN for no entries, the deviation NaN for fewer than two.
void mean_std(std::span<const double> values, double& mean, double& std);

// (value - mean) / std for every entry (NaN stays NaN) when std != 0 (a NaN std counts as
// not 0, giving all NaN); all zeros, NaN entries included, when std is exactly 0.
void standard_scores(std::span<const double> values, std::span<double> out);

}  // namespace tavrik::core::sample_moments
