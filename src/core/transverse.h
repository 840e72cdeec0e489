// Cross-sectional table kernels: per-date statistics across instruments.
//
// Every kernel reads a date-by-instrument table of float64 (rows are dates,
// columns are instruments) and writes a caller-provided table of the same shape
// and layout.  Rows are independent, so large tables are split into row blocks
// that run on several threads.  The kernels are pure: no global state, inputs
// are never written, and they may be called from any thread.
//
// Missing values are NaN.  Which kernels treat +-inf as missing is stated per
// kernel below.
#pragma once

#include "core/ordering.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrik::core::cs {

enum class Layout : unsigned char {
    row_major,  // element (r, c) at r * cols + c
    col_major,  // element (r, c) at c * rows + r (a pandas float block's layout)
};

// Shape and memory order of a table; inputs and outputs of one call share it.
struct Table {
    std::size_t rows = 0;
    std::size_t cols = 0;
    Layout layout = Layout::row_major;

    std::size_t size() const { return rows * cols; }
    std::size_t at(std::size_t r, std::size_t c) const {
        return layout == Layout::row_major ? r * cols + c : c * rows + r;
    }
};

// ---- layout ----------------------------------------------------------------

// Copies a column-major table `x` of shape `t` into `out` in row-major order, NaN where
// `keep` (a column-major byte table of the same shape, or empty) holds 0.  Rows are
// independent, so the kernels give the same numbers on either copy.
void to_row_major(std::span<const double> x, Table t, std::span<const std::uint8_t> keep,
                  std::span<double> out);

// Copies a table `x` of shape `t` into `out` in the same order, NaN where `keep` (a
// column-major byte table of the same shape) holds 0.
void copy_kept(std::span<const double> x, Table t, std::span<const std::uint8_t> keep,
               std::span<double> out);

// ---- scale, demean, zscore -------------------------------------------------
// Row statistics leave out NaN and +-inf; the values themselves are combined
// with their row's statistic by plain IEEE arithmetic (so an infinity stays
// infinite and 0/0 gives NaN).

// out = (x / sum of |x| over the row's finite values) * to.
// A row without finite values has sum 0.
void scale(std::span<const double> x, Table t, double to, std::span<double> out);

// out = x - mean of the row's finite values (NaN when there are none).
void demean(std::span<const double> x, Table t, std::span<double> out);

// out = (x - mean) / sample standard deviation (ddof 1) of the row's finite
// values; the deviation is NaN for fewer than two of them.  Equal finite values
// give an exact 0 deviation, so their z-scores are NaN, never rounding noise.
void zscore(std::span<const double> x, Table t, std::span<double> out);

// ---- rank, top, bottom -----------------------------------------------------
// Ranks within each row; NaN is missing and keeps a NaN rank, +-inf are the
// extreme values.  Ties are resolved by `method`; `first` ranks ties in column
// order (for either direction).  The methods and the order are those of core/ordering.h.

using ordering::rank_method_named;
using ordering::RankMethod;

// Ranks from 1; with pct, divided by the row's count of non-NaN values
// (by its number of distinct values for dense).
void rank(std::span<const double> x, Table t, RankMethod method, bool ascending, bool pct,
          std::span<double> out);

// 1 where the row's `first` rank (largest value ranked 1; with pct divided by
// the row's count) is <= threshold, 0 elsewhere, NaN included.
void top(std::span<const double> x, Table t, double threshold, bool pct,
         std::span<std::int64_t> out);
// As `top`, ranking the smallest value 1.
void bottom(std::span<const double> x, Table t, double threshold, bool pct,
            std::span<std::int64_t> out);

// ---- quantile --------------------------------------------------------------

// The bins + 1 cut edges of one date: quantiles 0, 1/bins, ..., 1 of `sorted`
// (the date's non-NaN values in ascending order) by linear interpolation,
// each fraction rounded up to the next double when bins * fraction is not
// exactly its integer.  An infinite neighbour can make an edge NaN.
std::vector<double> quantile_edges(std::span<const double> sorted, std::size_t bins);

// Edge i of quantile_edges(sorted, bins), computed alone.
double quantile_edge(std::span<const double> sorted, std::size_t bins, std::size_t i);

// Whether `edges` holds a value twice (NaN counting as one value); two edges
// are never a repeat.
bool quantile_edges_repeat(std::span<const double> edges);

inline constexpr std::size_t no_row = static_cast<std::size_t>(-1);

// Group number of every value by its date's quantile edges: a value in
// (e[k-1], e[k]] gets group k, the lowest edge itself group 1; groups count
// from the lowest values when ascending, from the highest otherwise.  NaN and
// values outside the edges give NaN.  A date with fewer than two non-NaN values
// gives a NaN row.  Returns the first row whose edges repeat (the rows are
// then unspecified), or no_row.  The work and memory of a row of finite values
// depend on its values, not on bins: the edges are then not listed but found
// by bisection.
std::size_t quantile(std::span<const double> x, Table t, std::size_t bins, bool ascending,
                     std::span<double> out);

// ---- industry kernels ------------------------------------------------------
// group[c] is column c's industry, 0 <= group < ngroups, or -1 for none.
// Group means are over the members' finite values on each date; infinities
// count as missing.

// Finite values minus their industry's mean; NaN elsewhere, and for columns
// without an industry.
void industry_neutralize(std::span<const double> x, Table t, std::span<const std::int32_t> group,
                         std::size_t ngroups, std::span<double> out);

// Finite values kept; every other value becomes its industry's mean on that
// date, or NaN when the industry has no value then or the column no industry.
void fillna(std::span<const double> x, Table t, std::span<const std::int32_t> group,
            std::size_t ngroups, std::span<double> out);

// ---- regression ------------------------------------------------------------

// Per date, least-squares residuals of y on the regressor tables `xs` (and a
// constant column when add_const), over the columns finite in y and every
// regressor; other cells are NaN.  Rank-deficient designs project onto the
// span of the singular directions above sqrt(1e-15) of the largest, i.e. the
// cut-off that a pseudo-inverse of the normal matrix with rcond 1e-15 uses.
// All tables share `t`.
void regression(std::span<const double> y, std::span<const std::span<const double>> xs, Table t,
                bool add_const, std::span<double> out);

}  // namespace tavrik::core::cs
