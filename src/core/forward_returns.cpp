/*
 * Turns closing prices into daily changes, and daily changes into returns over longer intervals.
 * Both functions work column by column and restart their running state at each column, so
 * instruments do not affect one another.
 */
#include "core/forward_returns.h"

#include <cmath>
#include <limits>
#include <vector>

namespace tavrik::core::forward_returns {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

void pct_change_filled_shifted(std::span<const double> closes, std::size_t rows, std::size_t cols,
                               long long shift, std::span<double> out) {
    std::vector<double> change(rows);
    for (std::size_t j = 0; j < cols; ++j) {
        double last = kNaN;  // last close seen so far in this column
        for (std::size_t i = 0; i < rows; ++i) {
            const double v = closes[j * rows + i];
            const double filled = std::isnan(v) ? last : v;
            // Closes 10, NaN, 12 give NaN, 0 and 0.2: a gap counts as no change, and the next
            // close is compared with the last known one.
            change[i] = filled / last - 1.0;  // NaN while either side is NaN
            last = filled;
        }
        for (std::size_t i = 0; i < rows; ++i) {
            // A negative shift looks ahead: with -1, row i receives the change of row i + 1 and
            // the last row gets 0.
            const long long src = static_cast<long long>(i) - shift;
            out[j * rows + i] = (src >= 0 && src < static_cast<long long>(rows))
                                    ? change[static_cast<std::size_t>(src)]
                                    : 0.0;
        }
    }
}

void compound_every(std::span<const double> changes, std::size_t rows, std::size_t cols,
                    std::size_t interval, std::span<double> out) {
    const std::size_t sampled = rows == 0 ? 0 : (rows - 1) / interval + 1;
    std::vector<double> value(sampled);
    for (std::size_t j = 0; j < cols; ++j) {
        double prod = 1.0;
        for (std::size_t i = 0; i < rows; ++i) {
            const double c = changes[j * rows + i];
            prod *= 1.0 + (std::isnan(c) ? 0.0 : c);
            if (i % interval == 0) {
                value[i / interval] = prod;
            }
        }
        for (std::size_t k = 0; k < sampled; ++k) {
            // With 7 rows and interval 3, rows 0, 3 and 6 are sampled. The first output is
            // value(3) / value(0) - 1, so it compounds the changes of rows 1 to 3.
            out[j * sampled + k] = k + 1 < sampled ? value[k + 1] / value[k] - 1.0 : kNaN;
        }
    }
}

}  // namespace tavrik::core::forward_returns
