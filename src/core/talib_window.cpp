#include "core/talib_window.h"

#include "core/avx2.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>

namespace tavrik::core::talib {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each function below follows one ta-lib function over a series `in` of m values
// (startIdx 0, endIdx m - 1) and writes out[i] for every position that gets a value;
// the caller has filled out with NaN.  The order of operations is the library's: do not
// "simplify" an expression here, every rounding point is part of the contract.

// The running sums (SUM, SMA, WMA, VAR and STDDEV) are written once for a lane type V:
// double, one series, or (on the AVX2 road) Vec4, four series side by side, or Vec8 (SUM
// and SMA), eight as two vectors of four, each lane running the one-series operations in
// their order.  A kernel is a state with start()
// (the values before the first window's end) and advance() over positions [from, to),
// so that the series a lane reads can change between two advances: Io reads position i
// of the series (at) and writes its value (put); an Io with kBlocks also moves four
// positions of every lane at once (at4, put4).

// One series.
struct One {
    static constexpr bool kBlocks = false;  // no at4/put4: one value per step
    const double* in;
    double* out;
    double at(int i) const { return in[i]; }
    void put(int i, double v) const { out[i] = v; }
};

template <class V>
V splat(double x);
template <>
inline double splat<double>(double x) {
    return x;
}
inline double select(bool m, double a, double b) { return m ? a : b; }
inline bool any(bool m) { return m; }
inline double root(double x) { return std::sqrt(x); }

#ifdef TAVRIK_AVX2_ROAD
// Vector types of GCC: the vector code runs inside functions of target "avx2" only
// (four_lanes inlines it whole), so no vector crosses a call of the default target.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double Vec4 __attribute__((vector_size(32)));
typedef long Mask4 __attribute__((vector_size(32)));

template <>
inline Vec4 splat<Vec4>(double x) {
    return Vec4{x, x, x, x};
}
inline Vec4 select(Mask4 m, Vec4 a, Vec4 b) { return m ? a : b; }
TAVRIK_AVX2 inline bool any(Mask4 m) { return _mm256_movemask_pd(std::bit_cast<__m256d>(m)) != 0; }
TAVRIK_AVX2 inline Vec4 root(Vec4 x) {
    return std::bit_cast<Vec4>(_mm256_sqrt_pd(std::bit_cast<__m256d>(x)));
}

#endif

// SUM, and SMA (Mean: the same running sum, each window's total divided by n).
template <bool Mean, class V>
struct RunningSum {
    V total;

    template <class Io>
    [[gnu::always_inline]] void start(const Io& io, int n) {
        total = splat<V>(0.0);
        for (int i = 0; i < n - 1; ++i) total += io.at(i);
    }
    template <class Io>
    [[gnu::always_inline]] void advance(const Io& io, int n, int from, int to) {
        const V dn = splat<V>(static_cast<double>(n));
        int i = from;
        if constexpr (Io::kBlocks) {
            for (; i + 4 <= to; i += 4) {
                V entering[4], leaving[4], value[4];
                io.at4(i, entering);
                io.at4(i - n + 1, leaving);
                for (int q = 0; q < 4; ++q) {
                    total += entering[q];
                    value[q] = Mean ? total / dn : total;
                    total -= leaving[q];
                }
                io.put4(i, value);
            }
        }
        for (; i < to; ++i) {
            total += io.at(i);
            const V value = total;
            total -= io.at(i - n + 1);
            io.put(i, Mean ? value / dn : value);
        }
    }
};

// WMA over running sums, rebuilt from the window every 8*n bars (the same bars on every
// lane: lanes start together).
template <class V>
struct Wma {
    V sub, total, trailing_value;
    int bars_since_reseed;

