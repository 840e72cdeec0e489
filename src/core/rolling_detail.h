// Building blocks shared by the rolling kernels (internal to src/core).
//
// Block-merged window states
// --------------------------
// Statistics with an exact merge rule (products, centred moments and
// co-moments) are computed without ever removing a value from a state.  The
// series is cut into blocks of `window` values; a window starting inside block b
// is the suffix of block b from its start, followed by the prefix of block b+1
// up to its end.  One right-to-left pass per block builds every suffix state, a
// left-to-right pass builds the prefix states, and each window is one merge.
// Every value is pushed twice and each window costs one merge: O(n), and no
// rounding residue of a value that left the window can survive in a state
// (the weakness of add/remove running sums after a large value passes through).
//
// Moment states follow Welford's update and the pairwise merge of Chan, Golub &
// LeVeque (1979), extended to third and fourth moments by Pébay (2008, Sandia
// report SAND2008-6212, eqs. 2.1-2.3 for one value, 3.1 for two sets).  A window
// of equal values keeps mean == value and all central moments exactly 0.
#pragma once

#include "core/avx2.h"
#include "core/compensated_sum.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace tavrik::core::detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Whether every value(k), k < n, is finite: v - v is 0 for a finite v and NaN for an
// infinity or a NaN, and a sum holding a NaN stays NaN.  Eight sums side by side, so that
// the loop runs several values at a time without waiting on one chain of additions.
template <class Value>
bool all_finite_of(std::size_t n, Value&& value) {
    constexpr std::size_t kLanes = 8;
    double acc[kLanes] = {};
    std::size_t k = 0;
    for (; k + kLanes <= n; k += kLanes) {
        for (std::size_t l = 0; l < kLanes; ++l) {
            const double v = value(k + l);
            acc[l] = acc[l] + (v - v);
        }
    }
    for (; k < n; ++k) {
        const double v = value(k);
        acc[0] = acc[0] + (v - v);
    }
    double total = 0.0;
    for (const double a : acc) total = total + a;
    return total == 0.0;
}

inline bool all_finite(const double* x, std::size_t n) {
    return all_finite_of(n, [x](std::size_t k) { return x[k]; });
}

// Calls emit(i, state_of_window_i) for i = 0, 1, ..., n - window in this order.
// push(state, k) adds series element k to a state; State::merge(older, newer)
// combines the states of two adjacent runs.  Requires window >= 1.
template <class State, class Push, class Emit>
void for_each_window_state(std::size_t n, std::size_t window, Push&& push, Emit&& emit) {
    if (n < window) {
        return;
    }
    const std::size_t windows = n - window + 1;
    std::vector<State> suffix(window);
    for (std::size_t start = 0; start < windows; start += window) {
        const std::size_t end = start + window;  // block [start, end), end <= n
        State s{};
        for (std::size_t k = end; k-- > start;) {
            push(s, k);
            suffix[k - start] = s;
        }
        emit(start, suffix[0]);
        const std::size_t last = std::min(end, windows);
        State p{};
        for (std::size_t i = start + 1; i < last; ++i) {
            push(p, i + window - 1);
            emit(i, State::merge(suffix[i - start], p));
        }
    }
}

// Centred moments of a run of values up to order K (2, 3 or 4).
template <int K>
struct Moments {
    double n = 0, mean = 0, m2 = 0, m3 = 0, m4 = 0;

    void push(double x) {
        const double n1 = n;
        n += 1;
        const double delta = x - mean;
        const double dn = delta / n;
        const double t1 = delta * dn * n1;
        mean += dn;
        if constexpr (K >= 4) {
            const double dn2 = dn * dn;
            m4 += t1 * dn2 * (n * n - 3 * n + 3) + 6 * dn2 * m2 - 4 * dn * m3;
        }
        if constexpr (K >= 3) {
            m3 += t1 * dn * (n - 2) - 3 * dn * m2;
        }
        m2 += t1;
    }

    static Moments merge(const Moments& a, const Moments& b) {
        Moments r;
        const double na = a.n, nb = b.n, n = na + nb;
        const double d = b.mean - a.mean;
        const double d_n = d / n;
        r.n = n;
        r.mean = a.mean + d_n * nb;
        r.m2 = a.m2 + b.m2 + d * d_n * na * nb;
        if constexpr (K >= 3) {
            r.m3 = a.m3 + b.m3 + d * d_n * d_n * na * nb * (na - nb) +
                   3 * d_n * (na * b.m2 - nb * a.m2);
        }
        if constexpr (K >= 4) {
            r.m4 = a.m4 + b.m4 + d * d_n * d_n * d_n * na * nb * (na * na - na * nb + nb * nb) +
                   6 * d_n * d_n * (na * na * b.m2 + nb * nb * a.m2) +
                   4 * d_n * (na * b.m3 - nb * a.m3);
        }
        return r;
    }
};

// Means, centred sums of squares and co-moment of a run of (x, y) pairs.
// Symmetric in x and y: swapping the series swaps mx/my and m2x/m2y and leaves
// cxy bit-for-bit unchanged.
struct CoMoments {
    double n = 0, mx = 0, my = 0, m2x = 0, m2y = 0, cxy = 0;

    void push(double x, double y) {
        const double n1 = n;
        n += 1;
        const double f = n1 / n;
        const double dx = x - mx;
        const double dy = y - my;
        mx += dx / n;
        my += dy / n;
        m2x += (dx * dx) * f;
        m2y += (dy * dy) * f;
        cxy += (dx * dy) * f;
    }

