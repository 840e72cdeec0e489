#include "core/ordering.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace tavrik::core::ordering {

namespace {

// Below this many keys a comparison sort costs less than the radix passes.
constexpr std::size_t kComparisonSortBelow = 256;

// Sorts places [a, b) of (sorted, order) by (key, position): the order of a stable sort.
void sort_by_key_and_position(std::vector<std::uint64_t>& sorted, std::vector<std::uint32_t>& order,
                              std::size_t a, std::size_t b) {
    thread_local std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;
    pairs.resize(b - a);
    for (std::size_t i = a; i < b; ++i) pairs[i - a] = {sorted[i], order[i]};
    std::sort(pairs.begin(), pairs.end());
    for (std::size_t i = a; i < b; ++i) {
        sorted[i] = pairs[i - a].first;
        order[i] = pairs[i - a].second;
    }
}

void comparison_sort(std::span<const std::uint64_t> keys, std::vector<std::uint32_t>& order,
                     std::vector<std::uint64_t>& sorted) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        order[i] = static_cast<std::uint32_t>(i);
        sorted[i] = keys[i];
    }
    sort_by_key_and_position(sorted, order, 0, keys.size());
}

}  // namespace

// Each key is mapped to a 22-bit digit, (key - min) >> shift, which never decreases as the
// key grows; the digit is packed with the position into one word (n < 2^31) and the words
// are sorted by a least-significant-digit radix sort on the digit: two passes of 11 bits,
// both histograms counted in one pass, a pass in which every word has the same digit
// skipped.  Words with the same digit (keys within about 1/4M of the keys' range of each
// other) then come out in position order and are put in order of their whole keys by
// insertion.  Should that insertion have much to move (keys bunched far closer together
// than their range, as with a few outliers), the keys are sorted by comparison instead.
void stable_argsort(std::span<const std::uint64_t> keys, std::vector<std::uint32_t>& order,
                    std::vector<std::uint64_t>& sorted) {
    constexpr int kBits = 11, kPasses = 2, kLow = 31;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    constexpr std::uint64_t kLowMask = (std::uint64_t{1} << kLow) - 1;
    const std::size_t n = keys.size();
    order.resize(n);
    sorted.resize(n);
    if (n < kComparisonSortBelow || n > kLowMask) {
        comparison_sort(keys, order, sorted);
        return;
    }
    std::uint64_t lo = keys[0], hi = keys[0];
    for (std::uint64_t k : keys) {
        lo = k < lo ? k : lo;
        hi = k > hi ? k : hi;
    }
    const int width = std::bit_width(hi - lo);
    const int shift = width > kBits * kPasses ? width - kBits * kPasses : 0;
    thread_local std::vector<std::uint64_t> words, spare;
    words.resize(n);
    spare.resize(n);
    std::uint32_t count[kPasses][kBuckets] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t w = (((keys[i] - lo) >> shift) << kLow) | i;
        words[i] = w;
        for (int p = 0; p < kPasses; ++p) ++count[p][(w >> (kLow + p * kBits)) & (kBuckets - 1)];
    }
    for (int p = 0; p < kPasses; ++p) {
        const int at = kLow + p * kBits;
        std::uint32_t* c = count[p];
        if (c[(words[0] >> at) & (kBuckets - 1)] == n) continue;
        std::uint32_t sum = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::uint32_t t = c[b];
            c[b] = sum;
            sum += t;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t w = words[i];
            spare[c[(w >> at) & (kBuckets - 1)]++] = w;
        }
        words.swap(spare);
    }
    for (std::size_t i = 0; i < n; ++i) {
        order[i] = static_cast<std::uint32_t>(words[i] & kLowMask);
        sorted[i] = keys[order[i]];
    }
    if (shift == 0) return;             // the digits were the whole keys
    std::size_t budget = 8 * n + 1024;  // element moves allowed before sorting by comparison
    for (std::size_t i = 1; i < n; ++i) {
        if (sorted[i - 1] <= sorted[i]) continue;  // equal keys are already in position order
        const std::uint64_t k = sorted[i];
        const std::uint32_t x = order[i];
        std::size_t j = i;
        while (j > 0 && sorted[j - 1] > k) {
            sorted[j] = sorted[j - 1];
            order[j] = order[j - 1];
            --j;
        }
        sorted[j] = k;
        order[j] = x;
        const std::size_t moved = i - j;
        if (moved > budget) {
            comparison_sort(keys, order, sorted);
            return;
        }
        budget -= moved;
    }
}

std::size_t dense_ranks(std::span<const std::uint64_t> keys, std::vector<std::uint32_t>& rank) {
    thread_local std::vector<std::uint32_t> order;
    thread_local std::vector<std::uint64_t> sorted;
    stable_argsort(keys, order, sorted);
    rank.resize(keys.size());
    std::uint32_t group = 0;
    for (std::size_t i = 0, j; i < sorted.size(); i = j, ++group) {
        j = tie_end(sorted, i);
        for (std::size_t k = i; k < j; ++k) rank[order[k]] = group;
    }
    return group;
}

}  // namespace tavrik::core::ordering
