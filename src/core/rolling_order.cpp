// Rolling kernels where equality decides: count, ts_rank, product, ts_argmax,
// ts_argmin.  Results are exact (integers, positions, IEEE products).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "core/ordering.h"
#include "core/rolling.h"
#include "core/rolling_detail.h"

namespace tavrik::core::ts {

namespace {

template <class T>
bool is_nan(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        return std::isnan(v);
    } else {
        return false;
    }
}

// Up to this window, counting the older values directly beats the tree.
constexpr std::size_t kDirectRankWindow = 64;

}  // namespace

template <class T, class Out>
void count(std::span<const T> x, std::size_t window, std::span<Out> out) {
    std::int64_t c = 0;
    detail::slide(
        x.size(), window, [&](std::size_t k) { c += x[k] != T(0); },
        [&](std::size_t i) { out[i] = static_cast<Out>(c); },
        [&](std::size_t i) { c -= x[i] != T(0); });
}

template <class T>
void ts_rank(std::span<const T> x, std::size_t window, std::span<double> out) {
    const std::size_t n = x.size();
    if (n < window) {
        return;
    }
    const double w = static_cast<double>(window);
    if (window <= kDirectRankWindow) {
        for (std::size_t i = 0; i + window <= n; ++i) {
            const T newest = x[i + window - 1];
            std::size_t c = 0;
            for (std::size_t j = i; j + 1 < i + window; ++j) {
                c += ordering::order_le(x[j], newest);
            }
            out[i] = static_cast<double>(c) / w;
        }
        return;
    }
    std::vector<std::uint64_t> key(n);
    for (std::size_t k = 0; k < n; ++k) {
        key[k] = ordering::order_key(x[k]);
    }
    std::vector<std::uint32_t> rank;
    detail::CountTree tree(ordering::dense_ranks(key, rank));
    detail::slide(
        n, window, [&](std::size_t k) { tree.add(rank[k], 1); },
        [&](std::size_t i) {
            // Window values ranked at most the newest one's, less the newest itself.
            out[i] = static_cast<double>(tree.below(rank[i + window - 1] + 1) - 1) / w;
        },
        [&](std::size_t i) { tree.add(rank[i], -1); });
}

template <class T>
void product(std::span<const T> x, std::size_t window, std::span<T> out) {
    // Integers multiply as unsigned 64-bit words: wrap-around without undefined
    // behaviour, and the same bits as a two's complement product.
    using Acc = std::conditional_t<std::is_floating_point_v<T>, double, std::uint64_t>;
    struct State {
        Acc p = 1;
        static State merge(const State& a, const State& b) { return State{a.p * b.p}; }
    };
    detail::for_each_window_state<State>(
        x.size(), window, [&](State& s, std::size_t k) { s.p *= static_cast<Acc>(x[k]); },
        [&](std::size_t i, const State& s) { out[i] = static_cast<T>(s.p); });
}

namespace {

// Monotonic queue of candidate positions: the values at the queued positions
// never increase (argmax) / decrease (argmin) from front to back, and equal
// values stay in age order, so the front is the oldest extreme of the window.
// NaNs are not queued; windows holding one report the position of their
// oldest NaN instead (`next_nan[i]`: first NaN at or after i).
template <class T, bool Max>
void arg_extreme(std::span<const T> x, std::size_t window, std::span<double> out) {
    const std::size_t n = x.size();
    if (n < window) {
        return;
    }
    std::vector<std::size_t> next_nan;
    if constexpr (std::is_floating_point_v<T>) {
        next_nan.resize(n + 1);
        next_nan[n] = n;
        for (std::size_t k = n; k-- > 0;) {
            next_nan[k] = std::isnan(x[k]) ? k : next_nan[k + 1];
        }
    }
    std::vector<std::size_t> q(n);
    std::size_t head = 0, tail = 0;
    auto push = [&](std::size_t k) {
        const T v = x[k];
        if (is_nan(v)) {
            return;
        }
        while (tail > head && (Max ? x[q[tail - 1]] < v : x[q[tail - 1]] > v)) {
            --tail;
        }
        q[tail++] = k;
    };
    auto emit = [&](std::size_t i) {
        while (head < tail && q[head] < i) {
            ++head;
        }
        if constexpr (std::is_floating_point_v<T>) {
            if (next_nan[i] < i + window) {
                out[i] = static_cast<double>(next_nan[i] - i);
                return;
            }
        }
        out[i] = static_cast<double>(q[head] - i);
    };
    // A value leaves the queue lazily: emit drops positions older than the window.
    detail::slide(n, window, push, emit, [](std::size_t) {});
}

}  // namespace

template <class T>
void ts_argmax(std::span<const T> x, std::size_t window, std::span<double> out) {
    arg_extreme<T, true>(x, window, out);
}

template <class T>
void ts_argmin(std::span<const T> x, std::size_t window, std::span<double> out) {
    arg_extreme<T, false>(x, window, out);
}

#define TAVRIK_ROLLING_INSTANTIATE(T)                                                   \
    template void count<T, double>(std::span<const T>, std::size_t, std::span<double>); \
    template void count<T, std::int64_t>(std::span<const T>, std::size_t,               \
                                         std::span<std::int64_t>);                      \
    template void ts_rank<T>(std::span<const T>, std::size_t, std::span<double>);       \
    template void product<T>(std::span<const T>, std::size_t, std::span<T>);            \
    template void ts_argmax<T>(std::span<const T>, std::size_t, std::span<double>);     \
    template void ts_argmin<T>(std::span<const T>, std::size_t, std::span<double>);
TAVRIK_ROLLING_INSTANTIATE(double)
TAVRIK_ROLLING_INSTANTIATE(std::int64_t)
TAVRIK_ROLLING_INSTANTIATE(std::uint64_t)
#undef TAVRIK_ROLLING_INSTANTIATE
template void count<std::uint8_t, double>(std::span<const std::uint8_t>, std::size_t,
                                          std::span<double>);
template void count<std::uint8_t, std::int64_t>(std::span<const std::uint8_t>, std::size_t,
                                                std::span<std::int64_t>);

}  // namespace tavrik::core::ts
