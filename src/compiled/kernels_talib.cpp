// The native stand-ins of ta-lib's window statistics, named after the ta-lib function the
// operator's kernel wraps ("talib_sma").  tavrik.tecnik's Python kernels call the library
// itself; the compiler recognises them as partials of tecnik's wrapper and, when the module
// says the native statistic stands in for the function right now, runs these rows.  So
// they have no module attribute and no binding of their own.
#include "compiled/kernel_rows.h"

#include "core/talib_window.h"

namespace tavrik::compiled::rows {

namespace {

using A = ArgRule;
namespace tl = tavrik::core::talib;

// Any numeric series (converted to float64) and an integer period the library accepts; one
// value per day, NaN where ta-lib gives none.
template <tl::Stat S>
struct TalibWindow {
    // the period's bounds depend on the statistic (ta-lib's own check)
    static bool cast(std::span<const ArgSig> a, Resolution& r) {
        return tl::period_accepted(S, a[1].integer) && resolved(r, {kF64, kI64}, kF64);
    }
    static Verdict shape(std::span<const Value> a) {
        if constexpr (S == tl::Stat::Min || S == tl::Stat::Max) {
            if (!tl::extreme_determined(series<double>(a[0]))) {
                return Verdict::refuse(Verdict::NumpyRoad);
            }
        }
        return Verdict::of(a[0].len);
    }
    static void run(std::span<const Value> a, std::byte* out, unsigned&) {
        tl::window_stat(S, series<double>(a[0]), static_cast<int>(int_arg(a[1])),
                        out_span<double>(out, a[0].len));
    }
    static constexpr SeriesRun road{cast, shape, run};
};

const std::vector<Param> kParams{{"s", A::NumericSeries}, {"n", A::IntegerPeriod}};

const Kernel kRows[] = {
    {.name = "talib_sma", .params = kParams, .series = TalibWindow<tl::Stat::Sma>::road},
    {.name = "talib_ema", .params = kParams, .series = TalibWindow<tl::Stat::Ema>::road},
    {.name = "talib_wma", .params = kParams, .series = TalibWindow<tl::Stat::Wma>::road},
    {.name = "talib_stddev", .params = kParams, .series = TalibWindow<tl::Stat::Stddev>::road},
    {.name = "talib_var", .params = kParams, .series = TalibWindow<tl::Stat::Var>::road},
    {.name = "talib_linearreg_slope",
     .params = kParams,
     .series = TalibWindow<tl::Stat::Slope>::road},
    {.name = "talib_sum", .params = kParams, .series = TalibWindow<tl::Stat::Sum>::road},
    {.name = "talib_min", .params = kParams, .series = TalibWindow<tl::Stat::Min>::road},
    {.name = "talib_max", .params = kParams, .series = TalibWindow<tl::Stat::Max>::road},
};

}  // namespace

std::span<const Kernel> talib() { return kRows; }

}  // namespace tavrik::compiled::rows
