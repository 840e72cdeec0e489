#include "core/rolling_pair_short.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/prefetch_ahead.h"
#include "core/rolling_detail.h"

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
        // only the block's m windows: after the vector road, the few left over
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

#ifdef TAVRIK_AVX2_ROAD

// x - first, the subtraction made on the multiply-add units: -(first * 1) + x rounds
// once to the same value as x - first (an exact zero is +0 either way, infinities give
// the same results).  `first` is a window's first value and x one of that window's
// values: where either is not finite, the window's result is not taken from these lanes
// (correlation writes NaN there, covariance takes another road), so which NaN this
// gives does not matter.
TAVRIK_AVX2_FMA inline __m256d minus_first(__m256d x, __m256d first, __m256d one) {
    return _mm256_fnmadd_pd(first, one, x);
}

// The means of the differences from the first values of P vectors of windows, the
// first at a[0] and b[0]: for_each_window's first pass, lane by lane.
template <std::size_t P>
TAVRIK_AVX2_FMA __attribute__((always_inline)) inline void means_lanes(std::size_t window,
                                                                       const double* a,
                                                                       const double* b, __m256d w,
                                                                       __m256d one, __m256d* mx,
                                                                       __m256d* my) {
    __m256d a0[P], b0[P], sx[P], sy[P];
    for (std::size_t u = 0; u < P; ++u) {
        a0[u] = _mm256_loadu_pd(a + 4 * u);
        b0[u] = _mm256_loadu_pd(b + 4 * u);
        sx[u] = _mm256_setzero_pd();
        sy[u] = _mm256_setzero_pd();
    }
    for (std::size_t k = 1; k < window; ++k) {
        for (std::size_t u = 0; u < P; ++u) {
            sx[u] = _mm256_add_pd(sx[u], minus_first(_mm256_loadu_pd(a + 4 * u + k), a0[u], one));
            sy[u] = _mm256_add_pd(sy[u], minus_first(_mm256_loadu_pd(b + 4 * u + k), b0[u], one));
        }
    }
    for (std::size_t u = 0; u < P; ++u) {
        mx[u] = _mm256_div_pd(sx[u], w);
        my[u] = _mm256_div_pd(sy[u], w);
    }
}

// for_each_window's second pass over P vectors of windows given their means: their
// centred sums of squares and products.  The differences from the first values are made
// again rather than kept from the first pass (storing them cost more); the first value's
// own is x - x, +0 for a finite x, as on the scalar road.
template <bool kCorrelation, std::size_t P>
TAVRIK_AVX2_FMA __attribute__((always_inline)) inline void sums_lanes(
    std::size_t window, const double* a, const double* b, __m256d one, const __m256d* mx,
    const __m256d* my, __m256d* sxx, __m256d* syy, __m256d* sxy) {
    __m256d a0[P], b0[P];
    const __m256d zero = _mm256_setzero_pd();
    for (std::size_t u = 0; u < P; ++u) {
        a0[u] = _mm256_loadu_pd(a + 4 * u);
        b0[u] = _mm256_loadu_pd(b + 4 * u);
        sxx[u] = zero;
        syy[u] = zero;
        sxy[u] = zero;
        if constexpr (!kCorrelation) {
            // the first value's own difference is +0 in the lanes that are taken (finite
            // values), so its term is (0 - mx) * (0 - my); correlation keeps it in the loop,
            // where it costs less than the registers it would hold here
            sxy[u] = _mm256_add_pd(
                zero, _mm256_mul_pd(_mm256_sub_pd(zero, mx[u]), _mm256_sub_pd(zero, my[u])));
        }
    }
    for (std::size_t k = kCorrelation ? 0 : 1; k < window; ++k) {
        for (std::size_t u = 0; u < P; ++u) {
            const __m256d dx =
                _mm256_sub_pd(minus_first(_mm256_loadu_pd(a + 4 * u + k), a0[u], one), mx[u]);
            const __m256d dy =
                _mm256_sub_pd(minus_first(_mm256_loadu_pd(b + 4 * u + k), b0[u], one), my[u]);
            if constexpr (kCorrelation) {
                sxx[u] = _mm256_add_pd(sxx[u], _mm256_mul_pd(dx, dx));
                syy[u] = _mm256_add_pd(syy[u], _mm256_mul_pd(dy, dy));
            }
            sxy[u] = _mm256_add_pd(sxy[u], _mm256_mul_pd(dx, dy));
        }
    }
}

