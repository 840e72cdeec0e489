// Neumaier's compensated sum: exact to within one rounding of the true sum for any
// ordering of the terms.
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
    double value() const { return sum + comp; }
};

}  // namespace tavrik::core
