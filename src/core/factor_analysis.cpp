/*
 * Computes one date's factor statistics, and the summary of a series of portfolio returns.
 * Correlations and ranks share one mechanism: values become integer keys, a stable argsort orders
 * the keys, and ranks are read off the sorted runs and written back through the index vector. The
 * order left by average_ranks can be passed to first_ranks_from_order, which saves a second sort.
 * RankCut then maps such ranks to groups, and its prepare must succeed before group is called. The
 * key buffers are shared per thread, so their contents last only until the next ranking call on
 * that thread.
 */
#include "core/factor_analysis.h"
#include "core/ordering.h"
#include "core/quantile_edges_lazy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace tavrik::core::factor_analysis {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Scratch kept per thread to avoid an allocation on each call. The ranking functions overwrite
// both buffers, so no reference to their contents may be relied on across calls.
thread_local std::vector<std::uint64_t> tl_sorted;
thread_local std::vector<std::uint64_t> tl_keys;

}  // namespace

// An empty span returns true without reading v[0]. A NaN anywhere returns false, since NaN does
// not equal itself.
bool all_equal(std::span<const double> v) {
    for (double x : v) {
        if (!(x == v[0])) return false;
    }
    return true;
}

void average_ranks(std::span<const double> v, std::span<double> out,
                   std::vector<std::uint32_t>& idx) {
    const std::size_t n = v.size();
    std::vector<std::uint64_t>& keys = tl_keys;
    keys.resize(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = ordering::order_key(v[i]);
    std::vector<std::uint64_t>& sorted = tl_sorted;
    ordering::stable_argsort(keys, idx, sorted);
    // The callback receives a sorted place k and its rank; order[k] leads back to the original
    // position. Values {3, 1, 3} thus give ranks 2.5, 1, 2.5.
    ordering::tie_ranks(sorted, ordering::RankMethod::average,
                        [out, order = idx.data()](std::size_t k, double r) { out[order[k]] = r; });
}

double spearman_from_ranks(std::span<const double> xr, std::span<const double> y,
                           std::vector<std::uint32_t>& idx) {
    const std::size_t n = y.size();
    std::vector<std::uint64_t>& keys = tl_keys;
    keys.resize(n);
    bool constant = true;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = y[i];
        constant &= v == y[0];
        keys[i] = ordering::order_key(v);
    }
    // Only y is tested here. A constant x has every rank equal to m, so sxx and sxy stay 0 and the
    // final quotient 0 / 0 is NaN as well.
    if (constant) return nan;
    std::vector<std::uint64_t>& sorted = tl_sorted;
    ordering::stable_argsort(keys, idx, sorted);
    // y's average ranks are taken in sorted order and paired with x's ranks.  Average
    // ranks are multiples of 1/2 and their mean is (n + 1) / 2, so every product below is
    // a multiple of 1/4; below kExactRanks values every partial sum stays under 2^51 and
    // the sums are exact, whatever their order.
    constexpr std::size_t kExactRanks = 150000;
    const double m = 0.5 * static_cast<double>(n + 1);
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    // Above the limit the sums may round, so their order matters: regrouping this loop could
    // change the last bits of the result.
    if (n > kExactRanks) {
        for (std::size_t i = 0, j; i < n; i = j) {
            j = ordering::tie_end(sorted, i);
            const double dy = ordering::average_rank(i, j) - m;
            for (std::size_t k = i; k < j; ++k) {
                const double dx = xr[idx[k]] - m;
                sxy += dx * dy;
                sxx += dx * dx;
                syy += dy * dy;
            }
        }
    } else {
        // the centred rank of each sorted place, then the sums over four independent
        // accumulators each
        thread_local std::vector<double> dys;
        dys.resize(n);
        for (std::size_t i = 0, j; i < n; i = j) {
            j = ordering::tie_end(sorted, i);
            const double dy = ordering::average_rank(i, j) - m;
            for (std::size_t k = i; k < j; ++k) dys[k] = dy;
            // All members of a tie share one dy, so the run's squares are added in one product,
            // which is exact at this size.
            syy += static_cast<double>(j - i) * (dy * dy);
        }
        double a[4] = {0.0, 0.0, 0.0, 0.0}, b[4] = {0.0, 0.0, 0.0, 0.0};
        std::size_t k = 0;
        for (; k + 4 <= n; k += 4) {
            for (int u = 0; u < 4; ++u) {
                const double dx = xr[idx[k + u]] - m;
                a[u] += dx * dys[k + u];
                b[u] += dx * dx;
            }
        }
        // The up to three places left over go into the first accumulators; exact sums make the
        // choice irrelevant.
        for (; k < n; ++k) {
            const double dx = xr[idx[k]] - m;
            a[0] += dx * dys[k];
            b[0] += dx * dx;
        }
        sxy = (a[0] + a[1]) + (a[2] + a[3]);
        sxx = (b[0] + b[1]) + (b[2] + b[3]);
    }
    const double r = sxy / (std::sqrt(sxx) * std::sqrt(syy));
    return std::clamp(r, -1.0, 1.0);
}

