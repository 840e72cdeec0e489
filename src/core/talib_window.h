// TA-Lib's moving-window statistics, computed natively with the library's own arithmetic.
//
// The TA-Lib operators hand a series and a window to ta-lib through the talib wrapper.
// These kernels give, for the same input, the very numbers that call gives (the same
// running sums in the same order, the same rounding points, the same seeding of EMA),
// so that a compiled plan can run them for many instruments at once without the GIL.
//
// What the wrapper and the kernel of tavrik.tecnik do around the library call is done
// here as well:
//   - leading NaN are skipped (the wrapper starts the library at the first number);
//   - a series that is entirely NaN comes back as it is;
//   - for every statistic but EMA, each stretch of the series free of values that break
//     windows (see breaks_windows) is computed as a series of its own, and a window that
//     holds such a value is NaN: ta-lib's running sums would carry a NaN, or the NaN left
//     behind by an infinity leaving the window, to the end of the series.  EMA is a
//     recurrence and keeps the library's NaN propagation.
// Positions without a value are NaN, as the wrapper fills them.
//
// Which arithmetic a given ta-lib build uses is not knowable from its version string
// alone: the binding compares these kernels with the installed library on probe series
// before it lets a plan use them (see `probe_series`).
#pragma once

#include "core/strided.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tavrik::core::talib {

enum class Stat : std::uint8_t { Sma, Ema, Wma, Stddev, Var, Slope, Sum, Min, Max };

// The statistic of a ta-lib function name ("SMA", "LINEARREG_SLOPE", ...).
std::optional<Stat> stat_named(std::string_view name);
const char* stat_name(Stat stat) noexcept;

// True when ta-lib accepts the time period n for this statistic (1 for SMA, EMA, WMA and
// VAR, else 2, up to 100000); other periods make the library fail, which only the
// library call itself reports.
bool period_accepted(Stat stat, std::int64_t n) noexcept;

// MIN and MAX give the library's bits unless the series holds both 0.0 and -0.0: which
// zero the library returns for a window holding both depends on how it pairs values.
bool extreme_determined(std::span<const double> x) noexcept;

// The values that end the windows holding them: NaN for MIN and MAX (ta-lib compares
// infinities correctly), NaN and the infinities for the statistics kept as running sums.
inline bool breaks_windows(Stat stat, double v) noexcept {
    if (stat == Stat::Min || stat == Stat::Max) return std::isnan(v);
    return !std::isfinite(v);
}

// Whether x[from, x.size) (packed) holds only finite values: a test of the exponent bits
// (in the high word) of every value, in one branch-free pass.
inline bool all_finite(const StridedDoubles& x, std::size_t from) noexcept {
    constexpr std::uint32_t kExponent = 0x7FF00000u;
    constexpr std::size_t kHigh = std::endian::native == std::endian::little ? 4 : 0;
    std::uint32_t found = 0;
    for (std::size_t i = from; i < x.size; ++i) {
        std::uint32_t high;
        std::memcpy(&high, x.data + i * sizeof(double) + kHigh, sizeof high);
        found |= static_cast<std::uint32_t>((high & kExponent) == kExponent);
    }
    return found == 0;
}

// Calls stretch(begin, end) for each stretch [begin, end) of x after its leading NaN that
// holds no value breaking windows, in order.  Returns whether x holds such a value after
// its leading NaN (when it does not, the one stretch is the series from its first number).
template <class Stretch>
bool for_each_stretch(Stat stat, const StridedDoubles& x, Stretch&& stretch) {
    const std::size_t len = x.size;
    std::size_t i = 0;
    while (i < len && std::isnan(x[i])) ++i;
    if (i < len && x.stride == sizeof(double) && all_finite(x, i)) {
        stretch(i, len);  // the common case, found without a branch per value
        return false;
    }
    bool broken = false;
    while (i < len) {
        while (i < len && breaks_windows(stat, x[i])) {
            broken = true;
            ++i;
        }
        const std::size_t begin = i;
        while (i < len && !breaks_windows(stat, x[i])) ++i;
        if (i > begin) stretch(begin, i);
        if (i < len) broken = true;
    }
    return broken;
}

// The kernel's result for series x and period n (period_accepted), into out (x.size()).
void window_stat(Stat stat, std::span<const double> x, int n, std::span<double> out);

// window_stat of several series at once, each series' numbers as window_stat gives them:
// on the AVX2 road the running sums (SUM, SMA, WMA, VAR, STDDEV) of series that are one
// stretch run four series side by side in the lanes of a vector (SUM and SMA up to eight,
// in two vectors).
void window_stats(Stat stat, std::span<const std::span<const double>> x, int n,
                  std::span<const std::span<double>> out);

// Series on which a native kernel must agree bit for bit with the installed library
// before it stands in for it: ordinary prices, large offsets, tiny spreads, constant
// runs, outliers, long series (re-anchoring intervals) and infinities.
std::vector<std::vector<double>> probe_series();

}  // namespace tavrik::core::talib
