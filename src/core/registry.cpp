/*
 * Maps kernel names to a resolve/run pair that lets a compiled plan call the native kernels on raw
 * buffers. A plan finds an entry by name, calls resolve() once with the argument signatures,
 * converts the arguments to the dtypes left in Resolution::cast, and then calls run() per
 * instrument. run() trusts that order: it reinterprets the bytes of its arguments by the dtypes
 * resolve() chose and repeats few of its checks. What depends on the data, such as series lengths,
 * is tested in run(), and a Bail is returned before a kernel has written to the output. The
 * entries share no mutable state, just one constexpr table.
 */
#include "core/registry.h"

#include "core/dma.h"
#include "core/func.h"
#include "core/rolling.h"
#include "core/talib_window.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cstring>

namespace tavrik::core::plan {

namespace {

// ---------------------------------------------------------------------------------------
// Views of plan values

template <class T>
std::span<const T> series(const Value& v) {
    // Reinterprets the bytes without looking at v.dtype, so the caller must pick the T that
    // matches the cast resolve() asked for. The span borrows v's memory.
    return {reinterpret_cast<const T*>(v.data), v.len};
}

// Output::capacity is not consulted here, so the caller answers for n. The rolling entries stay
// within 8 bytes per day because w >= 1 makes len + 1 - w at most len.
template <class T>
std::span<T> out_span(Output out, std::size_t n) {
    return {reinterpret_cast<T*>(out.data), n};
}

// The scalar sits behind an untyped data pointer; memcpy reads it without assuming alignment or
// breaking aliasing rules. The eight bytes must already hold an int64, which is why the resolvers
// ask for kI64 in the slot of a window or period.
std::int64_t int_arg(const Value& v) {
    std::int64_t x;
    std::memcpy(&x, v.data, sizeof x);
    return x;
}

// Same reading as int_arg, for slots resolved to kF64. A Python int accepted by a resolver must
// have been converted to a double by then, or its bits would be read as an unrelated number.
double real_arg(const Value& v) {
    double x;
    std::memcpy(&x, v.data, sizeof x);
    return x;
}

// The result points into the output space and copies nothing, so it lives no longer than that
// buffer.
Value result_of(Output out, std::size_t n, DType dtype) {
    return Value{out.data, n, dtype, false};
}

// ---------------------------------------------------------------------------------------
// Argument rules shared by the entries (what the Python bindings accept natively)

bool is_series(const ArgSig& a) { return !a.scalar; }

// Fills in a resolution: per argument the dtype it is passed as, and the result's dtype.
bool resolved(Resolution& r, std::initializer_list<DType> casts, DType out) {
    // Casts are positional: the i-th entry belongs to argument i, scalars included, and
    // Resolution::cast has room for four. Returning true lets the call stand last in an && chain,
    // so r is written after all the checks before it have passed and stays untouched on refusal.
    std::size_t i = 0;
    for (DType t : casts) r.cast[i++] = t;
    r.out = out;
    return true;
}

constexpr DType kF64 = DType::Float64;
constexpr DType kI64 = DType::Int64;

// A window as the rolling bindings take it: operator.index(w) >= 1 (the upper bound,
// len + 1, is checked per instrument).
bool is_window(const ArgSig& a) { return a.scalar && a.has_integer && a.integer >= 1; }

// The window of a run: Bail when it is longer than the series plus one.
bool window_fits(std::int64_t w, std::size_t n) {
    // Testing w >= 1 first keeps a negative window from turning into a huge unsigned number. With
    // n = 5, w = 6 passes and gives 5 + 1 - 6 = 0 results, while w = 7 is refused because the
    // unsigned subtraction in rolling_length would wrap around. Each run() must therefore call
    // this before rolling_length.
    return w >= 1 && static_cast<std::uint64_t>(w) <= n + 1;
}

// ---------------------------------------------------------------------------------------
// tavrik.rolling

// Element type a kernel with exact integer variants reads: float64 stays, bool and
// int64 are read as int64 (the binding converts booleans to int64).
DType exact_type(DType t) { return t == DType::Float64 ? DType::Float64 : DType::Int64; }

// Unlike the other rolling entries this keeps the series dtype as it is, Bool included, so
// run_count has to handle all three types.
bool resolve_count(std::span<const ArgSig> a, Resolution& r) {
    // booleans are read as bytes
    return is_series(a[0]) && is_window(a[1]) && resolved(r, {a[0].dtype, kI64}, kI64);
}

Status run_count(std::span<const Value> a, Output out, Value& result, unsigned&) {
    const std::int64_t w = int_arg(a[1]);
    if (!window_fits(w, a[0].len)) return Status::Bail;
    const std::size_t n = rolling_length(a[0].len, static_cast<std::size_t>(w));
    auto o = out_span<std::int64_t>(out, n);
    const auto ww = static_cast<std::size_t>(w);
    // The element type of o selects the int64 output variant of count, whatever the input type, in
    // agreement with the kI64 result dtype set by resolve_count.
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
    static bool resolve(std::span<const ArgSig> a, Resolution& r) {
        return is_series(a[0]) && is_window(a[1]) &&
               resolved(r, {exact_type(a[0].dtype), kI64}, kF64);
    }
    static Status run(std::span<const Value> a, Output out, Value& result, unsigned&) {
        const std::int64_t w = int_arg(a[1]);
        if (!window_fits(w, a[0].len)) return Status::Bail;
        const std::size_t n = rolling_length(a[0].len, static_cast<std::size_t>(w));
        auto o = out_span<double>(out, n);
        // exact_type has turned Bool into Int64 before the call, so whatever is not Float64 here
        // is int64 data. Passing an unconverted Bool series would make the kernel read eight bytes
        // per one-byte element.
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

bool resolve_product(std::span<const ArgSig> a, Resolution& r) {
    // The same dtype serves as cast and result: a bool or int64 series multiplies as int64 and
    // returns int64, a float64 series returns float64. run_product relies on this when it labels
    // its result with a[0].dtype.
    const DType t = exact_type(a[0].dtype);
    return is_series(a[0]) && is_window(a[1]) && resolved(r, {t, kI64}, t);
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
template <void (*F)(std::span<const double>, std::size_t, std::span<double>)>
struct FloatSeries {
    static bool resolve(std::span<const ArgSig> a, Resolution& r) {
        return is_series(a[0]) && is_window(a[1]) && resolved(r, {kF64, kI64}, kF64);
    }
    static Status run(std::span<const Value> a, Output out, Value& result, unsigned&) {
        const std::int64_t w = int_arg(a[1]);
        if (!window_fits(w, a[0].len)) return Status::Bail;
        const std::size_t n = rolling_length(a[0].len, static_cast<std::size_t>(w));
        F(series<double>(a[0]), static_cast<std::size_t>(w), out_span<double>(out, n));
        result = result_of(out, n, DType::Float64);
        return Status::Ok;
    }
};

// Kernels of a window and two float64 series of equal length.
template <void (*F)(std::size_t, std::span<const double>, std::span<const double>,
                    std::span<double>)>
struct FloatPair {
    // The window comes first here, not second as in the one-series entries, so the cast list
    // starts with kI64. Series lengths are not part of ArgSig, which leaves their comparison to
    // run().
    static bool resolve(std::span<const ArgSig> a, Resolution& r) {
        return is_window(a[0]) && is_series(a[1]) && is_series(a[2]) &&
               resolved(r, {kI64, kF64, kF64}, kF64);
    }
    static Status run(std::span<const Value> a, Output out, Value& result, unsigned&) {
        const std::int64_t w = int_arg(a[0]);
        // The kernel gets no separate length for the second series, so unequal lengths must be
        // stopped here. Once they agree, checking the window against a[1] covers both.
        if (a[1].len != a[2].len || !window_fits(w, a[1].len)) return Status::Bail;
        const std::size_t n = rolling_length(a[1].len, static_cast<std::size_t>(w));
        F(static_cast<std::size_t>(w), series<double>(a[1]), series<double>(a[2]),
          out_span<double>(out, n));
        result = result_of(out, n, DType::Float64);
        return Status::Ok;
    }
};

// ---------------------------------------------------------------------------------------
// tavrik.func

// as_float(s): a float64 series itself, any other converted (the plan casts it first).
bool resolve_as_float(std::span<const ArgSig> a, Resolution& r) {
    return is_series(a[0]) && resolved(r, {kF64}, kF64);
}

Status run_as_float(std::span<const Value> a, Output, Value& result, unsigned&) {
    // Hands back the argument itself, leaving the output space unused. The result shares the
    // input's memory, so code that consumes it must not assume it lies in out.
    result = a[0];
    return Status::Ok;
}

// cross(s1, s2): float64 series of equal length, or a float64 series and a Python float.
bool resolve_cross(std::span<const ArgSig> a, Resolution& r) {
    // The scalar test goes by kind, so a Python int or a numpy integer is declined even if it
    // converts to a float. Two scalars are declined as well, which guarantees run_cross at least
    // one series to take its length from.
    auto series_ok = [](const ArgSig& x) { return !x.scalar && x.dtype == DType::Float64; };
    auto float_ok = [](const ArgSig& x) { return x.scalar && x.kind == ScalarKind::Float; };
    return ((series_ok(a[0]) && (series_ok(a[1]) || float_ok(a[1]))) ||
            (float_ok(a[0]) && series_ok(a[1]))) &&
           resolved(r, {kF64, kF64}, DType::Bool);
}

Status run_cross(std::span<const Value> a, Output out, Value& result, unsigned&) {
    // A scalar has no meaningful series length, so n comes from whichever argument is a series,
    // and lengths are compared just when both are.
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

bool float64_series(const ArgSig& a) { return !a.scalar && a.dtype == DType::Float64; }

// fillna_value(s, v): a float64 series and a Python float, or a Python int within 2**53.
bool resolve_fillna_value(std::span<const ArgSig> a, Resolution& r) {
    // A float64 represents each integer up to 2**53 in magnitude exactly, but 2**53 + 1 would
    // round to 2**53, so larger ints are declined instead of being altered by the cast to kF64. A
    // Python bool counts as ScalarKind::Int and passes as 0 or 1.
    const bool value_ok =
        a[1].scalar && ((a[1].kind == ScalarKind::Float && a[1].has_real) ||
                        (a[1].kind == ScalarKind::Int && a[1].has_integer &&
                         a[1].integer >= -(std::int64_t{1} << 53) &&
                         a[1].integer <= (std::int64_t{1} << 53)));
    return float64_series(a[0]) && value_ok && resolved(r, {kF64, kF64}, kF64);
}

Status run_fillna_value(std::span<const Value> a, Output out, Value& result, unsigned&) {
    const std::size_t n = a[0].len;
    fillna_value(series<double>(a[0]), real_arg(a[1]), out_span<double>(out, n));
    result = result_of(out, n, DType::Float64);
    return Status::Ok;
}

// fillna_mean(s, n): a float64 series and a Python int n >= 1.
bool resolve_fillna_mean(std::span<const ArgSig> a, Resolution& r) {
    return float64_series(a[0]) && a[1].scalar && a[1].kind == ScalarKind::Int &&
           a[1].has_integer && a[1].integer >= 1 && resolved(r, {kF64, kI64}, kF64);
}

Status run_fillna_mean(std::span<const Value> a, Output out, Value& result, unsigned& notes) {
    const auto s = series<double>(a[0]);
    const auto w = static_cast<std::size_t>(int_arg(a[1]));
    // Positions before w - 1 have no full window behind them, so a NaN there does not call for
    // filling. For five values and w = 3 the search covers the last three, and a first_nan equal
    // to 3 means none was found. The size test must come first, since subspan with an offset
    // beyond the end is undefined.
    if (w > s.size() || first_nan(s.subspan(w - 1)) == s.size() - (w - 1)) {
        result = a[0];  // nothing to fill: the kernel returns its input
        return Status::Ok;
    }
    // A positive return from the kernel becomes a warning bit. It is or-ed in so that notes
    // already set by other calls survive.
    if (fillna_mean(s, w, out_span<double>(out, s.size())) > 0) {
        notes |= kMeanOfEmptySlice;
    }
    result = result_of(out, s.size(), DType::Float64);
    return Status::Ok;
}

// fillna_forward(s, n): a float64 series and a Python int.
bool resolve_fillna_forward(std::span<const ArgSig> a, Resolution& r) {
    // No lower bound on n, unlike fillna_mean: zero and negative values go to the kernel
    // unchanged.
    return float64_series(a[0]) && a[1].scalar && a[1].kind == ScalarKind::Int &&
           a[1].has_integer && resolved(r, {kF64, kI64}, kF64);
}

Status run_fillna_forward(std::span<const Value> a, Output out, Value& result, unsigned&) {
    const auto s = series<double>(a[0]);
    // Without a NaN the input itself is the result, so as with fillna_mean the returned data may
    // or may not lie in out.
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
bool resolve_dma(std::span<const ArgSig> a, Resolution& r) {
    // Tests has_real and not the kind, so ints and numpy numbers that convert to float are
    // accepted too, which is wider than the rule cross uses.
    return float64_series(a[0]) && a[1].scalar && a[1].has_real &&
           resolved(r, {kF64, kF64}, kF64);
}

Status run_dma(std::span<const Value> a, Output out, Value& result, unsigned&) {
    const std::size_t n = a[0].len;
    dma(series<double>(a[0]), real_arg(a[1]), out_span<double>(out, n));
    result = result_of(out, n, DType::Float64);
    return Status::Ok;
}

// dma_array(s, alpha): two float64 series of equal length.
bool resolve_dma_array(std::span<const ArgSig> a, Resolution& r) {
    return float64_series(a[0]) && float64_series(a[1]) && resolved(r, {kF64, kF64}, kF64);
}

Status run_dma_array(std::span<const Value> a, Output out, Value& result, unsigned&) {
    const std::size_t n = a[0].len;
    // Both dtypes were settled at compile time, but lengths are known only per instrument. Bailing
    // here keeps dma_array from seeing spans of different sizes.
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
    static bool resolve(std::span<const ArgSig> a, Resolution& r) {
        // ScalarKind::Other is declined even when it has an integer value. The accepted range
        // depends on the statistic S, and run() narrows the period to int without testing it
        // again.
        const bool period_ok = a[1].scalar && a[1].has_integer &&
                               (a[1].kind == ScalarKind::Int || a[1].kind == ScalarKind::Integer) &&
                               talib::period_accepted(S, a[1].integer);
        return is_series(a[0]) && period_ok && resolved(r, {kF64, kI64}, kF64);
    }
    static Status run(std::span<const Value> a, Output out, Value& result, unsigned&) {
        const std::size_t n = a[0].len;
        // Compiled into the Min and Max entries alone. The scan precedes window_stat, so a series
        // it rejects bails with the output still unwritten.
        if constexpr (S == talib::Stat::Min || S == talib::Stat::Max) {
            if (!talib::extreme_determined(series<double>(a[0]))) return Status::Bail;
        }
        // The output has as many values as the input, so no window length is subtracted and
        // window_fits is not needed, unlike in the rolling entries.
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

constexpr std::array kTable = {
    // tavrik.rolling
    Kernel{"count", 2, resolve_count, run_count},
    Kernel{"ts_rank", 2, TsRank::resolve, TsRank::run},
    Kernel{"product", 2, resolve_product, run_product},
    Kernel{"ts_argmax", 2, TsArgmax::resolve, TsArgmax::run},
    Kernel{"ts_argmin", 2, TsArgmin::resolve, TsArgmin::run},
    Kernel{"zscore", 2, FloatSeries<zscore>::resolve, FloatSeries<zscore>::run},
    Kernel{"avedev", 2, FloatSeries<avedev>::resolve, FloatSeries<avedev>::run},
    Kernel{"skew", 2, FloatSeries<skew>::resolve, FloatSeries<skew>::run},
    Kernel{"kurt", 2, FloatSeries<kurt>::resolve, FloatSeries<kurt>::run},
    Kernel{"covariance", 3, FloatPair<covariance>::resolve, FloatPair<covariance>::run},
    Kernel{"correlation", 3, FloatPair<correlation>::resolve, FloatPair<correlation>::run},
    Kernel{"regression", 3, FloatPair<regression>::resolve, FloatPair<regression>::run},
    // tavrik.func
    Kernel{"as_float", 1, resolve_as_float, run_as_float},
    Kernel{"cross", 2, resolve_cross, run_cross},
    Kernel{"fillna_value", 2, resolve_fillna_value, run_fillna_value},
    Kernel{"fillna_mean", 2, resolve_fillna_mean, run_fillna_mean},
    Kernel{"fillna_forward", 2, resolve_fillna_forward, run_fillna_forward},
    // tavrik._kelvar
    Kernel{"dma", 2, resolve_dma, run_dma},
    Kernel{"dma_array", 2, resolve_dma_array, run_dma_array},
    // tavrik.tecnik: named after the ta-lib function the operator's kernel wraps
    Kernel{"talib_sma", 2, TalibSma::resolve, TalibSma::run},
    Kernel{"talib_ema", 2, TalibEma::resolve, TalibEma::run},
    Kernel{"talib_wma", 2, TalibWma::resolve, TalibWma::run},
    Kernel{"talib_stddev", 2, TalibStddev::resolve, TalibStddev::run},
    Kernel{"talib_var", 2, TalibVar::resolve, TalibVar::run},
    Kernel{"talib_linearreg_slope", 2, TalibSlope::resolve, TalibSlope::run},
    Kernel{"talib_sum", 2, TalibSum::resolve, TalibSum::run},
    Kernel{"talib_min", 2, TalibMin::resolve, TalibMin::run},
    Kernel{"talib_max", 2, TalibMax::resolve, TalibMax::run},
};

// Compares each pair of names at compile time, costing nothing at run time. find_kernel stops at
// the first match, so a second entry of the same name could never be reached; the assertion below
// turns that into a build error.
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

// A linear scan with exact name comparison; an unknown name gives a null pointer, which the caller
// must test. The pointer refers to the static table, so it stays valid for the whole run and must
// not be freed.
const Kernel* find_kernel(std::string_view name) {
    for (const Kernel& k : kTable) {
        if (k.name == name) return &k;
    }
    return nullptr;
}

std::span<const Kernel> kernels() { return kTable; }

// Expects a single Note, not the mask that run() accumulates: a combined value such as 1 | 2 = 3
// matches no case. Callers test the bits one at a time. kInvalidDivide has no warning text here
// and falls past the switch.
const char* note_text(Note note) {
    switch (note) {
        case kMeanOfEmptySlice: return "Mean of empty slice";
    }
    return "";
}

}  // namespace tavrik::core::plan
