// Per-date measures of a factor analysis: correlations (the statistics that the usual
// statistics library reports for Spearman and Pearson correlation), quantile groups of
// `first` ranks cut the way the usual table library's quantile cut cuts them, the
// factor-weighted portfolio and its closing statistics.
//
// Everything works on one date's cross-section: plain float64 spans in pool order, NaN
// for missing.  No Python headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrik::core::factor_analysis {

// ---- correlation ---------------------------------------------------------------------

// Average ranks (1-based, ties share the mean of their positions) of values without NaN.
// On return `order` holds the positions in ascending order of value, equal values (-0.0
// and 0.0 among them) in position order.
void average_ranks(std::span<const double> v, std::span<double> out,
                   std::vector<std::uint32_t>& order);

// Spearman's coefficient of `y` against x given by its average ranks `xr` (both without
// NaN, equal length n >= 2).  NaN when either side is constant.  Clipped to [-1, 1].
double spearman_from_ranks(std::span<const double> xr, std::span<const double> y,
                           std::vector<std::uint32_t>& scratch);

// Pearson's coefficient of x and y (equal length n >= 2), centred and scaled as the
// statistics library does.  NaN when a side is constant or holds NaN.  Clipped to [-1, 1];
// rounded to +-1 for n == 2.
double pearson(std::span<const double> x, std::span<const double> y);

// Spearman's t statistic for coefficient r over n observations (n - 2 degrees of freedom).
double spearman_t(double r, std::size_t n);

bool all_equal(std::span<const double> v);

// ---- quantile groups -----------------------------------------------------------------

// `first` ranks (1..n over the non-NaN entries; ties in order of appearance; largest value
// first when !ascending).  NaN entries get NaN.  Returns n.
std::size_t first_ranks(std::span<const double> v, bool ascending, std::span<double> out,
                        std::vector<std::uint32_t>& scratch);

// The `first` ranks of values without NaN from their `order` as average_ranks leaves it:
// the same ranks first_ranks gives them.
void first_ranks_from_order(std::span<const double> v, std::span<const std::uint32_t> order,
                            bool ascending, std::span<double> out);

// Bin edges of the cut of the ranks 1..n into q groups.  False when the cut is refused
// (q < 1, or repeated edges with more than two edges).
bool rank_cut_edges(std::size_t n, long long q, std::vector<double>& edges);

// The cut itself, whatever q: the edges are listed as rank_cut_edges lists them, or, with
// many more groups than ranks, found by bisection (core/quantile_edges_lazy.h), so that the
// work and the memory follow n, not q; at most n groups have members.
class RankCut {
public:
    // False when the cut is refused, as rank_cut_edges refuses it, and for a q whose edges
    // could only be told apart by listing more of them than any memory holds.
    bool prepare(std::size_t n, long long q);
    // Group (0-based) of a rank under the prepared cut; -1 for NaN or outside the edges.
    long long group(double rank) const;
    // True when the edges are listed: then there are no more groups than 4n + 4096.
    bool listed() const { return !lazy_; }

private:
    std::vector<double> edges_;  // the listed edges
    std::vector<double> ranks_;  // 1..n, when the edges are found by bisection
    std::size_t bins_ = 0;
    bool lazy_ = false;
};

// ---- factor-weighted portfolio -------------------------------------------------------

// Return of the portfolio weighted by the demeaned factor values scaled to unit gross
// exposure (negated when `ascending`): (sum w (r + 1) + 1) / (sum w + 1) - 1 over the
// stocks with a weight.  A missing return of a weighted stock gives NaN; no weight gives 0.
double weighted_portfolio_return(std::span<const double> f, std::span<const double> r,
                                 bool ascending);

struct PortfolioSummary {
    std::vector<double> shifted;  // the returns moved one date later, the first 0
    double max_drawdown;          // NaN when there is no value
    double std;                   // sample deviation of `shifted`, NaN entries skipped
};

PortfolioSummary summarize_portfolio(std::span<const double> returns);

}  // namespace tavrik::core::factor_analysis
