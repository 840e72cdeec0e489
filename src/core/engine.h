// Kernels of the evaluation engine: trading-day masks, universe masks and the placement of
// one instrument's series onto the run's dates.
//
// Masks are arrays of bytes (0 or 1), one per date of the run, laid out as numpy stores a
// bool array.  Date and listing texts are 'YYYY-MM-DD', which compare like the calendar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik::core {

// out[k] = volume[k] > 0; NaN and 0 give false.
void traded_mask(std::span<const double> volume, std::span<std::uint8_t> out);

// Number of true entries.
std::size_t count_true(std::span<const std::uint8_t> mask);

// The trading days of a column-major table of volumes (`days` rows), one bit per day:
// column c's days in out[c * w, (c + 1) * w), w = ceil(days / 64), day r at bit r % 64 of
// word r / 64, set where the volume is above 0 (as traded_mask).
void trading_day_bits(std::span<const double> volume, std::size_t days,
                      std::span<std::uint64_t> out);

// Writes the series `s` onto the last s.size() true positions of `mask`, in order, and
// leaves every other entry of `column` as it is.  Precondition: s.size() <= count_true(mask)
// and mask.size() <= column.size().
void place_right_aligned(std::span<const std::uint8_t> mask, std::span<const double> s,
                         std::span<double> column);

// One instrument's listing rule over the run's date texts:
//   out[k] = listed <= dates[k] && (delisted == "0000-00-00" || delisted > dates[k])
// so the listing day is inside and the delisting day outside.
void listing_mask(std::span<const std::string> dates, std::string_view listed,
                  std::string_view delisted, std::span<std::uint8_t> out);

// Index membership: `member_columns[r]` lists, for date row r, the columns (positions in
// the requested ids) of the ids among that date's members.  Writes a row-major
// rows-by-ncols table of 0/1 into `out`.
void membership_table(const std::vector<std::vector<std::size_t>>& member_columns,
                      std::size_t ncols, std::span<std::uint8_t> out);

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
