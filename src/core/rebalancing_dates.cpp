#include "core/rebalancing_dates.h"

#include <algorithm>

namespace tavrik::core::rebalancing_dates {

std::vector<std::size_t> pick_per_period(std::span<const std::int64_t> period_codes,
                                         std::size_t min_count, long long pos) {
    std::vector<std::size_t> order;
    order.reserve(period_codes.size());
    for (std::size_t i = 0; i < period_codes.size(); ++i) {
        if (period_codes[i] != kMissingPeriod) {
            order.push_back(i);
        }
    }
    // stable: the dates of one period keep their index order
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return period_codes[a] < period_codes[b];
    });
    std::vector<std::size_t> picked;
    for (std::size_t start = 0; start < order.size();) {
        std::size_t end = start + 1;
        while (end < order.size() && period_codes[order[end]] == period_codes[order[start]]) {
            ++end;
        }
        const std::size_t count = end - start;
        if (count >= min_count) {
            const long long at = pos >= 0 ? pos : static_cast<long long>(count) + pos;
            if (at >= 0 && at < static_cast<long long>(count)) {
                picked.push_back(order[start + static_cast<std::size_t>(at)]);
            }
        }
        start = end;
    }
    return picked;
}

}  // namespace tavrik::core::rebalancing_dates
