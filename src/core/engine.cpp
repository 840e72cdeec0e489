/*
 * Aligns per-instrument series and long date-by-instrument tables to the run's dates. Volumes
 * become byte or bit masks, and a byte mask decides which rows a shorter series fills. Long tables
 * take another path: first_occurrences numbers the distinct codes, wide_cells turns each row's
 * pair of codes into a flat cell index, and scatter_cells writes values through such indexes.
 * Nothing is kept between calls, and output spans must already have the right size, since the
 * functions do not resize them.
 */
#include "core/engine.h"

#include <algorithm>
#include <vector>

namespace tavrik::core {

void traded_mask(std::span<const double> volume, std::span<std::uint8_t> out) {
    for (std::size_t k = 0; k < volume.size(); ++k) {
        out[k] = volume[k] > 0.0 ? 1 : 0;  // false for NaN
    }
}

void trading_day_bits(std::span<const double> volume, std::size_t days,
                      std::span<std::uint64_t> out) {
    const std::size_t words = (days + 63) / 64;
    // Zero days would divide by zero; it yields no columns instead, and out is left untouched.
    const std::size_t ncols = days == 0 ? 0 : volume.size() / days;
    for (std::size_t c = 0; c < ncols; ++c) {
        const double* v = volume.data() + c * days;
        for (std::size_t k = 0; k < words; ++k) {
            const std::size_t r0 = k * 64;
            // The last word may be short: 130 days need 3 words, and the third covers rows 128 and
            // 129. The loop over whole bytes then does not run, the tail loop fills bits 0 and 1,
            // and the higher bits stay 0.
            const std::size_t r1 = std::min(days, r0 + 64);
            std::uint64_t x = 0;
            std::size_t r = r0;
            for (; r + 8 <= r1; r += 8) {  // a byte at a time: the compares vectorise
                unsigned byte = 0;
                for (unsigned i = 0; i < 8; ++i) {
                    byte |= static_cast<unsigned>(v[r + i] > 0.0) << i;
                }
                // The byte is shifted by its distance from the word's first row: row 75 is bit 3
                // of the byte starting at row 72, which moves up by 72 - 64 = 8, so it ends at bit
                // 11.
                x |= static_cast<std::uint64_t>(byte) << (r - r0);
            }
            for (; r < r1; ++r) x |= static_cast<std::uint64_t>(v[r] > 0.0) << (r - r0);
            out[c * words + k] = x;
        }
    }
}

// A nonzero byte counts once whatever its value, the same test place_right_aligned uses, so this
// is the number of places that function can fill.
std::size_t count_true(std::span<const std::uint8_t> mask) {
    std::size_t n = 0;
    for (std::uint8_t m : mask) {
        n += m != 0;
    }
    return n;
}

void place_right_aligned(std::span<const std::uint8_t> mask, std::span<const double> s,
                         std::span<double> column) {
    // Walk both from the end: the series' last value belongs to the last valid day.
    std::size_t left = s.size();
    // With mask 1,0,1,1 and s = {5, 6}, row 3 gets 6, row 2 gets 5, and the walk stops before row
    // 0, whose entry is kept.
    for (std::size_t k = mask.size(); k-- > 0 && left > 0;) {
        if (mask[k] != 0) {
            column[k] = s[--left];
        }
    }
}

void listing_mask(std::span<const std::string> dates, std::string_view listed,
                  std::string_view delisted, std::span<std::uint8_t> out) {
    // As text this marker sorts before ordinary dates, so without the separate flag an instrument
    // still listed would be masked out everywhere.
    const bool alive = delisted == "0000-00-00";
    for (std::size_t k = 0; k < dates.size(); ++k) {
        const std::string_view t = dates[k];
        out[k] = (listed <= t && (alive || delisted > t)) ? 1 : 0;
    }
}

void membership_table(const std::vector<std::vector<std::size_t>>& member_columns,
                      std::size_t ncols, std::span<std::uint8_t> out) {
    // Only members are written below, so the whole table is cleared first. A column listed twice
    // for a date is harmless, but each must be below ncols or the write would land in a later row.
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    for (std::size_t r = 0; r < member_columns.size(); ++r) {
        for (std::size_t c : member_columns[r]) {
            out[r * ncols + c] = 1;
        }
    }
}

template <class Code>
bool first_occurrences(std::span<const Code> codes, std::span<std::int64_t> position,
                       std::vector<std::int64_t>& order) {
    // Codes 2, 0, 2 with three positions give order {2, 0} and position {1, -1, 0}. The next
    // number is order.size(), so order must be empty on entry for numbering to start at 0. On a
    // bad code both outputs keep what was recorded before it.
    for (Code c : codes) {
        if (c < 0 || static_cast<std::size_t>(c) >= position.size()) {
            return false;
        }
        std::int64_t& p = position[static_cast<std::size_t>(c)];
        if (p < 0) {
            p = static_cast<std::int64_t>(order.size());
            order.push_back(static_cast<std::int64_t>(c));
        }
    }
    return true;
}

template <class Code>
bool wide_cells(std::span<const Code> date_code, std::span<const Code> id_code,
                std::span<const std::int64_t> row_of_date, std::span<const std::int64_t> col_of_id,
                std::size_t rows, std::size_t cols, std::span<std::int64_t> cell) {
    const std::size_t ndates = row_of_date.size();
    const std::size_t nids = col_of_id.size();
    // one flag per (date code, column): a second row for the same pair is a repeat
    std::vector<std::uint8_t> seen(ndates * cols, 0);
    for (std::size_t i = 0; i < date_code.size(); ++i) {
        const auto d = static_cast<std::int64_t>(date_code[i]);
        const auto o = static_cast<std::int64_t>(id_code[i]);
        if (d < 0 || o < 0 || static_cast<std::size_t>(d) >= ndates ||
            static_cast<std::size_t>(o) >= nids) {
            return false;
        }
        const std::int64_t col = col_of_id[static_cast<std::size_t>(o)];
        if (col < 0 || static_cast<std::size_t>(col) >= cols) {
            return false;
        }
        // Repeats are flagged per date code, not per output row, so they are caught even for dates
        // that have no row. Two id codes mapped to the same column also count as a repeat.
        std::uint8_t& flag =
            seen[static_cast<std::size_t>(d) * cols + static_cast<std::size_t>(col)];
        if (flag != 0) {
            return false;
        }
        flag = 1;
        const std::int64_t row = row_of_date[static_cast<std::size_t>(d)];
        // Column-major index: with 3 rows, column 2 and row 1 give 2 * 3 + 1 = 7.
        cell[i] = row < 0 ? -1 : col * static_cast<std::int64_t>(rows) + row;
    }
    return true;
}

// The templates are only declared in the header, so callers can link just the signed code widths
// instantiated here; another width needs its own line.
template bool first_occurrences<std::int8_t>(std::span<const std::int8_t>, std::span<std::int64_t>,
                                             std::vector<std::int64_t>&);
template bool first_occurrences<std::int16_t>(std::span<const std::int16_t>,
                                              std::span<std::int64_t>, std::vector<std::int64_t>&);
template bool first_occurrences<std::int32_t>(std::span<const std::int32_t>,
                                              std::span<std::int64_t>, std::vector<std::int64_t>&);
template bool first_occurrences<std::int64_t>(std::span<const std::int64_t>,
                                              std::span<std::int64_t>, std::vector<std::int64_t>&);

template bool wide_cells<std::int8_t>(std::span<const std::int8_t>, std::span<const std::int8_t>,
                                      std::span<const std::int64_t>, std::span<const std::int64_t>,
                                      std::size_t, std::size_t, std::span<std::int64_t>);
template bool wide_cells<std::int16_t>(std::span<const std::int16_t>, std::span<const std::int16_t>,
                                       std::span<const std::int64_t>, std::span<const std::int64_t>,
                                       std::size_t, std::size_t, std::span<std::int64_t>);
template bool wide_cells<std::int32_t>(std::span<const std::int32_t>, std::span<const std::int32_t>,
                                       std::span<const std::int64_t>, std::span<const std::int64_t>,
                                       std::size_t, std::size_t, std::span<std::int64_t>);
template bool wide_cells<std::int64_t>(std::span<const std::int64_t>, std::span<const std::int64_t>,
                                       std::span<const std::int64_t>, std::span<const std::int64_t>,
                                       std::size_t, std::size_t, std::span<std::int64_t>);

// One cell array can place several value columns. If two entries name the same cell, the later one
// wins.
void scatter_cells(std::span<const std::int64_t> cell, std::span<const double> values,
                   std::span<double> out) {
    for (std::size_t i = 0; i < cell.size(); ++i) {
        if (cell[i] >= 0) {
            out[static_cast<std::size_t>(cell[i])] = values[i];
        }
    }
}

}  // namespace tavrik::core
