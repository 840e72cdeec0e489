/*
 * Turns coded long rows into positions in a column-major wide table, then copies values there.
 * first_occurrences numbers the codes it meets, and its position array has the form wide_cells
 * takes as col_of_id, with order.size() as the column count. wide_cells checks the codes and
 * computes one cell per row; scatter_cells then applies that mapping, which can be reused for
 * several value columns of the same long table.
 */
#include "core/long_to_wide.h"

#include <vector>

namespace tavrik::core {

template <class Code>
bool first_occurrences(std::span<const Code> codes, std::span<std::int64_t> position,
                       std::vector<std::int64_t>& order) {
    for (Code c : codes) {
        if (c < 0 || static_cast<std::size_t>(c) >= position.size()) {
            return false;
        }
        // A negative entry marks a code not met yet. Codes 5, 2, 5 give order {5, 2}, position[5]
        // = 0 and position[2] = 1. The place is order's current size, so order must be empty on
        // entry for places to start at 0.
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
        // The sign is tested before the casts, since a negative code cast to size_t would turn
        // into a huge index.
        if (d < 0 || o < 0 || static_cast<std::size_t>(d) >= ndates ||
            static_cast<std::size_t>(o) >= nids) {
            return false;
        }
        const std::int64_t col = col_of_id[static_cast<std::size_t>(o)];
        // An id code that was never given a column still holds -1 in col_of_id and is refused
        // here.
        if (col < 0 || static_cast<std::size_t>(col) >= cols) {
            return false;
        }
        // The flag is kept per column, not per id code, so two id codes sent to the same column
        // also clash. It is set before the row lookup, so repeats are caught even on dates that
        // have no row.
        std::uint8_t& flag =
            seen[static_cast<std::size_t>(d) * cols + static_cast<std::size_t>(col)];
        if (flag != 0) {
            return false;
        }
        flag = 1;
        const std::int64_t row = row_of_date[static_cast<std::size_t>(d)];
        // With rows = 3, column 2 and row 1 give cell 2 * 3 + 1 = 7.
        cell[i] = row < 0 ? -1 : col * static_cast<std::int64_t>(rows) + row;
    }
    return true;
}

// The template bodies live in this source file, so other files can link only against the code
// widths instantiated here: 8, 16, 32 and 64 bits, signed.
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

void scatter_cells(std::span<const std::int64_t> cell, std::span<const double> values,
                   std::span<double> out) {
    for (std::size_t i = 0; i < cell.size(); ++i) {
        // Rows whose date has no place in the wide table carry -1 and are skipped, which also
        // keeps the cast below from wrapping.
        if (cell[i] >= 0) {
            out[static_cast<std::size_t>(cell[i])] = values[i];
        }
    }
}

}  // namespace tavrik::core