// The results (correlation or covariance) of P vectors of windows from their sums.
template <bool kCorrelation, std::size_t P>
TAVRIK_AVX2_FMA __attribute__((always_inline)) inline void results_lanes(const __m256d* sxx,
                                                                         const __m256d* syy,
                                                                         const __m256d* sxy,
                                                                         __m256d w, double* out) {
    for (std::size_t u = 0; u < P; ++u) {
        if constexpr (kCorrelation) {
            _mm256_storeu_pd(out + 4 * u, correlation_lanes(sxx[u], syy[u], sxy[u]));
        } else {
            _mm256_storeu_pd(out + 4 * u, _mm256_div_pd(sxy[u], w));
        }
    }
}

// Adds p - p to `check` for the products p = a[i] * b[i] of the first `vectors` vectors;
// whether `check` is still 0 in every lane (every product so far finite).
TAVRIK_AVX2_FMA inline bool first_products_finite(const double* a, const double* b,
                                                  std::size_t vectors, __m256d& check) {
    for (std::size_t v = 0; v < vectors; ++v) {
        const __m256d p = _mm256_mul_pd(_mm256_loadu_pd(a + 4 * v), _mm256_loadu_pd(b + 4 * v));
        check = _mm256_add_pd(check, _mm256_sub_pd(p, p));
    }
    return _mm256_movemask_pd(_mm256_cmp_pd(check, _mm256_setzero_pd(), _CMP_EQ_OQ)) == 0xf;
}

// The results of for_each_window, four windows to a vector with each lane running the
// scalar road's operations in its order: 24 windows at a time (the first pass three
// vectors at a time, the second two, which is what the registers hold), then four at a
// time.  Windows holding a non-finite value are not told apart here; `suspect` is set
// where a product a[i] * b[i] of the windows' first values is not finite (a value that
// is not, or a product that overflows): x - x is 0 for every finite x, so one sum of
// p - p over the products tells (covariance, which then takes another road for the whole
// series, stops there).  Returns how many windows it wrote (a multiple of 4); the caller
// does the rest.
template <bool kCorrelation>
TAVRIK_AVX2_FMA std::size_t windows_avx2(std::size_t window, const double* a, const double* b,
                                         std::size_t windows, double* out, bool& suspect) {
    const __m256d w = _mm256_set1_pd(static_cast<double>(window));
    const __m256d one = _mm256_set1_pd(1.0);
    __m256d check = _mm256_setzero_pd();
    __m256d mx[6], my[6], sxx[6], syy[6], sxy[6];
    // A group's correlations (a square root and a division each, long in latency) are
    // made amid the next group's first pass, which does not wait for them.
    bool pending = false;
    // the memory queued to be read next is asked for at twice the pace of these windows:
    // all of it by half-way, so that it has arrived when they are done
    prefetch_ahead::Queue& ahead = prefetch_ahead::queue();
    std::size_t i = 0;
    for (; i + 24 <= windows; i += 24) {
        ahead.keep_pace(2 * (i + 24), windows);
        // covariance takes another road for the whole series then: no need to go on
        if (!first_products_finite(a + i, b + i, 6, check) && !kCorrelation) break;
        means_lanes<3>(window, a + i, b + i, w, one, mx, my);
        if (pending) results_lanes<kCorrelation, 6>(sxx, syy, sxy, w, out + i - 24);
        means_lanes<3>(window, a + i + 12, b + i + 12, w, one, mx + 3, my + 3);
        for (std::size_t v = 0; v < 6; v += 2) {
            __m256d xx[2], yy[2], xy[2];
            sums_lanes<kCorrelation, 2>(window, a + i + 4 * v, b + i + 4 * v, one, mx + v, my + v,
                                        xx, yy, xy);
            if constexpr (kCorrelation) {
                for (std::size_t u = 0; u < 2; ++u) {
                    sxx[v + u] = xx[u];
                    syy[v + u] = yy[u];
                    sxy[v + u] = xy[u];
                }
            } else {
                results_lanes<kCorrelation, 2>(xx, yy, xy, w, out + i + 4 * v);
            }
        }
        pending = kCorrelation;
    }
    if (pending) results_lanes<kCorrelation, 6>(sxx, syy, sxy, w, out + i - 24);
    for (; i + 4 <= windows; i += 4) {
        if (!first_products_finite(a + i, b + i, 1, check) && !kCorrelation) break;
        means_lanes<1>(window, a + i, b + i, w, one, mx, my);
        sums_lanes<kCorrelation, 1>(window, a + i, b + i, one, mx, my, sxx, syy, sxy);
        results_lanes<kCorrelation, 1>(sxx, syy, sxy, w, out + i);
    }
    suspect = !first_products_finite(a, b, 0, check);
    return i;
}

