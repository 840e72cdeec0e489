/*
 * Reduces an IC series and its p-values to mean, deviation and counts by sign and significance.
 */
#include "core/information_coefficient.h"

#include "core/sample_moments.h"

#include <cmath>

namespace tavrik::core::information_coefficient {

Summary summarize(std::span<const double> ic, std::span<const double> p_value, double threshold) {
    Summary s{};
    sample_moments::mean_std(ic, s.mean, s.std);
    for (std::size_t i = 0; i < ic.size(); ++i) {
        const double v = ic[i];
        const bool sig = p_value[i] < threshold;  // false for NaN
        // Zero counts as positive here but not in sig_positive; a NaN ic has no sign yet can still
        // count as significant.
        s.positive += v >= 0;
        s.negative += v < 0;
        s.significant += sig;
        s.sig_positive += (v > 0) && sig;
        s.sig_negative += (v < 0) && sig;
    }
    return s;
}

}  // namespace tavrik::core::information_coefficient
