// Row drivers shared by the cross-sectional kernels (internal to src/core).
//
// parallel_rows splits a table's rows into chunks that worker threads claim one
// at a time (core/parallel.h).  each_row hands every row to a per-thread row operation as two
// contiguous arrays (input row, output row): a row-major table is passed in
// place; a column-major one is copied a block of rows at a time into a small
// row-major buffer and the results are copied back, so that memory is read and
// written in column runs rather than one cache line per value.
#pragma once

#include "core/compensated_sum.h"
#include "core/parallel.h"
#include "core/transverse.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstddef>
#include <thread>
#include <vector>

namespace tavrik::core::cs::detail {

// Rows per claimed chunk, and per gathered block of a column-major table.
inline constexpr std::size_t chunk_rows = 64;
inline constexpr std::size_t block_rows = 8;
// Below this many cells per thread, more threads cost more than they save.
inline constexpr std::size_t cells_per_thread = std::size_t{1} << 17;

// Rows per claimed chunk of a table with `cols` columns: wide tables (a day of thousands
// of instruments) take smaller chunks, so that a year of dates still feeds every thread.
inline std::size_t rows_per_chunk(std::size_t cols) {
    const std::size_t by_cells = (std::size_t{1} << 16) / std::max<std::size_t>(cols, 1);
    return std::clamp(by_cells, block_rows, chunk_rows);
}

inline std::size_t thread_count(std::size_t rows, std::size_t cols) {
    const std::size_t per_chunk = rows_per_chunk(cols);
    const std::size_t chunks = (rows + per_chunk - 1) / per_chunk;
    std::size_t n = rows * cols / cells_per_thread;
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    n = std::min({n, hw, chunks});
    return std::max<std::size_t>(n, 1);
}

// Calls fn(r0, r1) for disjoint ranges covering [0, rows), possibly from several threads at
// once, with fn = make_fn() made once on each thread that takes part (its scratch is then
// set up once per thread, not once per range).  The first exception thrown by any call is
// rethrown here after every thread has finished.
template <class MakeFn>
void parallel_rows_each_thread(std::size_t rows, std::size_t cols, std::size_t per_chunk,
                               MakeFn&& make_fn) {
    const std::size_t nthreads = thread_count(rows, cols);
    if (nthreads <= 1) {
        if (rows > 0) make_fn()(std::size_t{0}, rows);
        return;
    }
    const std::size_t nchunks = (rows + per_chunk - 1) / per_chunk;
    parallel_for(nchunks, static_cast<unsigned>(nthreads), [&](auto& claim) {
        auto fn = make_fn();
        std::size_t c;
        while (claim(c)) {
            const std::size_t r0 = c * per_chunk;
            fn(r0, std::min(rows, r0 + per_chunk));
        }
    });
}

template <class Fn>
void parallel_rows(std::size_t rows, std::size_t cols, Fn&& fn) {
    parallel_rows_each_thread(rows, cols, rows_per_chunk(cols), [&] { return std::ref(fn); });
}

// Copies rows [r0, r0 + n) of a table into `buf`, row-major (n x t.cols).
inline void gather_rows(const double* x, const Table& t, std::size_t r0, std::size_t n,
                        double* buf) {
    if (t.layout == Layout::row_major) {
        std::copy(x + r0 * t.cols, x + (r0 + n) * t.cols, buf);
        return;
    }
    for (std::size_t c = 0; c < t.cols; ++c) {
        const double* src = x + c * t.rows + r0;
        for (std::size_t i = 0; i < n; ++i) buf[i * t.cols + c] = src[i];
    }
}

// Copies a row-major block of n rows back to rows [r0, r0 + n) of a table.
template <class T>
void scatter_rows(const T* buf, const Table& t, std::size_t r0, std::size_t n, T* out) {
    if (t.layout == Layout::row_major) {
        std::copy(buf, buf + n * t.cols, out + r0 * t.cols);
        return;
    }
    for (std::size_t c = 0; c < t.cols; ++c) {
        T* dst = out + c * t.rows + r0;
        for (std::size_t i = 0; i < n; ++i) dst[i] = buf[i * t.cols + c];
    }
}

// Runs a row operation over every row of `x`, writing `out` (same Table).
// make_op() is called once per thread and returns an object callable as
// op(const double* in_row, T* out_row, std::size_t row), both rows t.cols long.
template <class T, class MakeOp>
void each_row(std::span<const double> x, const Table& t, std::span<T> out, MakeOp&& make_op) {
    const double* xp = x.data();
    T* op_ = out.data();
    if (t.layout == Layout::row_major) {
        // rows are claimed a few at a time: with no gathering, a small claim costs little
        // and keeps every thread busy to the end
        const std::size_t per_chunk = std::max<std::size_t>(rows_per_chunk(t.cols) / 4, 1);
        parallel_rows_each_thread(t.rows, t.cols, per_chunk, [&] {
            return [&, op = make_op()](std::size_t r0, std::size_t r1) mutable {
                for (std::size_t r = r0; r < r1; ++r) op(xp + r * t.cols, op_ + r * t.cols, r);
            };
        });
        return;
    }
    parallel_rows_each_thread(t.rows, t.cols, rows_per_chunk(t.cols), [&] {
        return [&, op = make_op(), in = std::vector<double>(block_rows * t.cols),
                res = std::vector<T>(block_rows * t.cols)](std::size_t r0, std::size_t r1) mutable {
            for (std::size_t b = r0; b < r1; b += block_rows) {
                const std::size_t n = std::min(block_rows, r1 - b);
                gather_rows(xp, t, b, n, in.data());
                for (std::size_t i = 0; i < n; ++i)
                    op(in.data() + i * t.cols, res.data() + i * t.cols, b + i);
                scatter_rows(res.data(), t, b, n, op_);
            }
        };
    });
}

using core::CompensatedSum;

}  // namespace tavrik::core::cs::detail