// Windows done by windows_avx2 where the processor has it, else none; `suspect` tells
// whether a product a[i] * b[i] of those windows' first values is not finite.
template <bool kCorrelation>
std::size_t leading_windows(std::size_t window, const double* a, const double* b,
                            std::size_t windows, double* out, bool& suspect) {
    suspect = false;
    return avx2_fma_available() ? windows_avx2<kCorrelation>(window, a, b, windows, out, suspect)
                                : 0;
}

#else

template <bool kCorrelation>
std::size_t leading_windows(std::size_t, const double*, const double*, std::size_t, double*,
                            bool& suspect) {
    suspect = false;
    return 0;
}

#endif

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
    const std::size_t windows = n - window + 1;
    bool suspect = false;
    const std::size_t done =
        leading_windows<true>(window, a.data(), b.data(), windows, out.data(), suspect);
    // Non-finite values in each window, from prefix counts over both series.  Without a
    // suspect product the values before `done` are finite.
    const std::size_t from = suspect ? 0 : done;
    const bool finite = detail::all_finite(a.data() + from, n - from) &&
                        detail::all_finite(b.data() + from, n - from);
    std::vector<std::uint32_t> bad;
    if (!finite) {
        bad = detail::nonfinite_before(
            n, [&](std::size_t k) { return std::isfinite(a[k]) && std::isfinite(b[k]); });
        for (std::size_t i = 0; i < done; ++i) {
            if (bad[i + window] != bad[i]) out[i] = std::numeric_limits<double>::quiet_NaN();
        }
    }
    for_each_window<true>(window, a.data() + done, b.data() + done, windows - done,
                          [&](std::size_t j, double sxx, double syy, double sxy) {
                              const std::size_t i = done + j;
                              out[i] = !finite && bad[i + window] != bad[i]
                                           ? std::numeric_limits<double>::quiet_NaN()
                                           : correlation_of(sxx, syy, sxy);
                          });
}

TAVRIK_SHORT_WINDOW_CLONES
bool covariance(std::size_t window, std::span<const double> a, std::span<const double> b,
                std::span<double> out) {
    const std::size_t n = a.size();
    // a * b is finite only where a and b are
    auto product = [&](std::size_t k) { return a[k] * b[k]; };
    if (window == 0 || n < window) {
        return detail::all_finite_of(n, product);
    }
    const double w = static_cast<double>(window);
    const std::size_t windows = n - window + 1;
    bool suspect = false;
    const std::size_t done =
        leading_windows<false>(window, a.data(), b.data(), windows, out.data(), suspect);
    if (suspect ||
        !detail::all_finite_of(n - done, [&](std::size_t k) { return product(done + k); })) {
        return false;
    }
    for_each_window<false>(
        window, a.data() + done, b.data() + done, windows - done,
        [&](std::size_t j, double, double, double sxy) { out[done + j] = sxy / w; });
    return true;
}

}  // namespace tavrik::core::short_window