double pearson(std::span<const double> x, std::span<const double> y) {
    const std::size_t n = x.size();
    if (all_equal(x) || all_equal(y)) return nan;
    long double sx = 0, sy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sx += x[i];
        sy += y[i];
    }
    const double mx = static_cast<double>(sx / n), my = static_cast<double>(sy / n);
    // NaN in either input reaches its mean and ends here. An infinite value may pass, but its
    // deviations become NaN in the scaling below, and the test on r catches that.
    if (std::isnan(mx) || std::isnan(my)) return nan;
    double ax = 0.0, ay = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        ax = std::max(ax, std::abs(x[i] - mx));
        ay = std::max(ay, std::abs(y[i] - my));
    }
    // centred, scaled by the largest deviation first so the norms cannot overflow
    long double nxx = 0, nyy = 0, sxy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const long double dx = (x[i] - mx) / ax, dy = (y[i] - my) / ay;
        nxx += dx * dx;
        nyy += dy * dy;
        sxy += dx * dy;
    }
    double r = static_cast<double>(sxy / (std::sqrt(nxx) * std::sqrt(nyy)));
    if (std::isnan(r)) return nan;
    r = std::clamp(r, -1.0, 1.0);
    // Two distinct points always lie on a line, so the coefficient is +1 or -1 up to rounding, and
    // rounding restores the exact value.
    if (n == 2) r = std::round(r);
    return r;
}

double spearman_t(double r, std::size_t n) {
    // n is converted before subtracting, so n below 2 gives a negative number rather than an
    // unsigned wrap. For r = 0.5 and n = 14, q = 12 / (1.5 * 0.5) = 16 and t = 2. With n above 2,
    // r = +-1 divides by zero and gives an infinite t of the same sign.
    const double dof = static_cast<double>(n) - 2.0;
    double q = dof / ((r + 1.0) * (1.0 - r));
    if (q < 0.0) q = 0.0;  // rounding; NaN stays NaN
    return r * std::sqrt(q);
}

std::size_t first_ranks(std::span<const double> v, bool ascending, std::span<double> out,
                        std::vector<std::uint32_t>& idx) {
    // Original position of each kept value. The sort sees only the compacted keys, so idx must go
    // through this list to reach out. For {5, NaN, 7, 5} the ranks are 1, NaN, 3, 2 ascending and
    // 2, NaN, 1, 3 descending.
    std::vector<std::uint32_t> where;
    std::vector<std::uint64_t>& keys = tl_keys;
    keys.clear();
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (std::isnan(v[i])) {
            out[i] = nan;
        } else {
            where.push_back(static_cast<std::uint32_t>(i));
            // the sort is stable, so equal values keep their order of appearance in
            // either direction
            keys.push_back(ordering::order_key(v[i], ascending));
        }
    }
    ordering::stable_argsort(keys, idx, tl_sorted);
    for (std::size_t k = 0; k < idx.size(); ++k) out[where[idx[k]]] = static_cast<double>(k + 1);
    return idx.size();
}

