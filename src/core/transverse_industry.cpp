// industry_neutralize and fillna: each date's values against their industry's mean.
#include "core/transverse.h"
#include "core/transverse_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace tavrik::core::cs {

namespace {

// Computes each industry's mean over its finite values on one date, then either subtracts it from
// the members or puts it in place of their non-finite cells. Both kernels check the labels first,
// because the row code indexes the group arrays with them unchecked. Each row function handed to
// each_row owns a GroupMeans as scratch space, and compute must run on a row before its means are
// read.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

void check_groups(std::span<const std::int32_t> group, std::size_t ngroups, const Table& t) {
    if (group.size() != t.cols) {
        throw std::invalid_argument("industry groups: one entry per column is required");
    }
    for (const std::int32_t g : group) {
        // The g >= 0 test guards the cast, since -1 turned into std::size_t would be huge and be
        // refused. With ngroups 0 only -1 passes.
        if (g < -1 || (g >= 0 && static_cast<std::size_t>(g) >= ngroups)) {
            throw std::invalid_argument("industry groups: entries must lie in [-1, ngroups)");
        }
    }
}

// Per-date means of each group's finite values, reused row after row.
struct GroupMeans {
    std::vector<detail::CompensatedSum> sum;
    std::vector<std::size_t> count;
    std::vector<double> lo, hi, mean;

    explicit GroupMeans(std::size_t ngroups)
        : sum(ngroups), count(ngroups), lo(ngroups), hi(ngroups), mean(ngroups) {}

    void compute(const double* in, std::span<const std::int32_t> group) {
        std::fill(sum.begin(), sum.end(), detail::CompensatedSum{});
        std::fill(count.begin(), count.end(), std::size_t{0});
        // Opposite infinities let a group's first finite value set both bounds.
        std::fill(lo.begin(), lo.end(), inf);
        std::fill(hi.begin(), hi.end(), -inf);
        for (std::size_t c = 0; c < group.size(); ++c) {
            const std::int32_t g = group[c];
            const double v = in[c];
            if (g < 0 || !std::isfinite(v)) continue;
            sum[g].add(v);
            ++count[g];
            lo[g] = std::min(lo[g], v);
            hi[g] = std::max(hi[g], v);
        }
        // A group with no finite value gets NaN without reaching std::clamp, whose bounds would
        // then be inf and -inf, the wrong way round. Members 1, 2 and 6 give 9 / 3 = 3.
        for (std::size_t g = 0; g < mean.size(); ++g) {
            // Kept within the members' range, so equal members give exact zeros.
            mean[g] = count[g] == 0 ? nan
                                    : std::clamp(sum[g].value() / static_cast<double>(count[g]),
                                                 lo[g], hi[g]);
        }
    }
};

}  // namespace

void industry_neutralize(std::span<const double> x, Table t, std::span<const std::int32_t> group,
                         std::size_t ngroups, std::span<double> out) {
    check_groups(group, ngroups, t);
    detail::each_row(x, t, out, [&] {
        return [&, gm = GroupMeans(ngroups)](const double* in, double* o, std::size_t) mutable {
            gm.compute(in, group);
            for (std::size_t c = 0; c < t.cols; ++c) {
                const std::int32_t g = group[c];
                // A finite member was itself counted by compute, so its group is not empty here.
                // Members 1, 2 and 6 become -2, -1 and 3.
                o[c] = (g < 0 || !std::isfinite(in[c])) ? nan : in[c] - gm.mean[g];
            }
        };
    });
}

void fillna(std::span<const double> x, Table t, std::span<const std::int32_t> group,
            std::size_t ngroups, std::span<double> out) {
    check_groups(group, ngroups, t);
    detail::each_row(x, t, out, [&] {
        return [&, gm = GroupMeans(ngroups)](const double* in, double* o, std::size_t) mutable {
            gm.compute(in, group);
            for (std::size_t c = 0; c < t.cols; ++c) {
                const std::int32_t g = group[c];
                if (std::isfinite(in[c])) {
                    o[c] = in[c];
                } else {
                    // With groups {0, 0, 0, 1}, a row {2, NaN, 4, inf} becomes {2, 3, 4, NaN}, as
                    // group 1 has no finite value.
                    o[c] = g < 0 ? nan : gm.mean[g];
                }
            }
        };
    });
}

}  // namespace tavrik::core::cs