    template <class Io>
    [[gnu::always_inline]] void start(const Io& io, int n) {
        sub = splat<V>(0.0);
        total = splat<V>(0.0);
        for (int w = 1; w < n; ++w) {
            const V v = io.at(w - 1);
            sub += v;
            total += v * splat<V>(static_cast<double>(w));
        }
        bars_since_reseed = 8 * n;
        trailing_value = splat<V>(0.0);
    }
    template <class Io>
    [[gnu::always_inline]] void advance(const Io& io, int n, int from, int to) {
        const V dn = splat<V>(static_cast<double>(n));
        const V divider = splat<V>(static_cast<double>(n) * static_cast<double>(n + 1) / 2.0);
        int i = from;
        if constexpr (Io::kBlocks) {
            // blocks of four bars without a rebuild among them
            for (; i + 4 <= to && bars_since_reseed > 4; i += 4) {
                V entering[4], leaving[4], value[4];
                io.at4(i, entering);
                io.at4(i - n + 1, leaving);
                for (int q = 0; q < 4; ++q) {
                    sub += entering[q];
                    sub -= trailing_value;
                    total += entering[q] * dn;
                    trailing_value = leaving[q];
                    value[q] = total / divider;
                    total -= sub;
                }
                bars_since_reseed -= 4;
                io.put4(i, value);
            }
        }
        for (; i < to; ++i) {
            const V v = io.at(i);
            sub += v;
            sub -= trailing_value;
            total += v * dn;
            if (--bars_since_reseed <= 0) {
                bars_since_reseed = 8 * n;
                sub = splat<V>(0.0);
                total = splat<V>(0.0);
                int w = 1;
                for (int j = i - n + 1; j <= i; ++j) {
                    const V x = io.at(j);
                    sub += x;
                    total += x * splat<V>(static_cast<double>(w));
                    ++w;
                }
            }
            trailing_value = io.at(i - n + 1);
            io.put(i, total / divider);
            total -= sub;
        }
    }
};

// Population variance from sums of deviations from a shift near the window.  The sums
// are rebuilt from the window with a fresh two-pass (shift: the window's mean; when even
// that leaves the variance small against its terms, the newest value) when the variance
// falls below 1e-6 of the largest mean squared deviation seen since the last rebuild, and
// at least every 32*n bars; a rebuilt variance below 1e-12 of its terms is 0.  Root: the
// standard deviation, the variance's square root.  Lanes rebuild apart: when one does,
// all compute the rebuild and only those that rebuild take it.
template <bool Root, class V>
struct Var {
    V shift, t1, t2, peak, countdown;  // countdown: a whole number of bars

