/*
 * Computes a recursive average: each output blends the previous output with the current value, by
 * one fixed weight or one per item. The public overloads check lengths first, since the loops take
 * their count from `out` alone, then share one template for contiguous and strided input.
 */
#include "core/dma.h"

#include <stdexcept>

namespace tavrik::core {

namespace {

template <class In>
void dma_loop(const In& s, double alpha, std::span<double> out) {
    const std::size_t n = out.size();
    if (n == 0) {
        return;
    }
    const double m = 1.0 - alpha;  // formed once, before the loop
    double prev = s[0];
    out[0] = prev;
    for (std::size_t i = 1; i < n; ++i) {
        // With alpha 0.25 and series 4, 8 the second output is 4 * 0.75 + 0.25 * 8 = 5. A NaN in
        // `prev` carries into all later outputs.
        prev = prev * m + alpha * s[i];
        out[i] = prev;
    }
}

template <class In>
void dma_array_loop(const In& s, const In& alpha, std::span<double> out) {
    const std::size_t n = out.size();
    if (n == 0) {
        return;
    }
    double prev = s[0];  // alpha[0] is never read
    out[0] = prev;
    for (std::size_t i = 1; i < n; ++i) {
        const double a = alpha[i];
        prev = (1.0 - a) * prev + a * s[i];
        out[i] = prev;
    }
}

void check_sizes(std::size_t n, std::size_t alpha_n, std::size_t out_n) {
    if (alpha_n != n || out_n != n) {
        throw std::invalid_argument("dma: series, weights and output must have the same length");
    }
}

}  // namespace

void dma(std::span<const double> s, double alpha, std::span<double> out) {
    // A single weight has no length, so the series' own size stands in for it.
    check_sizes(s.size(), s.size(), out.size());
    dma_loop(s, alpha, out);
}

void dma(const StridedDoubles& s, double alpha, std::span<double> out) {
    check_sizes(s.size, s.size, out.size());
    dma_loop(s, alpha, out);
}

void dma_array(std::span<const double> s, std::span<const double> alpha, std::span<double> out) {
    check_sizes(s.size(), alpha.size(), out.size());
    dma_array_loop(s, alpha, out);
}

void dma_array(const StridedDoubles& s, const StridedDoubles& alpha, std::span<double> out) {
    check_sizes(s.size, alpha.size, out.size());
    dma_array_loop(s, alpha, out);
}

}  // namespace tavrik::core
