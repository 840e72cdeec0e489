// Forward returns from closing prices, over whole date-by-instrument tables.
//
// Tables are instrument-major: `rows` dates by `cols` instruments with each instrument's
// dates contiguous, element (date i, instrument j) at j * rows + i.
#pragma once

#include <cstddef>
#include <span>

namespace tavrik::core::forward_returns {

// Change from row to row with each missing close first carried forward from the last
// earlier row that has one (rows up to and including a column's first close stay NaN),
// then moved by `shift` rows: out(i) = change(i - shift), and 0 where i - shift falls
// outside the table.
void pct_change_filled_shifted(std::span<const double> closes, std::size_t rows, std::size_t cols,
                               long long shift, std::span<double> out);

// Compound returns over `interval` rows of daily changes: missing changes count as 0,
// value(t) is the running product of (1 + change) down each column, and for the sampled
// rows s_k = k * interval, out(k) = value(s_{k+1}) / value(s_k) - 1, NaN for the last
// sampled row.  `out` holds ceil(rows / interval) rows.  interval >= 1.
void compound_every(std::span<const double> changes, std::size_t rows, std::size_t cols,
                    std::size_t interval, std::span<double> out);

}  // namespace tavrik::core::forward_returns