    template <class Io>
    [[gnu::always_inline]] void start(const Io& io, int n) {
        shift = io.at(0);
        t1 = splat<V>(0.0);
        t2 = splat<V>(0.0);
        for (int j = 0; j < n - 1; ++j) {
            const V d = io.at(j) - shift;
            t1 += d;
            t2 += d * d;
        }
        peak = t2;
        countdown = splat<V>(32.0 * n);
    }
    template <class Io>
    [[gnu::always_inline]] void advance(const Io& io, int n, int from, int to) {
        const int back = n - 1;
        const V inv = splat<V>(1.0 / static_cast<double>(n));
        const V zero = splat<V>(0.0);
        // a1, a2 over the window [start, i] against `anchor`
        auto two_pass = [&](int start, int i, V anchor, V& a1, V& a2) {
            a1 = zero;
            a2 = zero;
            for (int j = start; j <= i; ++j) {
                const V d = io.at(j) - anchor;
                a1 += d;
                a2 += d * d;
            }
        };
        for (int i = from; i < to; ++i) {
            const int start = i - back;
            const V v = io.at(i);
            V d = v - shift;
            t1 += d;
            t2 += d * d;
            V mean = inv * t1;
            peak = select(t2 > peak, t2, peak);
            V variance = inv * t2 - mean * mean;
            const auto small = (peak * inv) * splat<V>(0.000001) > variance;
            countdown -= splat<V>(1.0);
            const auto rebuild = small | (countdown == zero);
            if (any(rebuild)) {
                V sum = zero;
                for (int j = start; j <= i; ++j) sum += io.at(j);
                V r_shift = sum * inv;
                V r1, r2;
                two_pass(start, i, r_shift, r1, r2);
                mean = inv * r1;
                V scale = inv * r2;
                V r_variance = scale - mean * mean;
                const auto again = scale * splat<V>(0.000001) > r_variance;
                if (any(again & rebuild)) {
                    V s1, s2;
                    two_pass(start, i, v, s1, s2);
                    mean = inv * s1;
                    const V s_scale = inv * s2;
                    const V s_variance = s_scale - mean * mean;
                    r_shift = select(again, v, r_shift);
                    r1 = select(again, s1, r1);
                    r2 = select(again, s2, r2);
                    scale = select(again, s_scale, scale);
                    r_variance = select(again, s_variance, r_variance);
                }
                r_variance =
                    select(r_variance < scale * splat<V>(0.000000000001), zero, r_variance);
                shift = select(rebuild, r_shift, shift);
                t1 = select(rebuild, r1, t1);
                t2 = select(rebuild, r2, t2);
                variance = select(rebuild, r_variance, variance);
                peak = select(rebuild, r2, peak);
                countdown = select(rebuild, splat<V>(32.0 * n), countdown);
            }
            d = io.at(start) - shift;
            t1 -= d;
            t2 -= d * d;
            io.put(i, Root ? root(variance) : variance);
        }
    }
};

// A running-sum kernel K over one series of m values.
template <class K>
void one_series(const double* in, int m, int n, double* out) {
    if (m < n) return;
    const One io{in, out};
    K k;
    k.start(io, n);
    k.advance(io, n, n - 1, m);
}

// A series of the lanes road: a stretch of m >= n values from in, its values to out.
struct Lane {
    const double* in;
    double* out;
    int m;
};

#ifdef TAVRIK_AVX2_ROAD

// Moving four bars of four series at once: two bars of two series per vector, transposed
// in registers (bar q of the four series is v[q]).
// {a[i], a[i + 1] | c[i], c[i + 1]}
TAVRIK_AVX2 inline __m256d two_pairs(const double* a, const double* c, int i) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(a + i)), _mm_loadu_pd(c + i),
                                1);
}
TAVRIK_AVX2 inline void load_block(const double* const* in, int i, Vec4 (&v)[4]) {
    const __m256d ac01 = two_pairs(in[0], in[2], i), bd01 = two_pairs(in[1], in[3], i);
    const __m256d ac23 = two_pairs(in[0], in[2], i + 2), bd23 = two_pairs(in[1], in[3], i + 2);
    v[0] = std::bit_cast<Vec4>(_mm256_unpacklo_pd(ac01, bd01));
    v[1] = std::bit_cast<Vec4>(_mm256_unpackhi_pd(ac01, bd01));
    v[2] = std::bit_cast<Vec4>(_mm256_unpacklo_pd(ac23, bd23));
    v[3] = std::bit_cast<Vec4>(_mm256_unpackhi_pd(ac23, bd23));
}
TAVRIK_AVX2 inline void store_block(double* const* out, int i, const Vec4 (&v)[4]) {
    const __m256d v0 = std::bit_cast<__m256d>(v[0]), v1 = std::bit_cast<__m256d>(v[1]);
    const __m256d v2 = std::bit_cast<__m256d>(v[2]), v3 = std::bit_cast<__m256d>(v[3]);
    const __m256d ac01 = _mm256_unpacklo_pd(v0, v1), bd01 = _mm256_unpackhi_pd(v0, v1);
    const __m256d ac23 = _mm256_unpacklo_pd(v2, v3), bd23 = _mm256_unpackhi_pd(v2, v3);
    _mm256_storeu_pd(out[0] + i, _mm256_permute2f128_pd(ac01, ac23, 0x20));
    _mm256_storeu_pd(out[1] + i, _mm256_permute2f128_pd(bd01, bd23, 0x20));
    _mm256_storeu_pd(out[2] + i, _mm256_permute2f128_pd(ac01, ac23, 0x31));
    _mm256_storeu_pd(out[3] + i, _mm256_permute2f128_pd(bd01, bd23, 0x31));
}

