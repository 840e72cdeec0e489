// Picking one date per calendar period.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrik::core::rebalancing_dates {

// Dates are given by their period codes, in index order.  The dates are grouped by code
// in ascending code order, each group keeping index order; a group with at least
// `min_count` dates gives the position (into the index) of its date at `pos` (counted from
// 0 at the group's first date, or back from its last date when negative: -1 is the last).
// Positions come back in ascending period order.  Dates whose code is kMissingPeriod
// (pandas' NaT code) belong to no period and are left out.
constexpr std::int64_t kMissingPeriod = INT64_MIN;
std::vector<std::size_t> pick_per_period(std::span<const std::int64_t> period_codes,
                                         std::size_t min_count, long long pos);

}  // namespace tavrik::core::rebalancing_dates
