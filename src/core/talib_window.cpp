#include "core/talib_window.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace tavrik::core::talib {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each function below follows one ta-lib function over a series `in` of m values
// (startIdx 0, endIdx m - 1) and writes out[i] for every position that gets a value;
// the caller has filled out with NaN.  The order of operations is the library's: do not
// "simplify" an expression here, every rounding point is part of the contract.

// SUM, and SMA (Mean: the same running sum, each window's total divided by n).
template <bool Mean>
void running_sum(const double* in, int m, int n, double* out) {
    if (m < n) return;
    double total = 0.0;
    int trailing = 0;
    int i = 0;
    if (n > 1) {
        while (i < n - 1) total += in[i++];
    }
    do {
        total += in[i++];
        const double value = total;
        total -= in[trailing++];
        out[i - 1] = Mean ? value / n : value;
    } while (i < m);
}

// MIN and MAX.  Only the value counts: the library returns a value of the window too,
// and a window holding both 0.0 and -0.0 never gets here from a plan (see
// extreme_determined), so any exact algorithm gives the library's bits.
//
// First try: keep the position of the current extreme and rescan the window only when
// it leaves, which is fastest on ordinary prices.  A trending series makes it rescan on
// every value (O(n*w)); past a budget of rescanned values it gives up and the monotonic
// queue below, O(1) amortised per value, computes the series.
template <bool kMax>
bool extreme_rescan(const double* in, int m, int n, double* out) {
    long long budget = 4LL * m + 4LL * n;
    int best_idx = -1;
    double best = 0.0;
    for (int today = n - 1; today < m; ++today) {
        const int trailing = today - (n - 1);
        const double v = in[today];
        if (best_idx < trailing) {
            budget -= n;
            if (budget < 0) return false;
            best_idx = trailing;
            best = in[best_idx];
            for (int i = best_idx + 1; i <= today; ++i) {
                if (kMax ? in[i] > best : in[i] < best) {
                    best_idx = i;
                    best = in[i];
                }
            }
        } else if (kMax ? v > best : v < best) {
            best_idx = today;
            best = v;
        }
        out[today] = best;
    }
    return true;
}

// The positions of the window that can still become its extreme, oldest first, their
// values strictly worsening from the front (the front is the extreme): a ring buffer
// [head, tail) of (value, position), indices taken modulo its power-of-two capacity.
template <bool kMax>
void extreme_queue(const double* in, int m, int n, double* out) {
    int capacity = 1;
    while (capacity < n) capacity <<= 1;
    const int mask = capacity - 1;
    std::vector<double> value(static_cast<std::size_t>(capacity));
    std::vector<int> position(static_cast<std::size_t>(capacity));
    int head = 0;
    int tail = 0;
    for (int i = 0; i < m; ++i) {
        const double v = in[i];
        if (head != tail && position[head & mask] <= i - n) ++head;  // left the window
        while (tail != head &&
               (kMax ? value[(tail - 1) & mask] <= v : value[(tail - 1) & mask] >= v)) {
            --tail;
        }
        value[tail & mask] = v;
        position[tail & mask] = i;
        ++tail;
        if (i >= n - 1) out[i] = value[head & mask];
    }
}

template <bool kMax>
void extreme(const double* in, int m, int n, double* out) {
    if (m < n) return;
    if (!extreme_rescan<kMax>(in, m, n, out)) extreme_queue<kMax>(in, m, n, out);
}

// EMA seeded with the simple mean of the first n values; each step is one fused
// multiply-add of the previous average by (n-1)/(n+1) onto the weighted new value.
void ema(const double* in, int m, int n, double* out) {
    if (m < n) return;
    if (n == 1) {
        for (int i = 0; i < m; ++i) out[i] = in[i];
        return;
    }
    double keep = static_cast<double>(n - 1) / static_cast<double>(n + 1);
    const double k = 1.0 - keep;
    if (!(0.5 <= keep)) keep = 1.0 - k;
    double seed = 0.0;
    for (int i = 0; i < n; ++i) seed += in[i];
    double prev = seed / static_cast<double>(n);
    out[n - 1] = prev;
    for (int i = n; i < m; ++i) {
        prev = std::fma(keep, prev, k * in[i]);
        out[i] = prev;
    }
}

// WMA over running sums, rebuilt from the window every 8*n bars.
void wma(const double* in, int m, int n, double* out) {
    if (m < n) return;
    if (n == 1) {
        for (int i = 0; i < m; ++i) out[i] = in[i];
        return;
    }
    const double divider = static_cast<double>(n) * static_cast<double>(n + 1) / 2.0;
    const int window_back = n - 1;
    double sub = 0.0;
    double total = 0.0;
    int in_idx = 0;
    for (int w = 1; in_idx < n - 1; ++w) {
        const double v = in[in_idx++];
        sub += v;
        total += v * w;
    }
    int bars_since_reseed = 8 * n;
    double trailing_value = 0.0;
    int trailing = 0;
    while (in_idx < m) {
        const double v = in[in_idx];
        sub += v;
        sub -= trailing_value;
        total += v * n;
        if (--bars_since_reseed <= 0) {
            bars_since_reseed = 8 * n;
            sub = 0.0;
            total = 0.0;
            int w = 1;
            for (int j = in_idx - window_back; j <= in_idx; ++j) {
                sub += in[j];
                total += in[j] * w;
                ++w;
            }
        }
        trailing_value = in[trailing++];
        out[in_idx] = total / divider;
        total -= sub;
        ++in_idx;
    }
}