// Whether x[0, n) holds only finite values, as all_finite tells, eight values a turn.
TAVRIK_AVX2 inline bool finite_series(const double* x, std::size_t n) {
    const __m256i exponent = _mm256_set1_epi64x(0x7FF0000000000000);
    __m256i found = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i a =
            _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)), exponent);
        const __m256i b = _mm256_and_si256(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i + 4)), exponent);
        found = _mm256_or_si256(found, _mm256_or_si256(_mm256_cmpeq_epi64(a, exponent),
                                                       _mm256_cmpeq_epi64(b, exponent)));
    }
    bool finite = _mm256_testz_si256(found, found) != 0;
    for (; i < n; ++i) finite &= std::isfinite(x[i]);
    return finite;
}

// Four series, lane l reading and writing series l.
struct Four {
    static constexpr int kLanes = 4;
    static constexpr bool kBlocks = true;  // at4/put4: four bars at once
    const double* in[4];
    double* out[4];
    Vec4 at(int i) const { return Vec4{in[0][i], in[1][i], in[2][i], in[3][i]}; }
    void put(int i, Vec4 v) const {
        for (int l = 0; l < 4; ++l) out[l][i] = v[l];
    }
    TAVRIK_AVX2 void at4(int i, Vec4 (&v)[4]) const { load_block(in, i, v); }
    TAVRIK_AVX2 void put4(int i, const Vec4 (&v)[4]) const { store_block(out, i, v); }
};

// Eight series as two vectors of four, each operation done on both: two chains of
// dependent operations that the processor runs side by side.
struct Vec8 {
    Vec4 lo, hi;
};
template <>
inline Vec8 splat<Vec8>(double x) {
    return Vec8{splat<Vec4>(x), splat<Vec4>(x)};
}
inline Vec8 operator+(Vec8 a, Vec8 b) { return {a.lo + b.lo, a.hi + b.hi}; }
inline Vec8 operator-(Vec8 a, Vec8 b) { return {a.lo - b.lo, a.hi - b.hi}; }
inline Vec8 operator*(Vec8 a, Vec8 b) { return {a.lo * b.lo, a.hi * b.hi}; }
inline Vec8 operator/(Vec8 a, Vec8 b) { return {a.lo / b.lo, a.hi / b.hi}; }
inline Vec8& operator+=(Vec8& a, Vec8 b) { return a = a + b; }
inline Vec8& operator-=(Vec8& a, Vec8 b) { return a = a - b; }

struct Eight {
    static constexpr int kLanes = 8;
    static constexpr bool kBlocks = true;
    const double* in[8];
    double* out[8];
    Vec8 at(int i) const {
        return {Vec4{in[0][i], in[1][i], in[2][i], in[3][i]},
                Vec4{in[4][i], in[5][i], in[6][i], in[7][i]}};
    }
    void put(int i, Vec8 v) const {
        for (int l = 0; l < 4; ++l) out[l][i] = v.lo[l];
        for (int l = 0; l < 4; ++l) out[l + 4][i] = v.hi[l];
    }
    TAVRIK_AVX2 void at4(int i, Vec8 (&v)[4]) const {
        Vec4 lo[4], hi[4];
        load_block(in, i, lo);
        load_block(in + 4, i, hi);
        for (int q = 0; q < 4; ++q) v[q] = {lo[q], hi[q]};
    }
    TAVRIK_AVX2 void put4(int i, const Vec8 (&v)[4]) const {
        const Vec4 lo[4] = {v[0].lo, v[1].lo, v[2].lo, v[3].lo};
        const Vec4 hi[4] = {v[0].hi, v[1].hi, v[2].hi, v[3].hi};
        store_block(out, i, lo);
        store_block(out + 4, i, hi);
    }
};

// Kernel K over `count` (2 to Io::kLanes) series of lanes, longest first, side by side.
// Once a series ends, its lane goes on over the longest one's values into `spare` (at
// least as long), whose values nobody reads.  (A local state: the stores of the values
// cannot reach it, so it stays in registers.)
template <class K, class Io>
TAVRIK_AVX2 [[gnu::flatten]] void lanes_of(const Lane* g, int count, int n, double* spare) {
    Io io;
    for (int l = 0; l < Io::kLanes; ++l) {
        io.in[l] = g[l < count ? l : 0].in;
        io.out[l] = l < count ? g[l].out : spare;
    }
    K k;
    k.start(io, n);
    int from = n - 1;
    for (int l = count - 1; l > 0; --l) {
        k.advance(io, n, from, g[l].m);
        from = g[l].m;
        io.in[l] = g[0].in;
        io.out[l] = spare;
    }
    k.advance(io, n, from, g[0].m);
}
template <class K4>
void four_lanes(const Lane* g, int count, int n, double* spare) {
    lanes_of<K4, Four>(g, count, n, spare);
}
#endif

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