void first_ranks_from_order(std::span<const double> v, std::span<const std::uint32_t> order,
                            bool ascending, std::span<double> out) {
    const std::size_t n = order.size();
    if (ascending) {
        for (std::size_t k = 0; k < n; ++k) out[order[k]] = static_cast<double>(k + 1);
        return;
    }
    // largest first: runs of equal values from the top down, each in position order
    double rank = 1.0;
    std::size_t end = n;
    while (end > 0) {
        // Simply reversing the order would also reverse ties. For v = {5, 7, 5} and order {0, 2,
        // 1}, the 7 gets rank 1, then the run of fives is walked forwards, giving position 0 rank
        // 2 and position 2 rank 3.
        std::size_t begin = end - 1;
        while (begin > 0 && v[order[begin - 1]] == v[order[end - 1]]) --begin;
        for (std::size_t k = begin; k < end; ++k) out[order[k]] = rank++;
        end = begin;
    }
}

bool rank_cut_edges(std::size_t n, long long q, std::vector<double>& edges) {
    if (q < 1) return false;
    const std::size_t num = static_cast<std::size_t>(q) + 1;
    // With n == 0 the edges stay NaN: a single bin is still accepted, and more bins are refused as
    // repeats.
    edges.assign(num, nan);
    // The probabilities 0, 1/q, ..., 1 as an evenly spaced float range gives them, each
    // nudged up by one ulp where q * p misses its integer.
    const double step = 1.0 / static_cast<double>(q);
    std::vector<double> p(num);
    for (std::size_t i = 0; i < num; ++i) p[i] = static_cast<double>(i) * step + 0.0;
    p[num - 1] = 1.0;
    for (std::size_t i = 0; i < num; ++i) {
        if (static_cast<double>(q) * p[i] != static_cast<double>(i)) {
            p[i] = std::nextafter(p[i], 1.0);
        }
    }
    if (n > 0) {
        // linear interpolation between the sorted ranks 1..n
        const double last = static_cast<double>(n - 1);
        for (std::size_t i = 0; i < num; ++i) {
            const double virt = last * p[i];
            // The top edge is n itself; interpolating there would involve rank n + 1, which does
            // not exist.
            if (virt >= last) {
                edges[i] = static_cast<double>(n);
                continue;
            }
            const double prev = std::floor(virt);
            // For n = 10 and q = 4, p = 0.25 gives virt = 2.25 and the edge 3.25; the full list is
            // 1, 3.25, 5.5, 7.75, 10.
            edges[i] = cs::lerp(prev + 1.0, prev + 2.0, virt - prev);
        }
    }
    // repeated edges refuse the cut, except for a single bin
    if (num != 2) {
        // Sorting a copy puts equal edges side by side while edges keeps its own order. The
        // comparison places NaN last, because plain < would not be a valid ordering with NaN
        // present.
        std::vector<double> sorted(edges);
        std::sort(sorted.begin(), sorted.end(),
                  [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); });
        for (std::size_t i = 1; i < num; ++i) {
            const bool same =
                sorted[i] == sorted[i - 1] || (std::isnan(sorted[i]) && std::isnan(sorted[i - 1]));
            if (same) return false;
        }
    }
    return true;
}

namespace {

// Group of rank r from its left insertion point `id` among `len` edges, the lowest of
// which belongs to the first group.
long long group_at(std::size_t id, std::size_t len, double r, double lowest) {
    // Groups are open on the left and closed on the right, except that the lowest edge belongs to
    // group 0. With edges 1, 3.25, 5.5, 7.75, 10, rank 1 is moved from id 0 to 1 and gets group 0,
    // rank 4 has id 2 and gets group 1, and rank 11 has id 5 = len and gets -1.
    if (r == lowest) id = 1;
    return (id == 0 || id == len) ? -1 : static_cast<long long>(id - 1);
}

long long listed_group(std::span<const double> edges, double r) {
    if (std::isnan(r) || edges.empty()) return -1;
    const auto id =
        static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), r) - edges.begin());
    return group_at(id, edges.size(), r, edges[0]);
}

}  // namespace

