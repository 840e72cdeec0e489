// Kernels of the functions module: reference, crossing and NaN filling over one
// instrument's series (valid days only, oldest first).
//
// All functions are pure and thread-safe: spans in, caller-provided spans out,
// no allocation beyond locals, no global state.  Sizes are preconditions; a
// mismatch throws std::invalid_argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrik::core {

// The value n valid days back: the series without its last n values, as a view
// (element i of the result is element i of the input).  Empty when n >= size.
std::span<const double> ref(std::span<const double> s, std::size_t n);

// Position of the first NaN, or s.size() when there is none.
std::size_t first_nan(std::span<const double> s);

// Crossing from below: out[i] = s1[i] <= s2[i] && s1[i + 1] > s2[i + 1].  Any
// comparison with NaN is false.  out.size() must be max(n - 1, 0) for inputs of
// length n; a plain number stands for a constant series.
std::size_t cross_size(std::size_t n);
void cross(std::span<const double> s1, std::span<const double> s2, std::span<bool> out);
void cross(std::span<const double> s1, double s2, std::span<bool> out);
void cross(double s1, std::span<const double> s2, std::span<bool> out);

// Every NaN of s replaced by v (infinities kept).  out.size() == s.size().
void fillna_value(std::span<const double> s, double v, std::span<double> out);

// Window-mean filling with window n >= 1: out is a copy of s in which every NaN
// at position j >= n - 1 becomes the mean of the non-NaN values of
// s[j - n + 1 .. j] (taken from s, never from filled values); NaN when the
// window has none, or holds both +inf and -inf.  Positions before n - 1 stay.
// Returns how many filled windows held no value (callers may warn about them).
// Callers skip the copy when first_nan(s.subspan(n - 1)) finds nothing.
std::size_t fillna_mean(std::span<const double> s, std::size_t n, std::span<double> out);

// Forward filling with limit n: out is a copy of s in which each NaN at most
// n positions after the latest earlier non-NaN value takes that value; longer
// runs are filled in their first n positions, leading NaNs stay.  n <= 0 fills
// nothing.  Callers skip the copy when first_nan(s) finds nothing.
void fillna_forward(std::span<const double> s, std::int64_t n, std::span<double> out);

}  // namespace tavrik::core
