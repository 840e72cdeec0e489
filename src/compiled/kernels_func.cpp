// tavrik.func's kernels (as_float, cross and the filling kernels) and tavrik._kelvar's
// moving averages.  tavrik.func's kernels take their native road for float64 ndarrays and
// plain Python numbers only; any other argument takes the module's numpy road, which
// gives the same answers.  Their operators are built in tavrik.func around several
// kernels and numpy functions, so the rows carry none.
#include "compiled/kernel_rows.h"

#include "core/dma.h"
#include "core/func.h"

namespace tavrik::compiled::rows {

namespace {

using namespace tavrik::core;
using A = ArgRule;

bool float64_in_and_out(std::span<const ArgSig>, Resolution& r) {
    return resolved(r, {kF64, kF64}, kF64);
}

bool float64_and_count(std::span<const ArgSig>, Resolution& r) {
    return resolved(r, {kF64, kI64}, kF64);
}

// A result of one value per value of the first series.
Verdict as_long(std::span<const Value> a) { return Verdict::of(a[0].len); }

void no_run(std::span<const Value>, std::byte*, unsigned&) {}

// as_float(s): the float64 series itself (the plan converts any other first).
Verdict itself(std::span<const Value>) { return Verdict::argument(0); }

// cross(s1, s2): float64 series of equal length, or a float64 series and a Python float;
// series of different lengths take numpy's road.
bool cast_cross(std::span<const ArgSig> a, Resolution& r) {
    return !(a[0].scalar && a[1].scalar) && resolved(r, {kF64, kF64}, DType::Bool);
}

Verdict shape_cross(std::span<const Value> a) {
    if (!a[0].scalar && !a[1].scalar && a[0].len != a[1].len) {
        return Verdict::refuse(Verdict::NumpyRoad, "series of different lengths");
    }
    return Verdict::of(cross_size(a[0].scalar ? a[1].len : a[0].len));
}

void run_cross(std::span<const Value> a, std::byte* out, unsigned&) {
    const std::size_t n = a[0].scalar ? a[1].len : a[0].len;
    auto o = out_span<bool>(out, cross_size(n));
    if (a[0].scalar) {
        cross(real_arg(a[0]), series<double>(a[1]), o);
    } else if (a[1].scalar) {
        cross(series<double>(a[0]), real_arg(a[1]), o);
    } else {
        cross(series<double>(a[0]), series<double>(a[1]), o);
    }
}

void run_fillna_value(std::span<const Value> a, std::byte* out, unsigned&) {
    fillna_value(series<double>(a[0]), real_arg(a[1]), out_span<double>(out, a[0].len));
}

// fillna_mean(s, n): the series itself when no value from the n-th on is NaN.
Verdict shape_fillna_mean(std::span<const Value> a) {
    const auto s = series<double>(a[0]);
    const auto w = static_cast<std::size_t>(int_arg(a[1]));
    if (w > s.size() || first_nan(s.subspan(w - 1)) == s.size() - (w - 1)) {
        return Verdict::argument(0);  // nothing to fill
    }
    return Verdict::of(s.size());
}

void run_fillna_mean(std::span<const Value> a, std::byte* out, unsigned& notes) {
    const auto s = series<double>(a[0]);
    if (fillna_mean(s, static_cast<std::size_t>(int_arg(a[1])), out_span<double>(out, s.size())) >
        0) {
        notes |= kMeanOfEmptySlice;
    }
}

// fillna_forward(s, n): the series itself when it holds no NaN.
Verdict shape_fillna_forward(std::span<const Value> a) {
    const auto s = series<double>(a[0]);
    return first_nan(s) == s.size() ? Verdict::argument(0) : Verdict::of(s.size());
}

void run_fillna_forward(std::span<const Value> a, std::byte* out, unsigned&) {
    fillna_forward(series<double>(a[0]), int_arg(a[1]), out_span<double>(out, a[0].len));
}

// A plan's packed series, or a buffer the binding reads in place through its stride.
void run_dma(std::span<const Value> a, std::byte* out, unsigned&) {
    const auto o = out_span<double>(out, a[0].len);
    if (a[0].stride == 0) {
        dma(series<double>(a[0]), real_arg(a[1]), o);
    } else {
        dma(strided(a[0]), real_arg(a[1]), o);
    }
}

// dma_array(s, alpha): series of equal length; the binding refuses others with a bare
// AssertionError, as the kernel always did (the recurrence would read past the shorter).
Verdict shape_dma_array(std::span<const Value> a) {
    if (a[1].len != a[0].len) return Verdict::refuse(Verdict::AssertionError);
    return Verdict::of(a[0].len);
}

void run_dma_array(std::span<const Value> a, std::byte* out, unsigned&) {
    const auto o = out_span<double>(out, a[0].len);
    if (a[0].stride == 0 && a[1].stride == 0) {
        dma_array(series<double>(a[0]), series<double>(a[1]), o);
    } else {
        dma_array(strided(a[0]), strided(a[1]), o);
    }
}

constexpr std::string_view kSeries = "s: 序列";

const Kernel kRows[] = {
    {.module = "tavrik.func",
     .name = "as_float",
     .params = {{"s", A::CastSeries}},
     .doc = {"转换为浮点数", {"s: array-like, pandas Series 或 numpy 数组"}, "浮点型数组"},
     .series = {float64_in_and_out, itself, no_run}},
    {.module = "tavrik.func",
     .name = "cross",
     .params = {{"s1", A::SeriesOrFloat}, {"s2", A::SeriesOrFloat}},
     .doc = {"交叉比较函数", {"s1: array-like", "s2: array-like"}, "布尔数组"},
     .series = {cast_cross, shape_cross, run_cross}},
    {.module = "tavrik.func",
     .name = "fillna_value",
     .params = {{"s", A::Float64Series}, {"v", A::FillValue}},
     .doc = {"NaN 值填充", {kSeries, "v: 填充值"}},
     .series = {float64_in_and_out, as_long, run_fillna_value}},
    {.module = "tavrik.func",
     .name = "fillna_mean",
     .params = {{"s", A::Float64Series}, {"n", A::PositiveCount}},
     .doc = {"滚动均值填充", {kSeries, "n: 窗口大小"}},
     .series = {float64_and_count, shape_fillna_mean, run_fillna_mean}},
    {.module = "tavrik.func",
     .name = "fillna_forward",
     .params = {{"s", A::Float64Series}, {"n", A::PythonInt}},
     .doc = {"向前填充", {kSeries, "n: 连续 NaN 的填充个数上限"}},
     .series = {float64_and_count, shape_fillna_forward, run_fillna_forward}},
    {.module = "tavrik._kelvar",
     .name = "dma",
     .params = {{"s", A::DoubleBuffer}, {"alpha", A::Real}},
     .series = {float64_in_and_out, as_long, run_dma}},
    {.module = "tavrik._kelvar",
     .name = "dma_array",
     .params = {{"s", A::DoubleBuffer}, {"alpha", A::DoubleBuffer}},
     .series = {float64_in_and_out, shape_dma_array, run_dma_array}},
};

}  // namespace

std::span<const Kernel> func() { return kRows; }

}  // namespace tavrik::compiled::rows
