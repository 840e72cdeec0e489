#include "compiled/registry.h"

#include "core/dma.h"
#include "core/func.h"
#include "core/rolling.h"
#include "core/rolling_events.h"
#include "core/talib_window.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cstring>

namespace tavrik::compiled {

namespace {

using namespace tavrik::core;
using namespace tavrik::core::ts;

// ---------------------------------------------------------------------------------------
// Views of plan values

template <class T>
std::span<const T> series(const Value& v) {
    return {reinterpret_cast<const T*>(v.data), v.len};
}

template <class T>
std::span<T> out_span(Output out, std::size_t n) {
    return {reinterpret_cast<T*>(out.data), n};
}

std::int64_t int_arg(const Value& v) {
    std::int64_t x;
    std::memcpy(&x, v.data, sizeof x);
    return x;
}

double real_arg(const Value& v) {
    double x;
    std::memcpy(&x, v.data, sizeof x);
    return x;
}

Value result_of(Output out, std::size_t n, DType dtype) { return Value{out.data, n, dtype, false}; }

// ---------------------------------------------------------------------------------------
// Dtypes

// Fills in a resolution: per argument the dtype it is passed as, and the result's dtype.
bool resolved(Resolution& r, std::initializer_list<DType> casts, DType out) {
    std::size_t i = 0;
    for (DType t : casts) r.cast[i++] = t;
    r.out = out;
    return true;
}

constexpr DType kF64 = DType::Float64;
constexpr DType kI64 = DType::Int64;

// ---------------------------------------------------------------------------------------
// tavrik.rolling

bool cast_count(std::span<const ArgSig> a, Resolution& r) {
    return resolved(r, {a[0].dtype, kI64}, kI64);  // booleans are read as bytes
}

Status run_count(std::span<const Value> a, Output out, Value& result, unsigned&) {
    const std::int64_t w = int_arg(a[1]);
    if (!window_fits(w, a[0].len)) return Status::Bail;
    const std::size_t n = rolling_length(a[0].len, static_cast<std::size_t>(w));
    auto o = out_span<std::int64_t>(out, n);
    const auto ww = static_cast<std::size_t>(w);
    switch (a[0].dtype) {
        case DType::Bool: count(series<std::uint8_t>(a[0]), ww, o); break;
        case DType::Int64: count(series<std::int64_t>(a[0]), ww, o); break;
        case DType::Float64: count(series<double>(a[0]), ww, o); break;
    }
    result = result_of(out, n, DType::Int64);
    return Status::Ok;
}

// Kernels of one series and a window with exact variants and a float64 result.
template <void (*F64)(std::span<const double>, std::size_t, std::span<double>),
          void (*I64)(std::span<const std::int64_t>, std::size_t, std::span<double>)>
struct ExactToFloat {
    static bool cast(std::span<const ArgSig> a, Resolution& r) {
        return resolved(r, {exact_dtype(a[0].dtype), kI64}, kF64);
    }
    static Status run(std::span<const Value> a, Output out, Value& result, unsigned&) {
        const std::int64_t w = int_arg(a[1]);
        if (!window_fits(w, a[0].len)) return Status::Bail;
        const std::size_t n = rolling_length(a[0].len, static_cast<std::size_t>(w));
        auto o = out_span<double>(out, n);
        if (a[0].dtype == DType::Float64) {
            F64(series<double>(a[0]), static_cast<std::size_t>(w), o);
        } else {
            I64(series<std::int64_t>(a[0]), static_cast<std::size_t>(w), o);
        }
        result = result_of(out, n, DType::Float64);
        return Status::Ok;
    }
};

using TsRank = ExactToFloat<ts_rank<double>, ts_rank<std::int64_t>>;
using TsArgmax = ExactToFloat<ts_argmax<double>, ts_argmax<std::int64_t>>;
using TsArgmin = ExactToFloat<ts_argmin<double>, ts_argmin<std::int64_t>>;

bool cast_product(std::span<const ArgSig> a, Resolution& r) {
    const DType t = exact_dtype(a[0].dtype);
    return resolved(r, {t, kI64}, t);
}

Status run_product(std::span<const Value> a, Output out, Value& result, unsigned&) {
    const std::int64_t w = int_arg(a[1]);
    if (!window_fits(w, a[0].len)) return Status::Bail;
    const std::size_t n = rolling_length(a[0].len, static_cast<std::size_t>(w));
    if (a[0].dtype == DType::Float64) {
        product(series<double>(a[0]), static_cast<std::size_t>(w), out_span<double>(out, n));
    } else {
        product(series<std::int64_t>(a[0]), static_cast<std::size_t>(w),
                out_span<std::int64_t>(out, n));
    }
    result = result_of(out, n, a[0].dtype);
    return Status::Ok;
}

// Kernels of one float64 series (any numeric series is converted) and a window.
// Divides: the kernel answers a zero divisor with NaN where numpy reports 0 / 0
// (core/rolling_events.h); the run notes it.
template <void (*F)(std::span<const double>, std::size_t, std::span<double>), bool Divides = false>
struct FloatSeries {
    static bool cast(std::span<const ArgSig>, Resolution& r) {
        return resolved(r, {kF64, kI64}, kF64);
    }
    static Status run(std::span<const Value> a, Output out, Value& result, unsigned& notes) {
        const std::int64_t w = int_arg(a[1]);
        if (!window_fits(w, a[0].len)) return Status::Bail;
        const std::size_t n = rolling_length(a[0].len, static_cast<std::size_t>(w));
        F(series<double>(a[0]), static_cast<std::size_t>(w), out_span<double>(out, n));
        if (Divides && nan_from_finite_window(out_span<double>(out, n), static_cast<std::size_t>(w),
                                              {series<double>(a[0])})) {
            notes |= kInvalidDivide;
        }
        result = result_of(out, n, DType::Float64);
        return Status::Ok;
    }
};

// Kernels of a window and two float64 series of equal length.
template <void (*F)(std::size_t, std::span<const double>, std::span<const double>,
                    std::span<double>),
          bool Divides = false>
struct FloatPair {
    static bool cast(std::span<const ArgSig>, Resolution& r) {
        return resolved(r, {kI64, kF64, kF64}, kF64);
    }
    static Status run(std::span<const Value> a, Output out, Value& result, unsigned& notes) {
        const std::int64_t w = int_arg(a[0]);
        if (a[1].len != a[2].len || !window_fits(w, a[1].len)) return Status::Bail;
        const std::size_t n = rolling_length(a[1].len, static_cast<std::size_t>(w));
        F(static_cast<std::size_t>(w), series<double>(a[1]), series<double>(a[2]),
          out_span<double>(out, n));
        if (Divides && nan_from_finite_window(out_span<double>(out, n), static_cast<std::size_t>(w),
                                              {series<double>(a[1]), series<double>(a[2])})) {
            notes |= kInvalidDivide;
        }
        result = result_of(out, n, DType::Float64);
        return Status::Ok;
    }
};

// ---------------------------------------------------------------------------------------
// tavrik.func

// as_float(s): a float64 series itself, any other converted (the plan casts it first).
bool cast_float64(std::span<const ArgSig>, Resolution& r) {
    return resolved(r, {kF64, kF64}, kF64);
}

Status run_as_float(std::span<const Value> a, Output, Value& result, unsigned&) {
    result = a[0];
    return Status::Ok;
}

// cross(s1, s2): float64 series of equal length, or a float64 series and a Python float.
bool cast_cross(std::span<const ArgSig> a, Resolution& r) {
    return !(a[0].scalar && a[1].scalar) && resolved(r, {kF64, kF64}, DType::Bool);
}

Status run_cross(std::span<const Value> a, Output out, Value& result, unsigned&) {
    const std::size_t n = a[0].scalar ? a[1].len : a[0].len;
    if (!a[0].scalar && !a[1].scalar && a[0].len != a[1].len) return Status::Bail;
    const std::size_t m = cross_size(n);
    auto o = out_span<bool>(out, m);
    if (a[0].scalar) {
        cross(real_arg(a[0]), series<double>(a[1]), o);
    } else if (a[1].scalar) {
        cross(series<double>(a[0]), real_arg(a[1]), o);
    } else {
        cross(series<double>(a[0]), series<double>(a[1]), o);
    }
    result = result_of(out, m, DType::Bool);
    return Status::Ok;
}

// fillna_value(s, v): a float64 series and a Python float, or a Python int within 2**53.
Status run_fillna_value(std::span<const Value> a, Output out, Value& result, unsigned&) {
    const std::size_t n = a[0].len;
    fillna_value(series<double>(a[0]), real_arg(a[1]), out_span<double>(out, n));
    result = result_of(out, n, DType::Float64);
    return Status::Ok;
}

// fillna_mean(s, n): a float64 series and a Python int n >= 1.
bool cast_fillna_count(std::span<const ArgSig>, Resolution& r) {
    return resolved(r, {kF64, kI64}, kF64);
}

Status run_fillna_mean(std::span<const Value> a, Output out, Value& result, unsigned& notes) {
    const auto s = series<double>(a[0]);
    const auto w = static_cast<std::size_t>(int_arg(a[1]));
    if (w > s.size() || first_nan(s.subspan(w - 1)) == s.size() - (w - 1)) {
        result = a[0];  // nothing to fill: the kernel returns its input
        return Status::Ok;
    }
    if (fillna_mean(s, w, out_span<double>(out, s.size())) > 0) {
        notes |= kMeanOfEmptySlice;
    }
    result = result_of(out, s.size(), DType::Float64);
    return Status::Ok;
}

// fillna_forward(s, n): a float64 series and a Python int.
Status run_fillna_forward(std::span<const Value> a, Output out, Value& result, unsigned&) {
    const auto s = series<double>(a[0]);
    if (first_nan(s) == s.size()) {
        result = a[0];
        return Status::Ok;
    }
    fillna_forward(s, int_arg(a[1]), out_span<double>(out, s.size()));
    result = result_of(out, s.size(), DType::Float64);
    return Status::Ok;
}

// ---------------------------------------------------------------------------------------
// tavrik._kelvar

// dma(s, alpha): a float64 series and float(alpha).
Status run_dma(std::span<const Value> a, Output out, Value& result, unsigned&) {
    const std::size_t n = a[0].len;
    dma(series<double>(a[0]), real_arg(a[1]), out_span<double>(out, n));
    result = result_of(out, n, DType::Float64);
    return Status::Ok;
}

// dma_array(s, alpha): two float64 series of equal length.
Status run_dma_array(std::span<const Value> a, Output out, Value& result, unsigned&) {
    const std::size_t n = a[0].len;
    if (a[1].len != n) return Status::Bail;
    dma_array(series<double>(a[0]), series<double>(a[1]), out_span<double>(out, n));
    result = result_of(out, n, DType::Float64);
    return Status::Ok;
}

// ---------------------------------------------------------------------------------------
// tavrik.tecnik

// The kernel of a TA-Lib window operator over a genuine ta-lib function: any numeric
// series (the kernel converts it to float64) and a Python integer period the library
// accepts; one value per day, NaN where ta-lib gives none.
template <talib::Stat S>
struct TalibWindow {
    // the period's bounds depend on the statistic (ta-lib's own check)
    static bool cast(std::span<const ArgSig> a, Resolution& r) {
        return talib::period_accepted(S, a[1].integer) && resolved(r, {kF64, kI64}, kF64);
    }
    static Status run(std::span<const Value> a, Output out, Value& result, unsigned&) {
        const std::size_t n = a[0].len;
        if constexpr (S == talib::Stat::Min || S == talib::Stat::Max) {
            if (!talib::extreme_determined(series<double>(a[0]))) return Status::Bail;
        }
        talib::window_stat(S, series<double>(a[0]), static_cast<int>(int_arg(a[1])),
                           out_span<double>(out, n));
        result = result_of(out, n, DType::Float64);
        return Status::Ok;
    }
};

using TalibSma = TalibWindow<talib::Stat::Sma>;
using TalibEma = TalibWindow<talib::Stat::Ema>;
using TalibWma = TalibWindow<talib::Stat::Wma>;
using TalibStddev = TalibWindow<talib::Stat::Stddev>;
using TalibVar = TalibWindow<talib::Stat::Var>;
using TalibSlope = TalibWindow<talib::Stat::Slope>;
using TalibSum = TalibWindow<talib::Stat::Sum>;
using TalibMin = TalibWindow<talib::Stat::Min>;
using TalibMax = TalibWindow<talib::Stat::Max>;

// ---------------------------------------------------------------------------------------

using A = ArgRule;
constexpr std::array<ArgRule, kMaxKernelArgs> sig(std::initializer_list<ArgRule> rules) {
    std::array<ArgRule, kMaxKernelArgs> out{};
    std::size_t i = 0;
    for (ArgRule r : rules) out[i++] = r;
    return out;
}

constexpr auto kExactWindow = sig({A::ExactSeries, A::Window});
constexpr auto kSeriesWindow = sig({A::NumericSeries, A::Window});
constexpr auto kWindowPair = sig({A::Window, A::NumericSeries, A::NumericSeries});
constexpr auto kTalibWindow = sig({A::NumericSeries, A::IntegerPeriod});

constexpr std::array kTable = {
    // tavrik.rolling
    Kernel{"tavrik.rolling", "count", 2, sig({A::CountSeries, A::Window}), cast_count, run_count},
    Kernel{"tavrik.rolling", "ts_rank", 2, kExactWindow, TsRank::cast, TsRank::run},
    Kernel{"tavrik.rolling", "product", 2, kExactWindow, cast_product, run_product},
    Kernel{"tavrik.rolling", "ts_argmax", 2, kExactWindow, TsArgmax::cast, TsArgmax::run},
    Kernel{"tavrik.rolling", "ts_argmin", 2, kExactWindow, TsArgmin::cast, TsArgmin::run},
    Kernel{"tavrik.rolling", "zscore", 2, kSeriesWindow, FloatSeries<zscore, true>::cast,
           FloatSeries<zscore, true>::run},
    Kernel{"tavrik.rolling", "avedev", 2, kSeriesWindow, FloatSeries<avedev>::cast,
           FloatSeries<avedev>::run},
    Kernel{"tavrik.rolling", "skew", 2, kSeriesWindow, FloatSeries<skew, true>::cast,
           FloatSeries<skew, true>::run},
    Kernel{"tavrik.rolling", "kurt", 2, kSeriesWindow, FloatSeries<kurt, true>::cast,
           FloatSeries<kurt, true>::run},
    Kernel{"tavrik.rolling", "covariance", 3, kWindowPair, FloatPair<covariance>::cast,
           FloatPair<covariance>::run},
    Kernel{"tavrik.rolling", "correlation", 3, kWindowPair, FloatPair<correlation, true>::cast,
           FloatPair<correlation, true>::run},
    Kernel{"tavrik.rolling", "regression", 3, kWindowPair, FloatPair<regression, true>::cast,
           FloatPair<regression, true>::run},
    // tavrik.func
    Kernel{"tavrik.func", "as_float", 1, sig({A::NumericSeries}), cast_float64, run_as_float},
    Kernel{"tavrik.func", "cross", 2, sig({A::SeriesOrFloat, A::SeriesOrFloat}), cast_cross,
           run_cross},
    Kernel{"tavrik.func", "fillna_value", 2, sig({A::Float64Series, A::FillValue}), cast_float64,
           run_fillna_value},
    Kernel{"tavrik.func", "fillna_mean", 2, sig({A::Float64Series, A::PositiveCount}),
           cast_fillna_count, run_fillna_mean},
    Kernel{"tavrik.func", "fillna_forward", 2, sig({A::Float64Series, A::PythonInt}),
           cast_fillna_count, run_fillna_forward},
    // tavrik._kelvar
    Kernel{"tavrik._kelvar", "dma", 2, sig({A::Float64Series, A::Real}), cast_float64, run_dma},
    Kernel{"tavrik._kelvar", "dma_array", 2, sig({A::Float64Series, A::Float64Series}),
           cast_float64, run_dma_array},
    // tavrik.tecnik: named after the ta-lib function the operator's kernel wraps; no module
    // attribute (the compiler recognises the kernel as a partial of tecnik's wrapper)
    Kernel{"", "talib_sma", 2, kTalibWindow, TalibSma::cast, TalibSma::run},
    Kernel{"", "talib_ema", 2, kTalibWindow, TalibEma::cast, TalibEma::run},
    Kernel{"", "talib_wma", 2, kTalibWindow, TalibWma::cast, TalibWma::run},
    Kernel{"", "talib_stddev", 2, kTalibWindow, TalibStddev::cast, TalibStddev::run},
    Kernel{"", "talib_var", 2, kTalibWindow, TalibVar::cast, TalibVar::run},
    Kernel{"", "talib_linearreg_slope", 2, kTalibWindow, TalibSlope::cast, TalibSlope::run},
    Kernel{"", "talib_sum", 2, kTalibWindow, TalibSum::cast, TalibSum::run},
    Kernel{"", "talib_min", 2, kTalibWindow, TalibMin::cast, TalibMin::run},
    Kernel{"", "talib_max", 2, kTalibWindow, TalibMax::cast, TalibMax::run},
};

constexpr bool names_unique() {
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        for (std::size_t j = i + 1; j < kTable.size(); ++j) {
            if (kTable[i].name == kTable[j].name) return false;
        }
    }
    return true;
}
static_assert(names_unique(), "kernel names in the registry must be unique");

}  // namespace

