// The order the kernels sort and rank by, and the tools built on it: keys, one stable
// argsort, dense ranks and the ranks of ties.
//
// The order
// ---------
// Numbers in their numeric order, the infinities at the two ends and -0.0 equal to 0.0;
// every NaN equal to every other NaN and above every number.  Integers in their order.
// `order_key` maps a value to an unsigned 64-bit key that orders the same way (a before b
// exactly when key(a) < key(b), equal values equal keys), so that values are sorted and
// compared as keys; the complement of a key gives the descending order.  `order_le` and
// `order_lt` compare two values in that order without forming keys.  A ranking that
// leaves NaN out keys only the other values.
//
// Ties
// ----
// A stable sort keeps equal keys in position order, so the place of a value in it is its
// `first` rank; the other methods rank each run of equal keys as a whole: `average` the
// mean of the run's places, `min` its first, `max` its last, `dense` the run's number
// among the distinct values.  Ranks are 1-based.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tavrik::core::ordering {

// ---- the order -------------------------------------------------------------------------

inline std::uint64_t order_key(double v) {
    if (std::isnan(v)) return ~std::uint64_t{0};
    v += 0.0;  // -0.0 -> 0.0: equal values, equal keys
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    // negative numbers flipped whole, the others with the sign bit set
    return (b >> 63) != 0 ? ~b : (b | (std::uint64_t{1} << 63));
}
inline std::uint64_t order_key(std::int64_t v) {
    return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
}
inline std::uint64_t order_key(std::uint64_t v) { return v; }

// The key in ranking direction: descending order is the complemented key.
inline std::uint64_t order_key(double v, bool ascending) {
    const std::uint64_t k = order_key(v);
    return ascending ? k : ~k;
}

// a <= b in the order, on the values themselves.
template <class T>
bool order_le(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        return std::isnan(b) || a <= b;
    } else {
        return a <= b;
    }
}

// a strictly before b in the order (NaN after every number).
template <class T>
bool order_lt(T a, T b) {
    return !order_le(b, a);
}

// ---- sorting ---------------------------------------------------------------------------

// A stable argsort: `order` receives the positions 0..n-1 of `keys` in ascending order of
// key, equal keys in position order, and `sorted` the keys in that order.
void stable_argsort(std::span<const std::uint64_t> keys, std::vector<std::uint32_t>& order,
                    std::vector<std::uint64_t>& sorted);

// Dense ranks of the keys from 0: rank[k] = the number of distinct keys below keys[k].
// Returns the number of distinct keys.
std::size_t dense_ranks(std::span<const std::uint64_t> keys, std::vector<std::uint32_t>& rank);

// ---- ties ------------------------------------------------------------------------------

enum class RankMethod : unsigned char { average, min, max, first, dense };

// The method of that name ("average", "min", "max", "first", "dense"); false for any other.
inline bool rank_method_named(std::string_view name, RankMethod& out) {
    if (name == "average")
        out = RankMethod::average;
    else if (name == "min")
        out = RankMethod::min;
    else if (name == "max")
        out = RankMethod::max;
    else if (name == "first")
        out = RankMethod::first;
    else if (name == "dense")
        out = RankMethod::dense;
    else
        return false;
    return true;
}

// The end of the run of equal keys of `sorted` (ascending) that starts at place i: runs
// are walked as  for (i = 0; i < n; i = j) { j = tie_end(sorted, i); ... }.
inline std::size_t tie_end(std::span<const std::uint64_t> sorted, std::size_t i) {
    std::size_t j = i + 1;
    while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
    return j;
}

// The mean of the 1-based places i + 1 .. j of the run [i, j).
inline double average_rank(std::size_t i, std::size_t j) {
    return static_cast<double>(i + 1 + j) / 2.0;
}

// The rank of place k of the run [i, j), the run being the group-th distinct value.
inline double tie_rank(RankMethod method, std::size_t i, std::size_t j, std::size_t k,
                       std::size_t group) {
    switch (method) {
        case RankMethod::average: return average_rank(i, j);
        case RankMethod::min: return static_cast<double>(i + 1);
        case RankMethod::max: return static_cast<double>(j);
        case RankMethod::first: return static_cast<double>(k + 1);
        case RankMethod::dense: return static_cast<double>(group);
    }
    return 0.0;
}

// Calls put(k, rank) for every place k of `sorted` (ascending keys, as stable_argsort
// leaves them) with its rank under `method`.  Returns the number of distinct keys.  `put`
// should capture what it reads by value: read through references, a double may be the
// target of the ranks it stores, and is loaded again for every place.
template <class Put>
std::size_t tie_ranks(std::span<const std::uint64_t> sorted, RankMethod method, Put&& put) {
    const std::size_t n = sorted.size();
    std::size_t groups = 0;
    for (std::size_t i = 0; i < n;) {
        ++groups;
        if (i + 1 == n || sorted[i + 1] != sorted[i]) {
            // a value of its own: every method ranks it at its place (dense: its group)
            put(i, static_cast<double>(method == RankMethod::dense ? groups : i + 1));
            ++i;
            continue;
        }
        const std::size_t j = tie_end(sorted, i);
        for (std::size_t k = i; k < j; ++k) put(k, tie_rank(method, i, j, k, groups));
        i = j;
    }
    return groups;
}

}  // namespace tavrik::core::ordering
