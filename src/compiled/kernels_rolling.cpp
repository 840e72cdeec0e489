// tavrik.rolling's kernels: rolling-window statistics of one series (series, window) or of
// two aligned series (window, a, b), and the operators built on them, in the order the
// module defines them.  Each operator builds RollingWindowFactor(kernel, window, factor),
// or CombinedRollingWindowFactor(kernel, window, a, b) for the kernels of two series.
#include "compiled/kernel_rows.h"

#include "core/rolling.h"
#include "core/rolling_events.h"

#include <cstdint>
#include <string>

namespace tavrik::compiled::rows {

namespace {

using namespace tavrik::core::ts;
using A = ArgRule;

// ---------------------------------------------------------------------------------------
// Checks

// (series, window): the window fits the series.
Verdict one_series(std::span<const Value> a) {
    // The window stays signed until window_fits has passed it; a cast to size_t made first would
    // turn -1 into a huge length.
    const std::int64_t w = int_arg(a[1]);
    if (!window_fits(w, a[0].len)) {
        // In a compiled plan this stops more than one instrument: kernel_value (plan.cpp) throws a
        // Bail with the message, and execute reports the whole run as bailed.
        return Verdict::refuse(Verdict::ValueError, window_refusal(a[0].len, std::to_string(w)));
    }
    // The plan sizes the step's value by this length before the kernel writes it, so run has to
    // compute the same one. As a plan's last step, 8 values over 10 valid days go onto the last 8,
    // and the first 2 get NaN.
    return Verdict::of(rolling_length(a[0].len, static_cast<std::size_t>(w)));
}

// (window, a, b): series of equal length, and the window fits them.
Verdict two_series(std::span<const Value> a) {
    // Comes before the window check, which looks at a[1].len alone and so speaks for both series
    // only once they are equal. The run functions do not compare the lengths again.
    if (a[1].len != a[2].len) {
        return Verdict::refuse(Verdict::ValueError, "series of equal length expected, got " +
                                                        std::to_string(a[1].len) + " and " +
                                                        std::to_string(a[2].len));
    }
    const std::int64_t w = int_arg(a[0]);
    if (!window_fits(w, a[1].len)) {
        return Verdict::refuse(Verdict::ValueError, window_refusal(a[1].len, std::to_string(w)));
    }
    return Verdict::of(rolling_length(a[1].len, static_cast<std::size_t>(w)));
}

// Casts without a check, so the shape check (one_series or two_series) must have accepted the
// window first; the plan calls it before every run.
std::size_t window_of(const Value& w) { return static_cast<std::size_t>(int_arg(w)); }

// ---------------------------------------------------------------------------------------
// Kernels

// count: int64 counts; booleans are read as bytes.
bool cast_count(std::span<const ArgSig> a, Resolution& r) {
    // The series keeps its own dtype, so run_count needs a case for each DType; only the result is
    // fixed, to int64.
    return resolved(r, {a[0].dtype, kI64}, kI64);
}

void run_count(std::span<const Value> a, std::byte* out, unsigned&) {
    const std::size_t w = window_of(a[1]);
    auto o = out_span<std::int64_t>(out, rolling_length(a[0].len, w));
    // There is no default: a dtype without a case would leave out unwritten, and since the plan
    // reuses a step's buffer between instruments, an earlier instrument's counts could show
    // through.
    switch (a[0].dtype) {
        case DType::Bool: count(series<std::uint8_t>(a[0]), w, o); break;
        case DType::Int64: count(series<std::int64_t>(a[0]), w, o); break;
        case DType::UInt64: count(series<std::uint64_t>(a[0]), w, o); break;
        case DType::Float64: count(series<double>(a[0]), w, o); break;
    }
}

// Kernels of one series in its exact kind and a window, with a float64 result.
template <void (*F64)(std::span<const double>, std::size_t, std::span<double>),
          void (*I64)(std::span<const std::int64_t>, std::size_t, std::span<double>),
          void (*U64)(std::span<const std::uint64_t>, std::size_t, std::span<double>)>
struct ExactToFloat {
    static bool cast(std::span<const ArgSig> a, Resolution& r) {
        // Integers are not sent through float64, where 2^53 and 2^53 + 1 become the same number
        // and would tie in a rank or a search for the maximum.
        return resolved(r, {exact_dtype(a[0].dtype), kI64}, kF64);
    }
    static void run(std::span<const Value> a, std::byte* out, unsigned&) {
        const std::size_t w = window_of(a[1]);
        auto o = out_span<double>(out, rolling_length(a[0].len, w));
        switch (a[0].dtype) {
            case DType::Float64: F64(series<double>(a[0]), w, o); break;
            case DType::UInt64: U64(series<std::uint64_t>(a[0]), w, o); break;
            // Reads eight bytes per item, so a boolean series has to have been widened to int64 by
            // the dtype that cast asked for.
            default: I64(series<std::int64_t>(a[0]), w, o); break;
        }
    }
    // With no batch function given, the plan calls run once per instrument even when it evaluates
    // a group of them.
    static constexpr SeriesRun road{cast, one_series, run};
};

using TsRank = ExactToFloat<ts_rank<double>, ts_rank<std::int64_t>, ts_rank<std::uint64_t>>;
using TsArgmax = ExactToFloat<ts_argmax<double>, ts_argmax<std::int64_t>, ts_argmax<std::uint64_t>>;
using TsArgmin = ExactToFloat<ts_argmin<double>, ts_argmin<std::int64_t>, ts_argmin<std::uint64_t>>;

// product: float series give float products; booleans and signed integers the int64 one,
// unsigned integers the uint64 one (as numpy's prod).
bool cast_product(std::span<const ArgSig> a, Resolution& r) {
    const DType t = exact_dtype(a[0].dtype);
    // One dtype serves as the argument's and the result's, which lets run_product choose both item
    // types from a[0].dtype alone.
    return resolved(r, {t, kI64}, t);
}

// T types the input and the output alike; it must match the dtype cast_product resolved, because
// later steps read the result's bytes by that dtype.
template <class T>
void product_of(const Value& s, std::size_t w, std::byte* out) {
    product(series<T>(s), w, out_span<T>(out, rolling_length(s.len, w)));
}

void run_product(std::span<const Value> a, std::byte* out, unsigned&) {
    const std::size_t w = window_of(a[1]);
    switch (a[0].dtype) {
        case DType::Float64: product_of<double>(a[0], w, out); break;
        case DType::UInt64: product_of<std::uint64_t>(a[0], w, out); break;
        default: product_of<std::int64_t>(a[0], w, out); break;
    }
}

// Kernels of one float64 series (any numeric series is converted) and a window.
// Divides: the kernel answers a zero divisor with NaN where numpy reports 0 / 0
// (core/rolling_events.h); the run notes it.
template <void (*F)(std::span<const double>, std::size_t, std::span<double>), bool Divides>
struct FloatSeries {
    static bool cast(std::span<const ArgSig>, Resolution& r) {
        // The argument's dtype is ignored and float64 demanded, so large integers are rounded on
        // the way in: 2^53 + 1 arrives as 2^53.
        return resolved(r, {kF64, kI64}, kF64);
    }
    static void run(std::span<const Value> a, std::byte* out, unsigned& notes) {
        const std::size_t w = window_of(a[1]);
        const auto o = out_span<double>(out, rolling_length(a[0].len, w));
        F(series<double>(a[0]), w, o);
        // Must follow F, since it examines the values F has just written. The series goes along
        // because a NaN in the result may also come from a NaN in the input, such as the column of
        // NaN the plan supplies for an instrument a block lacks.
        if (Divides && nan_from_finite_window(o, w, {series<double>(a[0])})) {
            // Added with OR, as the plan does across instruments and threads: the report tells
            // that the step met such a window, not where or how often.
            notes |= kInvalidDivide;
        }
    }
    static constexpr SeriesRun road{cast, one_series, run};
};

// Kernels of a window and two float64 series of equal length.
template <void (*F)(std::size_t, std::span<const double>, std::span<const double>,
                    std::span<double>),
          bool Divides>
struct FloatPair {
    static bool cast(std::span<const ArgSig>, Resolution& r) {
        // The window is argument 0 here, not the last one as in the kernels of one series;
        // two_series and run index by this order.
        return resolved(r, {kI64, kF64, kF64}, kF64);
    }
    static void run(std::span<const Value> a, std::byte* out, unsigned& notes) {
        const std::size_t w = window_of(a[0]);
        const auto o = out_span<double>(out, rolling_length(a[1].len, w));
        // The series are passed in the order of the row's params. For regression that is x and
        // then y, while its operator documents Y first, hence the swap in its row.
        F(w, series<double>(a[1]), series<double>(a[2]), o);
        if (Divides && nan_from_finite_window(o, w, {series<double>(a[1]), series<double>(a[2])})) {
            notes |= kInvalidDivide;
        }
    }
    static constexpr SeriesRun road{cast, two_series, run};
};

// Lets a row say kDivides or !kDivides. With the latter, as for covariance and avedev, the scan of
// the results is skipped and no note is raised.
constexpr bool kDivides = true;

// ---------------------------------------------------------------------------------------
// Operators

// OP(factor, window): its documentation, the window parameter named as given.
Docstring over_one(std::string_view summary, std::string_view window,
                   std::string_view tail = "\n") {
    // The tail is replaced only where a docstring goes on after the standard part, as TS_ARGMAX
    // and TS_ARGMIN do to name each other.
    return {summary, {"factor: 因子", window}, "RollingWindowFactor", tail};
}

// OP(a, b, window) with the parameters given.
Docstring over_two(std::string_view summary, std::vector<std::string_view> params) {
    // The caller gives the whole parameter list, window included, because the series are called a
    // and b in some operators and Y and X in another.
    return {summary, std::move(params), "CombinedRollingWindowFactor", "\n"};
}

constexpr std::string_view kWindow = "window: int, 窗口大小";
// For docstrings only, and independent of the kernel's own parameter name: skew takes n but its
// operator documents window, while correlation takes window and its operator documents n.
constexpr std::string_view kN = "n: int, 窗口大小";

// These lists must stay above kRows, which copies them: objects of one file are initialised in the
// order of their definitions, so a list defined below would be copied before it exists.
const std::vector<Param> kSeries{{"x", A::ExactSeries}, {"window", A::Window}};
const std::vector<Param> kFloats{{"s", A::NumericSeries}, {"window", A::Window}};
// Same rules as kFloats under another window name, for skew and kurt.
const std::vector<Param> kFloatsN{{"s", A::NumericSeries}, {"n", A::Window}};
const std::vector<Param> kSeriesN{{"x", A::ExactSeries}, {"n", A::Window}};
// Shared by covariance and correlation; regression writes out its own list because its series are
// x and y. The window leads, as FloatPair expects.
const std::vector<Param> kPair{
    {"window", A::Window}, {"a", A::NumericSeries}, {"b", A::NumericSeries}};

// Within a row, params, cast, shape and run agree by position only, so reordering one means
// changing the others. The argument rule goes with the cast too: ExactSeries with the kernels that
// keep integers, NumericSeries with those that convert to float64.
const Kernel kRows[] = {
    {.module = "tavrik.rolling",
     .name = "count",
     .params = {{"x", A::CountSeries}, {"window", A::Window}},
     .doc = {"滚动窗口内为真的值的个数 (NaN 计为真)"},
     .op = {.name = "COUNT", .doc = over_one("滚动计数: 窗口内为真的值的个数", kWindow)},
     .series = {cast_count, one_series, run_count}},
    {.module = "tavrik.rolling",
     .name = "ts_rank",
     .params = kSeries,
     .doc = {"窗口内最新值的升序位置除以窗口大小"},
     .op = {.name = "TS_RANK", .doc = over_one("时间序列上的滚动排名", kWindow)},
     .series = TsRank::road},
    {.module = "tavrik.rolling",
     .name = "product",
     .params = {{"s", A::ExactSeries}, {"window", A::Window}},
     .doc = {"滚动窗口内的值的乘积"},
     .op = {.name = "PRODUCT", .doc = over_one("滚动乘积", kWindow)},
     .series = {cast_product, one_series, run_product}},
    {.module = "tavrik.rolling",
     .name = "covariance",
     .params = kPair,
     .doc = {"滚动总体协方差"},
     .op = {.name = "COVARIANCE",
            .alias = "COV",
            .doc = over_two("滚动协方差", {"a: 因子", "b: 因子", kWindow})},
     .series = FloatPair<covariance, !kDivides>::road},
    {.module = "tavrik.rolling",
     .name = "regression",
     .params = {{"window", A::Window}, {"x", A::NumericSeries}, {"y", A::NumericSeries}},
     .doc = {"滚动最小二乘回归斜率 (y 对 x)"},
     .op = {.name = "TS_REGRESSION",
            .doc = over_two("滚动回归拟合: Y 对 X 的最小二乘斜率",
                            {"Y: 因子, 被解释变量", "X: 因子, 解释变量", kWindow}),
            .swap = true},
     .series = FloatPair<regression, kDivides>::road},
    {.module = "tavrik.rolling",
     .name = "zscore",
     .params = kFloats,
     .doc = {"滚动 z 分数"},
     .op = {.name = "TS_ZSCORE", .doc = over_one("滚动 z 分数", kWindow)},
     .series = FloatSeries<zscore, kDivides>::road},
    {.module = "tavrik.rolling",
     .name = "skew",
     .params = kFloatsN,
     .doc = {"滚动偏度"},
     .op = {.name = "TS_SKEW", .doc = over_one("滚动偏度", kWindow)},
     .series = FloatSeries<skew, kDivides>::road},
    {.module = "tavrik.rolling",
     .name = "kurt",
     .params = kFloatsN,
     .doc = {"滚动超额峰度"},
     .op = {.name = "TS_KURT", .doc = over_one("滚动峰度", kWindow)},
     .series = FloatSeries<kurt, kDivides>::road},
    {.module = "tavrik.rolling",
     .name = "avedev",
     .params = kFloats,
     .doc = {"滚动平均绝对偏差"},
     .op = {.name = "AVEDEV", .doc = over_one("滚动平均绝对偏差", kWindow)},
     .series = FloatSeries<avedev, !kDivides>::road},
    {.module = "tavrik.rolling",
     .name = "ts_argmax",
     .params = kSeriesN,
     .doc = {"窗口内最大值的位置"},
     .op = {.name = "TS_ARGMAX",
            .doc = over_one("滚动最大值的索引", kN, "\n\n反向操作: TS_ARGMIN\n")},
     .series = TsArgmax::road},
    {.module = "tavrik.rolling",
     .name = "ts_argmin",
     .params = kSeriesN,
     .doc = {"窗口内最小值的位置"},
     .op = {.name = "TS_ARGMIN",
            .doc = over_one("滚动最小值的索引", kN, "\n\n反向操作: TS_ARGMAX\n")},
     .series = TsArgmin::road},
    {.module = "tavrik.rolling",
     .name = "correlation",
     .params = kPair,
     .doc = {"滚动皮尔逊相关系数"},
     .op = {.name = "CORRELATION",
            .alias = "CORR",
            .doc = over_two("滚动皮尔逊相关系数", {"a: 因子", "b: 因子", kN})},
     .series = FloatPair<correlation, kDivides>::road},
};

}  // namespace

// The span refers to the static table, which is filled during start-up; another file's static
// initialiser could call this before the rows exist.
std::span<const Kernel> rolling() { return kRows; }

}  // namespace tavrik::compiled::rows
