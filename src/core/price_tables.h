// Date-by-instrument price tables cut from whole (instrument x calendar day) matrices, the
// way the market-data client keeps a daily table's columns: instrument-major, one row per
// instrument of the store, one column per calendar day.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrik::core {

// How a field takes the price adjustment: not at all, times the factor (prices), or
// divided by it (volume).
enum class Adjustment { none, times, divided };

// What every field of one cut shares.
struct PriceCut {
    std::size_t ncal = 0;                   // columns of the whole matrices
    std::size_t lo = 0, hi = 0;             // the run's calendar days [lo, hi)
    std::span<const std::int64_t> rows;     // the whole matrices' row of each output column
    std::span<const std::uint8_t> has_row;  // whole: 1 where the table has a row
    std::span<const double> factor;         // whole adjustment factors (empty: none)
    std::span<const double> latest;         // per output column, divides the factor (or empty)
};

// One field of a cut: its whole matrix, its adjustment and its column-major
// (hi - lo) x rows.size() output table.
struct PriceField {
    std::span<const double> whole;
    Adjustment adjust = Adjustment::none;
    std::span<double> out;
};

// Output columns [first, last) of every field:
//   out = has_row ? value (times or divided by f) : 0
// with f the cell's factor, NaN read as 1 and an infinity as the largest finite number of
// its sign (numpy's nan_to_num), then divided by `latest` of the column when given.  The
// same operations in the same order as adjusting the long rows, so the values are equal.
// Each column's row flags and factors are read once for all fields; `scratch` holds
// hi - lo doubles (the column's factors).
void cut_price_tables(const PriceCut& cut, std::span<const PriceField> fields, std::size_t first,
                      std::size_t last, std::span<double> scratch);

}  // namespace tavrik::core
