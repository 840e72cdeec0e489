// Dynamic moving average: the first-order recurrence
//
//     r[0] = s[0],   r[i] = r[i-1] * (1 - a) + a * s[i]
//
// with one weight `a` for the whole series (`dma`) or one weight per day
// (`dma_array`, whose first weight is never read).  Each new value is formed as
// two separate products and one addition; the build forbids contraction into
// fused multiply-adds, so results agree to the last bit with that formula.
// No value is tested: NaN and infinities propagate by IEEE arithmetic.
//
// Inputs come either as contiguous spans or as strided views (core/strided.h), so
// that foreign buffers are read in place.
#pragma once

#include "core/strided.h"

#include <span>

namespace tavrik::core {

// out.size() must equal s.size() (std::invalid_argument otherwise).
void dma(std::span<const double> s, double alpha, std::span<double> out);
void dma(const StridedDoubles& s, double alpha, std::span<double> out);

// alpha.size() and out.size() must equal s.size() (std::invalid_argument otherwise).
void dma_array(std::span<const double> s, std::span<const double> alpha, std::span<double> out);
void dma_array(const StridedDoubles& s, const StridedDoubles& alpha, std::span<double> out);

}  // namespace tavrik::core
