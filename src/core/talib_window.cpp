#include "core/talib_window.h"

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

void sma(const double* in, int m, int n, double* out) {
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
        out[i - 1] = value / n;
    } while (i < m);
}

void sum(const double* in, int m, int n, double* out) {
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
        out[i - 1] = value;
    } while (i < m);
}

// MIN and MAX keep the position of the current extreme and rescan the window only when
// it leaves.  The values are the library's; which of 0.0 and -0.0 the library returns
// for a window holding both is its own matter (see extreme_determined).
template <bool kMax>
void extreme(const double* in, int m, int n, double* out) {
    if (m < n) return;
    int best_idx = -1;
    double best = 0.0;
    for (int today = n - 1; today < m; ++today) {
        const int trailing = today - (n - 1);
        double v = in[today];
        if (best_idx < trailing) {
            best_idx = trailing;
            best = in[best_idx];
            for (int i = best_idx + 1; i <= today; ++i) {
                v = in[i];
                if (kMax ? v > best : v < best) {
                    best_idx = i;
                    best = v;
                }
            }
        } else if (kMax ? v > best : v < best) {
            best_idx = today;
            best = v;
        }
        out[today] = best;
    }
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

// Population variance from sums of deviations from a shift near the window, re-anchored
// with a fresh two-pass sum when the variance is small against its terms, when a large
// value leaves, and at least every 32*n bars.
void var(const double* in, int m, int n, double* out) {
    if (m < n) return;
    const int back = n - 1;
    const double inv = 1.0 / static_cast<double>(n);
    int trailing = 0;
    double shift = in[trailing];
    double t1 = 0.0;
    double t2 = 0.0;
    for (int j = trailing; j < back; ++j) {
        double d = in[j] - shift;
        t1 += d;
        d *= d;
        t2 += d;
    }
    int bars_since_reseed = 32 * n;
    for (int i = back; i < m; ++i) {
        double d = in[i] - shift;
        t1 += d;
        d *= d;
        t2 += d;
        double mean = t1 * inv;
        double variance = t2 * inv - mean * mean;
        d = in[trailing] - shift;
        t1 -= d;
        d *= d;
        t2 -= d;
        ++trailing;
        --bars_since_reseed;
        if (variance < 0.000001 * (t2 * inv) || d > 1000000.0 * t2 || bars_since_reseed <= 0) {
            bars_since_reseed = 32 * n;
            const int start = i - back;
            double s = 0.0;
            for (int j = start; j <= i; ++j) s += in[j];
            shift = s * inv;
            t1 = 0.0;
            t2 = 0.0;
            for (int j = start; j <= i; ++j) {
                double e = in[j] - shift;
                t1 += e;
                e *= e;
                t2 += e;
            }
            mean = t1 * inv;
            variance = t2 * inv - mean * mean;
            if (variance < 0.000000000001 * (t2 * inv)) variance = 0.0;
            double e = in[start] - shift;
            t1 -= e;
            e *= e;
            t2 -= e;
        }
        out[i] = variance;
    }
}

void stddev(const double* in, int m, int n, double* out) {
    if (m < n) return;
    var(in, m, n, out);
    for (int i = n - 1; i < m; ++i) out[i] = std::sqrt(out[i]);
}

// Least-squares slope over sliding sums of y and of position-weighted y.
void slope(const double* in, int m, int n, double* out) {
    if (m < n) return;
    const double sum_x = n * (n - 1) * 0.5;
    const double sum_x_sqr = n * (n - 1) * (2 * n - 1) / 6;
    const double divisor = sum_x * sum_x - n * sum_x_sqr;
    int today = n - 1;
    int trailing = 0;
    double sum_xy = 0.0;
    double sum_y = 0.0;
    for (int i = n; i-- != 0;) {
        const double v = in[today - i];
        sum_y += v;
        sum_xy += static_cast<double>(i) * v;
    }
    double trailing_value = in[trailing++];
    out[today] = (n * sum_xy - sum_x * sum_y) / divisor;
    ++today;
    while (today < m) {
        sum_xy = sum_xy + sum_y - static_cast<double>(n) * trailing_value;
        sum_y = sum_y - trailing_value + in[today];
        trailing_value = in[trailing++];
        out[today] = (n * sum_xy - sum_x * sum_y) / divisor;
        ++today;
    }
}

void run(Stat stat, const double* in, int m, int n, double* out) {
    switch (stat) {
        case Stat::Sma: sma(in, m, n, out); break;
        case Stat::Ema: ema(in, m, n, out); break;
        case Stat::Wma: wma(in, m, n, out); break;
        case Stat::Stddev: stddev(in, m, n, out); break;
        case Stat::Var: var(in, m, n, out); break;
        case Stat::Slope: slope(in, m, n, out); break;
        case Stat::Sum: sum(in, m, n, out); break;
        case Stat::Min: extreme<false>(in, m, n, out); break;
        case Stat::Max: extreme<true>(in, m, n, out); break;
    }
}

constexpr struct {
    Stat stat;
    std::string_view name;
    int min_period;
} kStats[] = {
    {Stat::Sma, "SMA", 1},   {Stat::Ema, "EMA", 1},  {Stat::Wma, "WMA", 1},
    {Stat::Stddev, "STDDEV", 2}, {Stat::Var, "VAR", 1}, {Stat::Slope, "LINEARREG_SLOPE", 2},
    {Stat::Sum, "SUM", 2},   {Stat::Min, "MIN", 2},  {Stat::Max, "MAX", 2},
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
    const std::size_t len = x.size();
    for (std::size_t i = 0; i < len; ++i) out[i] = kNaN;
    std::size_t begin = 0;
    while (begin < len && std::isnan(x[begin])) ++begin;
    if (begin == len) return;  // all NaN (or empty): NaN throughout
    if (stat == Stat::Ema) {
        run(stat, x.data() + begin, static_cast<int>(len - begin), n, out.data() + begin);
        return;
    }
    std::size_t i = begin;
    while (i < len) {
        const std::size_t a = i;
        while (i < len && !std::isnan(x[i])) ++i;
        run(stat, x.data() + a, static_cast<int>(i - a), n, out.data() + a);
        while (i < len && std::isnan(x[i])) ++i;
    }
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
    out.push_back(flat);                             // constant runs
    auto outlier = walk(150, 20.0, 0.5, 0.01);
    outlier[40] = 2.0e7;
    outlier[97] = -3.5e6;
    out.push_back(outlier);                          // large values passing through
    auto inf = walk(40, 5.0, 0.3, 0.0);
    inf[25] = std::numeric_limits<double>::infinity();
    out.push_back(inf);
    return out;
}

}  // namespace tavrik::core::talib
