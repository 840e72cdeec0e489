/*
 * Swaps infinities for finite bounds. finite_extremes supplies the lo and hi that
 * replace_infinities writes, so it runs first, and its result matters because lo and hi keep their
 * old contents when it returns false.
 */
#include "core/infinity_filter.h"

#include <cmath>

namespace tavrik::core::infinity_filter {

bool finite_extremes(std::span<const double> values, double& lo, double& hi) {
    bool found = false;
    for (double v : values) {
        if (std::isfinite(v)) {
            // The first finite value seeds both bounds, so whatever the caller left in lo and hi
            // never takes part in a comparison.
            if (!found) {
                lo = hi = v;
                found = true;
            } else {
                lo = v < lo ? v : lo;
                hi = v > hi ? v : hi;
            }
        }
    }
    return found;
}

std::vector<std::size_t> columns_with_infinity(std::span<const double> values, std::size_t rows,
                                               std::size_t cols) {
    std::vector<std::size_t> out;
    for (std::size_t j = 0; j < cols; ++j) {
        const double* col = values.data() + j * rows;
        for (std::size_t i = 0; i < rows; ++i) {
            if (std::isinf(col[i])) {
                out.push_back(j);
                // One infinity settles the column; going on could list j twice.
                break;
            }
        }
    }
    return out;
}

void replace_infinities(std::span<double> values, double lo, double hi) {
    for (double& v : values) {
        if (std::isinf(v)) {
            v = v > 0 ? hi : lo;
        }
    }
}

}  // namespace tavrik::core::infinity_filter
