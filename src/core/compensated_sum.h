// The one compensated sum of the kernels: Neumaier's, exact to within one rounding of the
// true sum for any ordering of the terms.  `comp` collects the exact rounding error of
// every addition (the same error Knuth's TwoSum would give), so values entering and
// leaving a window leave no drift.  With an infinity or NaN among the terms `comp` turns
// NaN; callers that may see them test std::isfinite(sum) first.
#pragma once

#include <cmath>

namespace tavrik::core {

struct CompensatedSum {
    double sum = 0.0;
    double comp = 0.0;
    void add(double v) {
        const double s = sum + v;
        if (std::abs(sum) >= std::abs(v)) {
            comp += (sum - s) + v;
        } else {
            comp += (v - s) + sum;
        }
        sum = s;
    }
    // Adds another compensated sum (its value and its error term).
    void add(const CompensatedSum& o) {
        add(o.sum);
        comp += o.comp;
    }
    double value() const { return sum + comp; }
};

}  // namespace tavrik::core
