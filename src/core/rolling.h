// Rolling-window kernels: one value per trailing window of a series.
//
// Every kernel reads a series oldest first and writes one result per trailing
// window into `out`, whose size must be rolling_length(n, window): result i
// belongs to the window x[i .. i + window - 1], i.e. to the day of its newest
// value.  A series one value shorter than the window gives no result.  Callers
// check window >= 1 and n + 1 >= window; the kernels assume it.
//
// The kernels are pure and thread-safe: no global state, no allocation visible
// to the caller, inputs never written.  They cost O(n) (running counts, monotonic
// queues, block-merged moment states) or O(n log n) (rank structures) per series.
//
// What a window holding NaN or an infinity gives follows the plain window
// formula of each statistic, evaluated in IEEE arithmetic (see each kernel).
// Finite windows use stable centred algorithms instead of raw moments, so:
//   - a window of equal values has exactly zero spread (z-score, skewness,
//     kurtosis, correlation and slope are 0/0 = NaN; covariance and mean
//     absolute deviation are 0);
//   - large offsets (values near 1e9 with a small spread) do not cancel;
//   - correlations lie within [-1, 1].
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrik::core::ts {

// Number of trailing windows of length `window` in a series of n values.
constexpr std::size_t rolling_length(std::size_t n, std::size_t window) noexcept {
    return n + 1 - window;
}

// Element types with exact variants.  bool inputs are read as 0/1 integers.
//   T in {double, std::int64_t, std::uint64_t}

// Number of non-zero values per window (NaN and +-inf are non-zero).
// Out in {double, std::int64_t}; T also may be std::uint8_t (boolean bytes).
template <class T, class Out>
void count(std::span<const T> x, std::size_t window, std::span<Out> out);

// Per window: (number of older values v with v <= newest) / window, where NaN
// orders above every number and NaNs are equal among themselves.  This is the
// position of the newest value in a stable ascending sort of its window.
template <class T>
void ts_rank(std::span<const T> x, std::size_t window, std::span<double> out);

// Product of each window.  Integers multiply modulo 2^64 (two's complement),
// exactly like a 64-bit integer product reduction.
template <class T>
void product(std::span<const T> x, std::size_t window, std::span<T> out);

// Column (0 = oldest) of the first maximum / minimum of each window; a window
// holding NaN gives the column of its oldest NaN.
template <class T>
void ts_argmax(std::span<const T> x, std::size_t window, std::span<double> out);
template <class T>
void ts_argmin(std::span<const T> x, std::size_t window, std::span<double> out);

// (newest - mean) / population standard deviation.  Non-finite window: NaN.
void zscore(std::span<const double> s, std::size_t window, std::span<double> out);

// Mean absolute deviation from the window mean.  Non-finite window: NaN.
void avedev(std::span<const double> s, std::size_t window, std::span<double> out);

// Skewness: adjusted Fisher-Pearson G1 for window > 2, population g1 otherwise.
// Non-finite window: NaN.
void skew(std::span<const double> s, std::size_t window, std::span<double> out);

// Excess kurtosis: bias-corrected G2 for window > 3, population g2 otherwise.
// Non-finite window: NaN.
void kurt(std::span<const double> s, std::size_t window, std::span<double> out);

// Population covariance of a and b (divisor window).  Windows where a, b or
// a*b is non-finite give mean(ab) - mean(a) * mean(b) in IEEE arithmetic.
void covariance(std::size_t window, std::span<const double> a, std::span<const double> b,
                std::span<double> out);

// Pearson correlation, within [-1, 1].  Non-finite window: NaN.
void correlation(std::size_t window, std::span<const double> a, std::span<const double> b,
                 std::span<double> out);

// Least-squares slope of y on x (with intercept).  Windows where x, y, x*y or
// x*x is non-finite give the raw-sum slope formula in IEEE arithmetic.
void regression(std::size_t window, std::span<const double> x, std::span<const double> y,
                std::span<double> out);

#define TAVRIK_ROLLING_EXTERN(T)                                                               \
    extern template void count<T, double>(std::span<const T>, std::size_t, std::span<double>); \
    extern template void count<T, std::int64_t>(std::span<const T>, std::size_t,               \
                                                std::span<std::int64_t>);                      \
    extern template void ts_rank<T>(std::span<const T>, std::size_t, std::span<double>);       \
    extern template void product<T>(std::span<const T>, std::size_t, std::span<T>);            \
    extern template void ts_argmax<T>(std::span<const T>, std::size_t, std::span<double>);     \
    extern template void ts_argmin<T>(std::span<const T>, std::size_t, std::span<double>);
TAVRIK_ROLLING_EXTERN(double)
TAVRIK_ROLLING_EXTERN(std::int64_t)
TAVRIK_ROLLING_EXTERN(std::uint64_t)
#undef TAVRIK_ROLLING_EXTERN
extern template void count<std::uint8_t, double>(std::span<const std::uint8_t>, std::size_t,
                                                 std::span<double>);
extern template void count<std::uint8_t, std::int64_t>(std::span<const std::uint8_t>, std::size_t,
                                                       std::span<std::int64_t>);

}  // namespace tavrik::core::ts