bool RankCut::prepare(std::size_t n, long long q) {
    lazy_ = false;
    if (q < 1) return false;
    bins_ = static_cast<std::size_t>(q);
    // the cross-sectional quantile's choice between listing and bisecting
    if (bins_ <= 4 * n + 4096) return rank_cut_edges(n, q, edges_);
    if (n < 2) return false;  // every edge alike: a single rank, or none
    if (bins_ >= cs::kSureRepeat || bins_ > cs::kBisectable) return false;
    ranks_.resize(n);
    std::iota(ranks_.begin(), ranks_.end(), 1.0);
    // Bisection finds the right place only among increasing edges, so any other verdict refuses
    // the cut. lazy_ is set only after this check.
    if (cs::LazyEdges(ranks_, bins_).check() != cs::LazyEdges::Verdict::Increasing) return false;
    lazy_ = true;
    return true;
}

long long RankCut::group(double rank) const {
    if (!lazy_) return listed_group(edges_, rank);
    if (std::isnan(rank)) return -1;
    // Rebuilt from ranks_ on each call, so ranks_ must stay as prepare left it. The bins_ + 1
    // passed below is the edge count, matching edges.size() in the listed case.
    const cs::LazyEdges edges(ranks_, bins_);
    return group_at(edges.lower_bound(rank), bins_ + 1, rank, edges.edge(0));
}

double weighted_portfolio_return(std::span<const double> f, std::span<const double> r,
                                 bool ascending) {
    double sum = 0.0;
    std::size_t count = 0;
    for (double v : f) {
        if (!std::isnan(v)) {
            sum += v;
            ++count;
        }
    }
    const double mean = count > 0 ? sum / static_cast<double>(count) : nan;
    double gross = 0.0;
    for (double v : f) {
        const double d = std::abs(v - mean);
        if (!std::isnan(d)) gross += d;
    }
    double a = 0.0, b = 0.0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        double w = (f[i] - mean) / gross;
        // Skips missing factors, and every stock when all present values equal the mean: gross is
        // then 0 and each weight is 0 / 0. Both sums stay 0 and the result is 1 / 1 - 1 = 0.
        if (std::isnan(w)) continue;
        if (ascending) w = -w;
        a += w * (r[i] + 1.0);
        b += w;
    }
    // Factors {1, 3} have mean 2 and gross 2, hence weights -0.5 and 0.5. Returns 0.1 and 0.2 give
    // a = 0.05 and b = 0, so the result is 0.05.
    return (a + 1.0) / (b + 1.0) - 1.0;
}

PortfolioSummary summarize_portfolio(std::span<const double> returns) {
    PortfolioSummary out;
    const std::size_t m = returns.size();
    out.shifted.resize(m);
    // The last return has no later date to move to and enters none of the figures.
    for (std::size_t i = 0; i < m; ++i) out.shifted[i] = i == 0 ? 0.0 : returns[i - 1];

    double running = 0.0, peak = 0.0, worst = nan;
    for (std::size_t i = 0; i < m; ++i) {
        const double l = std::log1p(out.shifted[i]);
        double cum = nan;
        // A NaN return adds nothing to the running sum, but it makes cum NaN and through it the
        // peak, so only dates before the first NaN can set the drawdown.
        if (!std::isnan(l)) {
            running += l;
            cum = std::exp(running);
        }
        // the running maximum carries a NaN forward
        peak = i == 0 ? cum : (std::isnan(peak) || std::isnan(cum) ? nan : std::max(peak, cum));
        // Shifted returns 0, 0.1, -0.2 give values 1, 1.1, 0.88 and a drawdown of 0.22 / 1.1 =
        // 0.2.
        const double dd = (peak - cum) / peak;
        if (!std::isnan(dd) && (std::isnan(worst) || dd > worst)) worst = dd;
    }
    out.max_drawdown = worst;

    double s = 0.0;
    std::size_t count = 0;
    for (double v : out.shifted) {
        if (!std::isnan(v)) {
            s += v;
            ++count;
        }
    }
    // The sample deviation divides by count - 1, so it needs two values. The leading 0 counts as
    // one of them.
    if (count < 2) {
        out.std = nan;
    } else {
        const double mean = s / static_cast<double>(count);
        double ss = 0.0;
        for (double v : out.shifted) {
            if (!std::isnan(v)) ss += (v - mean) * (v - mean);
        }
        out.std = std::sqrt(ss / static_cast<double>(count - 1));
    }
    return out;
}

}  // namespace tavrik::core::factor_analysis