    static CoMoments merge(const CoMoments& a, const CoMoments& b) {
        CoMoments r;
        const double n = a.n + b.n;
        const double f = (a.n * b.n) / n;
        const double dx = b.mx - a.mx;
        const double dy = b.my - a.my;
        r.n = n;
        r.mx = a.mx + dx * (b.n / n);
        r.my = a.my + dy * (b.n / n);
        r.m2x = a.m2x + b.m2x + (dx * dx) * f;
        r.m2y = a.m2y + b.m2y + (dy * dy) * f;
        r.cxy = a.cxy + b.cxy + (dx * dy) * f;
        return r;
    }
};

// The first finite value of a series, or 0.  Kernels over translation-invariant
// statistics push x - origin: exact for values within a factor of two of the
// origin, so a large common offset (prices near 1e9) never reaches the states.
inline double origin_of(const double* x, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        if (std::isfinite(x[k])) {
            return x[k];
        }
    }
    return 0.0;
}

// The one non-finite test of the rolling kernels: a window holding an infinity or a NaN
// gives NaN, or the IEEE value its plain formula would take (covariance, regression).
inline bool is_nonfinite(double v) { return !std::isfinite(v); }

// For each position k (0 to n), how many positions before it are not finite(position).
template <class Finite>
std::vector<std::uint32_t> nonfinite_before(std::size_t n, Finite&& finite) {
    std::vector<std::uint32_t> bad(n + 1);
    bad[0] = 0;
    for (std::size_t k = 0; k < n; ++k) bad[k + 1] = bad[k] + (finite(k) ? 0u : 1u);
    return bad;
}

// Counts of the non-finite values of a series inside the current window, and
// the IEEE value that a plain sum over the window would take given the sum of
// its finite values.
struct NonFinite {
    long pos = 0, neg = 0, nan = 0;

    void add(double v, long s) {
        if (!is_nonfinite(v)) {
            return;
        }
        if (std::isnan(v)) {
            nan += s;
        } else if (v > 0) {
            pos += s;
        } else {
            neg += s;
        }
    }
    bool any() const { return (pos | neg | nan) != 0; }
    double sum(double finite_sum) const {
        if (nan != 0 || (pos != 0 && neg != 0)) {
            return kNaN;
        }
        if (pos != 0) {
            return kInf;
        }
        if (neg != 0) {
            return -kInf;
        }
        return finite_sum;
    }
};

// The sliding non-finite tally of J element-wise series: element k of series j is
// value(j, k).  advance(i) moves the window to [i, i + w), i growing from call to call:
// by one value when i follows the window held (the window drivers emit i = 0, 1, 2, ...),
// else counted afresh.
template <std::size_t J, class Value>
class SlidingNonFinite {
public:
    SlidingNonFinite(std::size_t window, Value value) : w_(window), value_(value) {}
    void advance(std::size_t i) {
        if (i > 0 && held_ == i - 1) {
            put(i - 1, -1);
            put(i + w_ - 1, 1);
        } else {
            for (NonFinite& c : c_) c = {};
            for (std::size_t k = i; k < i + w_; ++k) {
                put(k, 1);
            }
        }
        held_ = i;
    }
    const NonFinite& operator[](std::size_t j) const { return c_[j]; }
    bool any() const {
        for (std::size_t j = 0; j < J; ++j) {
            if (c_[j].any()) return true;
        }
        return false;
    }
    // advance(i), then whether window i holds a non-finite value.
    bool window_has_nonfinite(std::size_t i) {
        advance(i);
        return any();
    }

private:
    void put(std::size_t k, long sign) {
        for (std::size_t j = 0; j < J; ++j) {
            c_[j].add(value_(j, k), sign);
        }
    }
    std::size_t w_;
    Value value_;
    NonFinite c_[J] = {};
    std::size_t held_ = static_cast<std::size_t>(-1);  // the window counted, none yet
};

// The tally of the series themselves, one per span.
template <class... Series>
auto nonfinite_windows(std::size_t window, Series... s) {
    const double* data[] = {s.data()...};
    auto value = [data](std::size_t j, std::size_t k) { return data[j][k]; };
    return SlidingNonFinite<sizeof...(Series), decltype(value)>(window, value);
}

// The phases of a window sliding over n values, written once: enter(k) for the first
// window - 1 values (warm-up), then for each full window [i, i + window) in order:
// enter(i + window - 1), emit(i), leave(i).  Nothing runs when n < window.
template <class Enter, class Emit, class Leave>
void slide(std::size_t n, std::size_t window, Enter&& enter, Emit&& emit, Leave&& leave) {
    if (n < window) {
        return;
    }
    for (std::size_t k = 0; k + 1 < window; ++k) {
        enter(k);
    }
    for (std::size_t i = 0; i + window <= n; ++i) {
        enter(i + window - 1);
        emit(i);
        leave(i);
    }
}

// Fenwick tree of counts over ranks 0 .. size-1.
class CountTree {
public:
    explicit CountTree(std::size_t size) : t_(size + 1, 0) {}
    void add(std::size_t rank, std::int32_t v) {
        for (std::size_t i = rank + 1; i < t_.size(); i += i & (~i + 1)) {
            t_[i] += v;
        }
    }
    // Number of counted elements with rank < end.
    std::int64_t below(std::size_t end) const {
        std::int64_t s = 0;
        for (std::size_t i = end; i > 0; i -= i & (~i + 1)) {
            s += t_[i];
        }
        return s;
    }

private:
    std::vector<std::int32_t> t_;
};

using core::CompensatedSum;

}  // namespace tavrik::core::detail
