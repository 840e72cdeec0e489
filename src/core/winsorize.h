// Winsorisation bounds of one cross-section, and clipping to them.
//
// Every statistic leaves out NaN (missing values) and keeps +-inf, the way pandas'
// Series.mean/std/median do: an infinity makes the mean infinite and the standard
// deviation NaN.  A NaN bound clips nothing on its side.
#pragma once

#include <span>

namespace tavrik::core::winsor {

struct Bounds {
    double lower;
    double upper;
};

// mean -+ n sample standard deviations (ddof 1; NaN for fewer than two values).
Bounds std_bounds(std::span<const double> x, double n);

// numpy.percentile (linear method) of the non-NaN values at the percents
// left_pct and right_pct (0 to 100); NaN bounds when there are no values.
Bounds percentile_bounds(std::span<const double> x, double left_pct, double right_pct);

// median -+ n median absolute deviations (unscaled).
Bounds mad_bounds(std::span<const double> x, double n);

// out = x clipped to b; NaN stays NaN, a NaN bound clips nothing, reversed bounds
// are swapped (as pandas' Series.clip does).
void clip(std::span<const double> x, Bounds b, std::span<double> out);

}  // namespace tavrik::core::winsor