// Population variance from sums of deviations from a shift near the window.  The sums
// are rebuilt from the window with a fresh two-pass (shift: the window's mean; when even
// that leaves the variance small against its terms, the newest value) when the variance
// falls below 1e-6 of the largest mean squared deviation seen since the last rebuild, and
// at least every 32*n bars; a rebuilt variance below 1e-12 of its terms is 0.  Root: the
// standard deviation, the variance's square root.
template <bool Root>
void var(const double* in, int m, int n, double* out) {
    if (m < n) return;
    const int back = n - 1;
    const double inv = 1.0 / static_cast<double>(n);
    double shift = in[0];
    double t1 = 0.0;
    double t2 = 0.0;
    for (int j = 0; j < back; ++j) {
        const double d = in[j] - shift;
        t1 += d;
        t2 += d * d;
    }
    double peak = t2;
    int countdown = 32 * n;
    // t1, t2 over the window [start, i] against `anchor`
    auto two_pass = [&](int start, int i, double anchor) {
        t1 = 0.0;
        t2 = 0.0;
        for (int j = start; j <= i; ++j) {
            const double d = in[j] - anchor;
            t1 += d;
            t2 += d * d;
        }
    };
    for (int i = back; i < m; ++i) {
        const int start = i - back;
        const double v = in[i];
        double d = v - shift;
        t1 += d;
        t2 += d * d;
        double mean = inv * t1;
        peak = t2 > peak ? t2 : peak;
        double variance = inv * t2 - mean * mean;
        const bool small = (peak * inv) * 0.000001 > variance;
        if (small || --countdown == 0) {
            double sum = 0.0;
            for (int j = start; j <= i; ++j) sum += in[j];
            shift = sum * inv;
            two_pass(start, i, shift);
            mean = inv * t1;
            double scale = inv * t2;
            variance = scale - mean * mean;
            if (scale * 0.000001 > variance) {
                shift = v;
                two_pass(start, i, shift);
                mean = inv * t1;
                scale = inv * t2;
                variance = scale - mean * mean;
            }
            if (variance < scale * 0.000000000001) variance = 0.0;
            peak = t2;
            countdown = 32 * n;
        }
        d = in[start] - shift;
        t1 -= d;
        t2 -= d * d;
        out[i] = Root ? std::sqrt(variance) : variance;
    }
}

// Least-squares slope over sliding sums of y and of position-weighted y (weight n-1 for
// the oldest value of the window, 0 for the newest).  The sums are rebuilt from the
// window every 32*n bars, and when the value leaving weighs more than 100 times the sum
// of the window's absolute values.
void slope(const double* in, int m, int n, double* out) {
    if (m < n) return;
    const double dn = static_cast<double>(n);
    const double span = static_cast<double>(n - 1) * dn;
    const double sum_x = 0.5 * span;
    const double n_sum_x_sqr = static_cast<double>(2 * n - 1) * span / 6.0 * dn;
    const double divisor = sum_x * sum_x - n_sum_x_sqr;
    double sum_y = 0.0;
    double sum_abs = 0.0;
    double sum_xy = 0.0;
    auto rebuild = [&](int today) {
        sum_y = 0.0;
        sum_abs = 0.0;
        sum_xy = 0.0;
        double w = static_cast<double>(n - 1);
        for (int j = today - (n - 1); j <= today; ++j) {
            const double v = in[j];
            sum_y += v;
            sum_abs += std::fabs(v);
            sum_xy += v * w;
            w -= 1.0;
        }
    };
    int today = n - 1;
    for (int i = n - 1; i >= 0; --i) {
        const double v = in[today - i];
        sum_y += v;
        sum_abs += std::fabs(v);
        sum_xy += static_cast<double>(i) * v;
    }
    out[today] = (dn * sum_xy - sum_x * sum_y) / divisor;
    double trailing = in[today - (n - 1)];
    int countdown = 32 * n;
    for (today = n; today < m; ++today) {
        if (--countdown == 0) {
            rebuild(today);
            countdown = 32 * n;
        } else {
            const double v = in[today];
            const double leaving = dn * trailing;
            sum_abs -= std::fabs(trailing);
            sum_abs += std::fabs(v);
            if (std::fabs(leaving) > sum_abs * 100.0) {
                rebuild(today);
                countdown = 32 * n;
            } else {
                sum_xy += sum_y;
                sum_y -= trailing;
                sum_xy -= leaving;
                sum_y += v;
            }
        }
        trailing = in[today - n + 1];
        out[today] = (dn * sum_xy - sum_x * sum_y) / divisor;
    }
}

