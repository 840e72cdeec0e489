// Floating-point events of the rolling kernels that divide by a window's spread.
//
// zscore, skew, kurt, correlation and regression answer a window whose divisor is 0 (its
// values all equal) with NaN, the sound value of 0 / 0, without dividing.  numpy's
// element-wise division would have reported that 0 / 0 as an invalid operation under the
// caller's floating-point error state; the bindings and the compiled plans report it in
// its place.  For these kernels a window of finite values gives NaN for no other reason,
// so the event is read off the result.
#pragma once

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <span>

#include "core/rolling_detail.h"

namespace tavrik::core::ts {

// Whether some result out[i] (the window of inputs [i, i + window)) is NaN although every
// input holds only finite values in that window.
inline bool nan_from_finite_window(std::span<const double> out, std::size_t window,
                                   std::initializer_list<std::span<const double>> inputs) {
    if (out.empty() || window == 0) return false;
    // Ordinary results hold no NaN at all: one pass over them settles it.
    if (detail::all_finite(out.data(), out.size())) {
        return false;
    }
    std::size_t bad = 0;  // non-finite input values in the current window
    for (std::span<const double> in : inputs) {
        for (std::size_t j = 0; j < window && j < in.size(); ++j) bad += !std::isfinite(in[j]);
    }
    for (std::size_t i = 0;; ++i) {
        if (bad == 0 && std::isnan(out[i])) return true;
        if (i + 1 >= out.size()) return false;
        for (std::span<const double> in : inputs) {
            bad -= !std::isfinite(in[i]);
            if (i + window < in.size()) bad += !std::isfinite(in[i + window]);
        }
    }
}

}  // namespace tavrik::core::ts
