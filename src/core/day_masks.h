// Masks over the run's dates: trading days (as bytes and as bit sets), listing and index
// membership, and the placement of one instrument's series onto its valid days.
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

}  // namespace tavrik::core
