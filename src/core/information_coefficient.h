// Summary statistics of an IC series and its p-values.
#pragma once

#include <cstddef>
#include <span>

namespace tavrik::core::information_coefficient {

struct Summary {
    double mean;             // NaN entries skipped
    double std;              // sample deviation (n - 1) of the non-NaN entries, NaN for n < 2
    long long positive;      // ic >= 0
    long long negative;      // ic < 0
    long long significant;   // p < threshold
    long long sig_positive;  // ic > 0 and p < threshold, date by date
    long long sig_negative;  // ic < 0 and p < threshold
};

// `ic` and `p_value` have equal length and pair up position by position.
Summary summarize(std::span<const double> ic, std::span<const double> p_value, double threshold);

}  // namespace tavrik::core::information_coefficient
