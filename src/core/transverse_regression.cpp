// regression: per-date least-squares residuals of one table on others.
//
// Each date's kept columns are fitted by core/least_squares.h (QR with a rank
// cut-off).
#include "core/transverse.h"
#include "core/transverse_rows.h"
#include "core/least_squares.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace tavrik::core::cs {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Within each claimed row range, rows are gathered in small blocks, each row is fitted on its
// usable columns alone, and the residuals are scattered back to the same rows of `out`.
void regression(std::span<const double> y, std::span<const std::span<const double>> xs, Table t,
                bool add_const, std::span<double> out) {
    const std::size_t k = xs.size();
    const std::size_t m = k + (add_const ? 1 : 0);
    if (m == 0) throw std::invalid_argument("regression: no regressor and no constant");
    if (y.size() != t.size() || out.size() != t.size()) {
        throw std::invalid_argument("regression: table size does not match its shape");
    }
    for (const auto& x : xs) {
        if (x.size() != t.size())
            throw std::invalid_argument(
                "regression: regressor tables must match the target's shape");
    }
    const std::size_t cols = t.cols;
    // The one callable is shared by the worker threads, so the buffers and the fit are locals of
    // each call; the ranges are disjoint, so no two calls write the same row of `out`.
    detail::parallel_rows(t.rows, t.cols, [&](std::size_t r0, std::size_t r1) {
        const std::size_t block = detail::block_rows;
        std::vector<double> ybuf(block * cols);
        std::vector<double> xbuf(block * cols * k);
        std::vector<double> obuf(block * cols);
        std::vector<std::size_t> kept;
        LeastSquaresFit fit;
        fit.m = m;
        for (std::size_t b = r0; b < r1; b += block) {
            // The last block may be short: a range of 20 rows is taken as 8, 8 and 4.
            const std::size_t nb = std::min(block, r1 - b);
            detail::gather_rows(y.data(), t, b, nb, ybuf.data());
            for (std::size_t j = 0; j < k; ++j) {
                // Regressor j starts at j * block * cols even when nb < block, and the reads below
                // rely on that fixed stride. With block 8 and cols 5, regressor 1, row 2, column 3
                // is at 40 + 10 + 3 = 53.
                detail::gather_rows(xs[j].data(), t, b, nb, xbuf.data() + j * block * cols);
            }
            for (std::size_t i = 0; i < nb; ++i) {
                const double* yr = ybuf.data() + i * cols;
                double* orow = obuf.data() + i * cols;
                // `obuf` is reused between blocks, so old residuals must be cleared; columns left
                // out of the fit, and rows with none kept, stay NaN.
                std::fill(orow, orow + cols, nan);
                kept.clear();
                for (std::size_t c = 0; c < cols; ++c) {
                    // Infinities disqualify a column as NaN does, whether in the target or in any
                    // regressor.
                    bool ok = std::isfinite(yr[c]);
                    for (std::size_t j = 0; ok && j < k; ++j) {
                        ok = std::isfinite(xbuf[j * block * cols + i * cols + c]);
                    }
                    if (ok) kept.push_back(c);
                }
                const std::size_t n = kept.size();
                if (n == 0) continue;
                // The design matrix is stored column by column with stride n, which changes from
                // row to row; the constant, if asked for, is the last column.
                fit.a.resize(n * m);
                fit.y.resize(n);
                for (std::size_t q = 0; q < n; ++q) {
                    const std::size_t c = kept[q];
                    fit.y[q] = yr[c];
                    for (std::size_t j = 0; j < k; ++j)
                        fit.a[j * n + q] = xbuf[j * block * cols + i * cols + c];
                    if (add_const) fit.a[k * n + q] = 1.0;
                }
                fit.solve(n);
                // `solve` works in place: `fit.y` held the targets before it and is read here as
                // the residuals, with `kept` mapping them back to table columns.
                for (std::size_t q = 0; q < n; ++q) orow[kept[q]] = fit.y[q];
            }
            detail::scatter_rows(obuf.data(), t, b, nb, out.data());
        }
    });
}

}  // namespace tavrik::core::cs
