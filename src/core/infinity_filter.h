// Replacing the infinities of a table by its finite extremes.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tavrik::core::infinity_filter {

// Smallest and largest finite entry; false when there is none.
bool finite_extremes(std::span<const double> values, double& lo, double& hi);

// The columns of an instrument-major table (`cols` runs of `rows` values) that hold an
// infinity, in ascending order.
std::vector<std::size_t> columns_with_infinity(std::span<const double> values, std::size_t rows,
                                               std::size_t cols);

// +inf becomes `hi`, -inf becomes `lo`; every other value stays.
void replace_infinities(std::span<double> values, double lo, double hi);

}  // namespace tavrik::core::infinity_filter
