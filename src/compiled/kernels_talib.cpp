// ta-lib's window statistics: tavrik.tecnik's operators, and the native stand-ins of the
// library functions their kernels wrap, named after the function ("talib_sma").
// tavrik.tecnik's Python kernels call the library itself; the compiler recognises them as
// partials of tecnik's wrapper and, when the module says the native statistic stands in
// for the function right now, runs these rows.  So they have no module attribute and no
// binding of their own; the module makes its operators, their aliases and docstrings from
// the rows (compiled/registry.h, TalibStatistic).
#include "compiled/kernel_rows.h"

#include "core/talib_window.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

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
    // The running sums, several instruments at once (core::talib::window_stats), a call
    // per period.
    static void batch(std::span<const std::span<const Value>> a, std::span<std::byte* const> out,
                      unsigned&) {
        std::vector<std::span<const double>> x;
        std::vector<std::span<double>> o;
        std::vector<bool> done(a.size(), false);
        for (std::size_t first = 0; first < a.size(); ++first) {
            if (done[first]) continue;
            const std::int64_t n = int_arg(a[first][1]);
            x.clear();
            o.clear();
            for (std::size_t i = first; i < a.size(); ++i) {
                if (done[i] || int_arg(a[i][1]) != n) continue;
                done[i] = true;
                x.push_back(series<double>(a[i][0]));
                o.push_back(out_span<double>(out[i], a[i][0].len));
            }
            tl::window_stats(S, x, static_cast<int>(n), o);
        }
    }
    static constexpr bool kRunningSum = S == tl::Stat::Sma || S == tl::Stat::Sum ||
                                        S == tl::Stat::Wma || S == tl::Stat::Stddev ||
                                        S == tl::Stat::Var;
    static constexpr SeriesRun road{cast, shape, run, kRunningSum ? batch : nullptr};
};

const std::vector<Param> kParams{{"s", A::NumericSeries}, {"n", A::IntegerPeriod}};

// An operator's docstring parts: OP(factor, window) builds a TALibFactor; `see_also` names
// its sibling.
Docstring over_factor(std::string_view summary, std::string_view see_also = {}) {
    return {summary,
            {"factor : tavrik.interface.AbstractFactor", "window : int"},
            "tavrik.tecnik.TALibFactor",
            see_also};
}

// The entry of statistic S: its native kernel and tavrik.tecnik's operator over the library.
template <tl::Stat S>
Kernel statistic(std::string_view name, Operator op, TalibStatistic talib = {}) {
    talib.stat = S;
    return {.name = name,
            .params = kParams,
            .op = std::move(op),
            .talib = talib,
            .series = TalibWindow<S>::road};
}

// In the order tavrik.tecnik defines the operators.
const Kernel kRows[] = {
    statistic<tl::Stat::Sma>("talib_sma",
                             {.name = "MA", .alias = "SMA", .doc = over_factor("简单移动平均")},
                             {.alias_after = "WMA"}),
    statistic<tl::Stat::Ema>("talib_ema", {.name = "EMA", .doc = over_factor("指数移动平均")},
                             {.recurrence = true}),
    statistic<tl::Stat::Wma>(
        "talib_wma", {.name = "WMA", .alias = "DECAY_LINEAR", .doc = over_factor("加权移动平均")},
        {.alias_after = "VAR"}),
    statistic<tl::Stat::Stddev>(
        "talib_stddev", {.name = "STD", .alias = "STDDEV", .doc = over_factor("移动标准差")}),
    statistic<tl::Stat::Var>("talib_var", {.name = "VAR", .doc = over_factor("移动方差")}),
    statistic<tl::Stat::Slope>("talib_linearreg_slope",
                               {.name = "SLOPE", .doc = over_factor("滑动线性拟合斜率")}),
    statistic<tl::Stat::Sum>("talib_sum", {.name = "SUM", .doc = over_factor("滑动求和")},
                             {.window_one_is_factor = true}),
    statistic<tl::Stat::Min>(
        "talib_min",
        {.name = "TS_MIN", .alias = "LLV", .doc = over_factor("滑动最小值", "TS_MAX: 滑动最大值")},
        {.window_one_is_factor = true, .alias_after = "HHV"}),
    statistic<tl::Stat::Max>(
        "talib_max",
        {.name = "TS_MAX", .alias = "HHV", .doc = over_factor("滑动最大值", "TS_MIN: 滑动最小值")},
        {.window_one_is_factor = true}),
};

}  // namespace

std::span<const Kernel> talib() { return kRows; }

}  // namespace tavrik::compiled::rows