bool accepts(ArgRule rule, const ArgSig& a) noexcept {
    const bool series = !a.scalar;
    const bool float64_series = series && a.dtype == DType::Float64;
    const bool python_int = a.scalar && a.kind == ScalarKind::Int && a.has_integer;
    switch (rule) {
        case ArgRule::NumericSeries:
        case ArgRule::ExactSeries:
        case ArgRule::CountSeries: return series;
        case ArgRule::Float64Series: return float64_series;
        case ArgRule::Window: return a.scalar && a.has_integer && a.integer >= 1;
        case ArgRule::SeriesOrFloat:
            return float64_series || (a.scalar && a.kind == ScalarKind::Float);
        case ArgRule::FillValue:
            return (a.scalar && a.kind == ScalarKind::Float && a.has_real) ||
                   (python_int && exact_as_double(a.integer));
        case ArgRule::PositiveCount: return python_int && positive_count(a.integer);
        case ArgRule::PythonInt: return python_int;
        case ArgRule::IntegerPeriod:
            return a.scalar && a.has_integer &&
                   (a.kind == ScalarKind::Int || a.kind == ScalarKind::Integer);
        case ArgRule::Real: return a.scalar && a.has_real;
    }
    return false;
}

bool resolve(const Kernel& k, std::span<const ArgSig> args, Resolution& r) {
    if (args.size() != k.nargs) return false;
    for (std::size_t i = 0; i < k.nargs; ++i) {
        if (!accepts(k.args[i], args[i])) return false;
    }
    return k.cast(args, r);
}

const Kernel* find_kernel(std::string_view name) {
    for (const Kernel& k : kTable) {
        if (k.name == name) return &k;
    }
    return nullptr;
}

std::span<const Kernel> kernels() { return kTable; }

const char* note_text(Note note) {
    switch (note) {
        case kMeanOfEmptySlice: return "Mean of empty slice";
        case kInvalidDivide: return "invalid value encountered in divide";
    }
    return "";
}

}  // namespace tavrik::compiled
