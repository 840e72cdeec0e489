/*
 * Turns volumes, listing dates and membership lists into masks, as bytes or packed bits, and lays
 * a series onto the days a mask marks. The functions write into the caller's buffers without
 * checking sizes, so these must be right beforehand.
 */
#include "core/day_masks.h"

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
    // The test avoids dividing by zero; 260 volumes over 130 days give 2 columns of 3 words each.
    const std::size_t ncols = days == 0 ? 0 : volume.size() / days;
    for (std::size_t c = 0; c < ncols; ++c) {
        const double* v = volume.data() + c * days;
        for (std::size_t k = 0; k < words; ++k) {
            const std::size_t r0 = k * 64;
            const std::size_t r1 = std::min(days, r0 + 64);
            std::uint64_t x = 0;
            std::size_t r = r0;
            for (; r + 8 <= r1; r += 8) {  // a byte at a time: the compares vectorise
                unsigned byte = 0;
                for (unsigned i = 0; i < 8; ++i) {
                    byte |= static_cast<unsigned>(v[r + i] > 0.0) << i;
                }
                x |= static_cast<std::uint64_t>(byte) << (r - r0);
            }
            // Takes the days after the last full byte: with 70 days the second word gets bits 0 to
            // 5 and the rest stay 0.
            for (; r < r1; ++r) x |= static_cast<std::uint64_t>(v[r] > 0.0) << (r - r0);
            out[c * words + k] = x;
        }
    }
}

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
    // `k-- > 0` tests before decrementing, so the unsigned index ends cleanly at 0. Mask 1,0,1,1
    // with series 5,7 puts 7 at index 3 and 5 at index 2, leaving index 0 untouched.
    for (std::size_t k = mask.size(); k-- > 0 && left > 0;) {
        if (mask[k] != 0) {
            column[k] = s[--left];
        }
    }
}

void listing_mask(std::span<const std::string> dates, std::string_view listed,
                  std::string_view delisted, std::span<std::uint8_t> out) {
    // Needs its own flag: this text sorts before real dates, so `delisted > t` alone would be
    // false for them.
    const bool alive = delisted == "0000-00-00";
    for (std::size_t k = 0; k < dates.size(); ++k) {
        const std::string_view t = dates[k];
        out[k] = (listed <= t && (alive || delisted > t)) ? 1 : 0;
    }
}

void membership_table(const std::vector<std::vector<std::size_t>>& member_columns,
                      std::size_t ncols, std::span<std::uint8_t> out) {
    // Cleared first because the loop writes only ones; a column listed twice in a row changes
    // nothing.
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    for (std::size_t r = 0; r < member_columns.size(); ++r) {
        for (std::size_t c : member_columns[r]) {
            out[r * ncols + c] = 1;
        }
    }
}

}  // namespace tavrik::core
