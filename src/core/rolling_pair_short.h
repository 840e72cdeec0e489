// Rolling correlation and covariance over short windows by a direct two-pass,
// vectorised over neighbouring windows.
#pragma once

#include <cstddef>
#include <span>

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

}  // namespace tavrik::core::short_window