void wma(const double* in, int m, int n, double* out) {
    if (n == 1) {
        for (int i = 0; i < m; ++i) out[i] = in[i];
        return;
    }
    one_series<Wma<double>>(in, m, n, out);
}

void run(Stat stat, const double* in, int m, int n, double* out) {
    switch (stat) {
        case Stat::Sma: one_series<RunningSum<true, double>>(in, m, n, out); break;
        case Stat::Ema: ema(in, m, n, out); break;
        case Stat::Wma: wma(in, m, n, out); break;
        case Stat::Stddev: one_series<Var<true, double>>(in, m, n, out); break;
        case Stat::Var: one_series<Var<false, double>>(in, m, n, out); break;
        case Stat::Slope: slope(in, m, n, out); break;
        case Stat::Sum: one_series<RunningSum<false, double>>(in, m, n, out); break;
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

void window_stats(Stat stat, std::span<const std::span<const double>> x, int n,
                  std::span<const std::span<double>> out) {
#ifdef TAVRIK_AVX2_ROAD
    using Lanes = void (*)(const Lane*, int, int, double*);
    Lanes lanes = nullptr;
    // five to eight series at once: SUM and SMA (WMA measured slower so)
    Lanes eight = nullptr;
    if (x.size() >= 2 && avx2_available()) {
        switch (stat) {
            case Stat::Sma:
                lanes = four_lanes<RunningSum<true, Vec4>>;
                eight = lanes_of<RunningSum<true, Vec8>, Eight>;
                break;
            case Stat::Sum:
                lanes = four_lanes<RunningSum<false, Vec4>>;
                eight = lanes_of<RunningSum<false, Vec8>, Eight>;
                break;
            case Stat::Wma: lanes = n > 1 ? four_lanes<Wma<Vec4>> : nullptr; break;
            case Stat::Stddev: lanes = four_lanes<Var<true, Vec4>>; break;
            case Stat::Var: lanes = four_lanes<Var<false, Vec4>>; break;
            default: break;
        }
    }
    if (lanes != nullptr) {
        // the series that are one stretch from their first number (the common case), four
        // at a time, longest first; the others as window_stat computes them
        std::vector<Lane> series;
        series.reserve(x.size());
        for (std::size_t k = 0; k < x.size(); ++k) {
            const std::size_t len = x[k].size();
            std::size_t first = 0;
            while (first < len && std::isnan(x[k][first])) ++first;
            if (len - first < static_cast<std::size_t>(n) ||
                !finite_series(x[k].data() + first, len - first)) {
                window_stat(stat, x[k], n, out[k]);
                continue;
            }
            std::fill(out[k].data(), out[k].data() + first + n - 1, kNaN);
            series.push_back(
                {x[k].data() + first, out[k].data() + first, static_cast<int>(len - first)});
        }
        std::sort(series.begin(), series.end(),
                  [](const Lane& a, const Lane& b) { return a.m > b.m; });
        // written, never read: left unset
        const std::unique_ptr<double[]> spare(
            new double[series.empty() ? 0 : static_cast<std::size_t>(series[0].m)]);
        for (std::size_t g = 0; g < series.size();) {
            const std::size_t left = series.size() - g;
            const int count = static_cast<int>(std::min<std::size_t>(eight ? 8 : 4, left));
            const Lane& first = series[g];
            if (count == 1) {
                run(stat, first.in, first.m, n, first.out);
            } else {
                (count > 4 ? eight : lanes)(series.data() + g, count, n, spare.get());
            }
            g += static_cast<std::size_t>(count);
        }
        return;
    }
#endif
    for (std::size_t k = 0; k < x.size(); ++k) window_stat(stat, x[k], n, out[k]);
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
