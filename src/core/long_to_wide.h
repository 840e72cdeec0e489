// A long table (one row per date and instrument) laid out as a wide, column-major
// date-by-instrument table: the columns of the ids, each row's cell, and the scatter of
// values into the cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrik::core {

// The distinct codes of `codes` in the order of their first occurrence, in `order`, with
// position[c] = the place of code c in that order (position must hold -1 for every code
// on entry).  Returns false when a code is negative or not below position.size().
template <class Code>
bool first_occurrences(std::span<const Code> codes, std::span<std::int64_t> position,
                       std::vector<std::int64_t>& order);

// Where each row of a long table (one row per date and instrument, given by the codes of
// its two index levels) lands in a column-major rows-by-cols table:
//   cell[i] = col_of_id[id_code[i]] * rows + row_of_date[date_code[i]]
// or -1 when the date has no row (row_of_date[...] < 0).  `col_of_id` must give a column
// for every id code used.  Returns false, leaving `cell` unspecified, when a code is
// negative or out of range, or when two rows share a date code and an instrument.
template <class Code>
bool wide_cells(std::span<const Code> date_code, std::span<const Code> id_code,
                std::span<const std::int64_t> row_of_date, std::span<const std::int64_t> col_of_id,
                std::size_t rows, std::size_t cols, std::span<std::int64_t> cell);

// out[cell[i]] = values[i] for every cell[i] >= 0; other entries of `out` stay as they are.
void scatter_cells(std::span<const std::int64_t> cell, std::span<const double> values,
                   std::span<double> out);

}  // namespace tavrik::core
