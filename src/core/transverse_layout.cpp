// Row-major copies of column-major tables, for the row kernels, and copies with the
// universe mask applied.
#include "core/parallel.h"
#include "core/transverse.h"
#include "core/transverse_rows.h"

#include <algorithm>
#include <limits>

namespace tavrik::core::cs {

// Both functions copy a table and turn cells whose mask byte is 0 into NaN; one changes
// column-major order to row-major, the other keeps the order. Columns are cut into bands of 32
// that threads claim, and a band writes only its own columns' cells, so bands may finish in any
// order.
void to_row_major(std::span<const double> x, Table t, std::span<const std::uint8_t> keep,
                  std::span<double> out) {
    constexpr std::size_t kTile = 32;  // a tile of 32 x 32 values is read and written whole
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t rows = t.rows, cols = t.cols;
    const double* src = x.data();
    const std::uint8_t* m = keep.empty() ? nullptr : keep.data();
    double* dst = out.data();
    // Rounded up so that a partial last band counts: 70 columns make 3 bands, of 32, 32 and 6.
    const std::size_t bands = (cols + kTile - 1) / kTile;  // bands of columns
    const std::size_t threads = std::min(detail::thread_count(rows, cols), bands);
    // A table without columns has no bands, and the maximum then still asks for one thread.
    parallel_for(bands, static_cast<unsigned>(std::max<std::size_t>(threads, 1)), [&](auto& claim) {
        std::size_t band;
        while (claim(band)) {
            const std::size_t c0 = band * kTile, c1 = std::min(cols, c0 + kTile);
            // Finishing a tile before moving down keeps the writes, which lie cols apart, within
            // the same 32 output rows for each column of the band.
            for (std::size_t r0 = 0; r0 < rows; r0 += kTile) {
                const std::size_t r1 = std::min(rows, r0 + kTile);
                for (std::size_t c = c0; c < c1; ++c) {
                    const double* in = src + c * rows;
                    const std::uint8_t* k = m != nullptr ? m + c * rows : nullptr;
                    for (std::size_t r = r0; r < r1; ++r) {
                        dst[r * cols + c] = k == nullptr || k[r] != 0 ? in[r] : nan;
                    }
                }
            }
        }
    });
}

void copy_kept(std::span<const double> x, Table t, std::span<const std::uint8_t> keep,
               std::span<double> out) {
    constexpr std::size_t kBand = 32;  // columns per claim
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t rows = t.rows, cols = t.cols;
    const std::size_t bands = (cols + kBand - 1) / kBand;
    const std::size_t threads = std::min(detail::thread_count(rows, cols), bands);
    parallel_for(bands, static_cast<unsigned>(std::max<std::size_t>(threads, 1)), [&](auto& claim) {
        std::size_t band;
        while (claim(band)) {
            for (std::size_t c = band * kBand; c < std::min(cols, (band + 1) * kBand); ++c) {
                // The mask is column-major whatever t.layout says, so it has its own offset, while
                // i serves both x and out. Unlike in to_row_major, keep must not be empty.
                const std::uint8_t* k = keep.data() + c * rows;
                for (std::size_t r = 0; r < rows; ++r) {
                    const std::size_t i = t.at(r, c);
                    out[i] = k[r] != 0 ? x[i] : nan;
                }
            }
        }
    });
}

}  // namespace tavrik::core::cs
