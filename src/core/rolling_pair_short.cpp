#include "core/rolling_pair_short.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tavrik::core::short_window {

namespace {

constexpr std::size_t kBlock = 64;  // windows computed side by side

// Centred sums of squares and products of every window, kBlock windows at a
// time: emit(i, sxx, syy, sxy) for i = 0 .. n - window.  Each window is first
// centred on its own first values (a constant window is exactly zero from
// there on), then on its means.  The lanes run the same operations in the same
// order on every target (no contraction), so each clone gives the same values.
template <bool kSquares, class Emit>
__attribute__((always_inline)) inline void for_each_window(std::size_t window, const double* a,
                                                           const double* b, std::size_t windows,
                                                           Emit&& emit) {
    const double w = static_cast<double>(window);
    double sx[kBlock], sy[kBlock], mx[kBlock], my[kBlock];
    double sxx[kBlock], syy[kBlock], sxy[kBlock];
    for (std::size_t start = 0; start < windows; start += kBlock) {
        const std::size_t m = std::min(kBlock, windows - start);
        const double* pa = a + start;
        const double* pb = b + start;
        for (std::size_t j = 0; j < m; ++j) {
            sx[j] = 0.0;
            sy[j] = 0.0;
        }
        for (std::size_t k = 1; k < window; ++k) {
            for (std::size_t j = 0; j < m; ++j) {
                sx[j] += pa[j + k] - pa[j];
                sy[j] += pb[j + k] - pb[j];
            }
        }
        for (std::size_t j = 0; j < m; ++j) {
            mx[j] = sx[j] / w;
            my[j] = sy[j] / w;
            sxx[j] = 0.0;
            syy[j] = 0.0;
            sxy[j] = 0.0;
        }
        for (std::size_t k = 0; k < window; ++k) {
            for (std::size_t j = 0; j < m; ++j) {
                const double dx = (pa[j + k] - pa[j]) - mx[j];
                const double dy = (pb[j + k] - pb[j]) - my[j];
                if constexpr (kSquares) {
                    sxx[j] += dx * dx;
                    syy[j] += dy * dy;
                }
                sxy[j] += dx * dy;
            }
        }
        for (std::size_t j = 0; j < m; ++j) {
            emit(start + j, sxx[j], syy[j], sxy[j]);
        }
    }
}

}  // namespace

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define TAVRIK_SHORT_WINDOW_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TAVRIK_SHORT_WINDOW_CLONES
#endif

TAVRIK_SHORT_WINDOW_CLONES
void correlation(std::size_t window, std::span<const double> a, std::span<const double> b,
                 std::span<double> out) {
    const std::size_t n = a.size();
    if (window == 0 || n < window) {
        return;
    }
    // Non-finite values in each window, from prefix counts over both series.
    std::vector<std::uint32_t> bad(n + 1);
    bad[0] = 0;
    for (std::size_t k = 0; k < n; ++k) {
        bad[k + 1] = bad[k] + ((std::isfinite(a[k]) && std::isfinite(b[k])) ? 0u : 1u);
    }
    for_each_window<true>(window, a.data(), b.data(), n - window + 1,
                          [&](std::size_t i, double sxx, double syy, double sxy) {
                              if (bad[i + window] != bad[i]) {
                                  out[i] = std::numeric_limits<double>::quiet_NaN();
                                  return;
                              }
                              // sqrt(v * v) == v, so a series against itself gives exactly +-1;
                              // split the root only where the product over/underflows.
                              const double vv = sxx * syy;
                              const double den =
                                  (vv > 0 && std::isfinite(vv)) || sxx == 0 || syy == 0
                                      ? std::sqrt(vv)
                                      : std::sqrt(sxx) * std::sqrt(syy);
                              const double r = sxy / den;
                              out[i] = r > 1.0 ? 1.0 : r < -1.0 ? -1.0 : r;
                          });
}

TAVRIK_SHORT_WINDOW_CLONES
bool covariance(std::size_t window, std::span<const double> a, std::span<const double> b,
                std::span<double> out) {
    const std::size_t n = a.size();
    for (std::size_t k = 0; k < n; ++k) {
        if (!std::isfinite(a[k] * b[k]) || !std::isfinite(a[k]) || !std::isfinite(b[k])) {
            return false;
        }
    }
    if (window == 0 || n < window) {
        return true;
    }
    const double w = static_cast<double>(window);
    for_each_window<false>(window, a.data(), b.data(), n - window + 1,
                           [&](std::size_t i, double, double, double sxy) { out[i] = sxy / w; });
    return true;
}

}  // namespace tavrik::core::short_window