void run(Stat stat, const double* in, int m, int n, double* out) {
    switch (stat) {
        case Stat::Sma: running_sum<true>(in, m, n, out); break;
        case Stat::Ema: ema(in, m, n, out); break;
        case Stat::Wma: wma(in, m, n, out); break;
        case Stat::Stddev: var<true>(in, m, n, out); break;
        case Stat::Var: var<false>(in, m, n, out); break;
        case Stat::Slope: slope(in, m, n, out); break;
        case Stat::Sum: running_sum<false>(in, m, n, out); break;
        case Stat::Min: extreme<false>(in, m, n, out); break;
        case Stat::Max: extreme<true>(in, m, n, out); break;
    }
}

constexpr struct {
    Stat stat;
    std::string_view name;
    int min_period;
} kStats[] = {
    {Stat::Sma, "SMA", 1},       {Stat::Ema, "EMA", 1}, {Stat::Wma, "WMA", 1},
    {Stat::Stddev, "STDDEV", 2}, {Stat::Var, "VAR", 1}, {Stat::Slope, "LINEARREG_SLOPE", 2},
    {Stat::Sum, "SUM", 2},       {Stat::Min, "MIN", 2}, {Stat::Max, "MAX", 2},
};

}  // namespace

bool extreme_determined(std::span<const double> x) noexcept {
    bool positive = false;
    bool negative = false;
    for (const double v : x) {
        if (v == 0.0) (std::signbit(v) ? negative : positive) = true;
    }
    return !(positive && negative);
}

std::optional<Stat> stat_named(std::string_view name) {
    for (const auto& s : kStats) {
        if (s.name == name) return s.stat;
    }
    return std::nullopt;
}

const char* stat_name(Stat stat) noexcept {
    for (const auto& s : kStats) {
        if (s.stat == stat) return s.name.data();
    }
    return "";
}

bool period_accepted(Stat stat, std::int64_t n) noexcept {
    for (const auto& s : kStats) {
        if (s.stat == stat) return n >= s.min_period && n <= 100000;
    }
    return false;
}

void window_stat(Stat stat, std::span<const double> x, int n, std::span<double> out) {
    // Every statistic writes out[a + n - 1, b) of a stretch [a, b) of at least n values and
    // nothing else; NaN goes only where nothing is written.
    const std::size_t len = x.size();
    std::size_t unwritten = 0;  // out[unwritten, ...) not yet written
    auto compute = [&](std::size_t a, std::size_t b) {
        const std::size_t first = std::min(b, a + static_cast<std::size_t>(n) - 1);
        std::fill(out.data() + unwritten, out.data() + first, kNaN);
        run(stat, x.data() + a, static_cast<int>(b - a), n, out.data() + a);
        unwritten = b;
    };
    if (stat == Stat::Ema) {
        std::size_t begin = 0;
        while (begin < len && std::isnan(x[begin])) ++begin;
        if (begin < len) compute(begin, len);
    } else {
        for_each_stretch(stat, x, compute);
    }
    std::fill(out.data() + unwritten, out.data() + len, kNaN);
}

std::vector<std::vector<double>> probe_series() {
    // A small deterministic generator: the probe must not depend on the platform's
    // random number library.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto uniform = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    std::vector<std::vector<double>> out;
    auto walk = [&](std::size_t len, double level, double step, double tick) {
        std::vector<double> s(len);
        double v = level;
        for (auto& x : s) {
            v += (uniform() - 0.5) * step;
            x = tick > 0 ? std::round(v / tick) * tick : v;
        }
        return s;
    };
    out.push_back(walk(120, 10.0, 0.4, 0.01));       // prices in cents
    out.push_back(walk(90, 1.0e9, 3.0e6, 0.0));      // a large level
    out.push_back(walk(90, 31498.93, 1.0e-5, 0.0));  // a tiny spread on a large level
    out.push_back(walk(80, 0.0, 2.0, 0.0));          // around zero
    out.push_back(walk(2000, 50.0, 1.0, 0.001));     // long: re-anchoring intervals
    std::vector<double> flat(60, 7.25);
    for (std::size_t i = 30; i < 45; ++i) flat[i] = 7.5;
    out.push_back(flat);  // constant runs
    auto outlier = walk(150, 20.0, 0.5, 0.01);
    outlier[40] = 2.0e7;
    outlier[97] = -3.5e6;
    out.push_back(outlier);  // large values passing through
    auto inf = walk(40, 5.0, 0.3, 0.0);
    inf[25] = std::numeric_limits<double>::infinity();
    out.push_back(inf);
    return out;
}

}  // namespace tavrik::core::talib
