// The registry of native kernels that compiled plans call (compiled/plan.h).
//
// One entry per kernel of the package, by the name and module of its Python-visible kernel
// ("tavrik.rolling", "ts_rank").  The kernels themselves are the functions of
// core/rolling.h, core/func.h and core/dma.h, the very ones the Python bindings call.  An
// entry holds:
//   - the kernel's signature: one ArgRule per argument.  The rules (below) are the one
//     statement of what a kernel takes natively; the Python binding applies them to the
//     objects it is given, the plan to the arguments it sees at compile time, so the two
//     roads cannot disagree;
//   - cast(), which picks the dtypes: to which dtype each series is converted first, and
//     the result's dtype;
//   - run(), which calls the kernel for one instrument.  It returns Status::Bail for
//     inputs the binding would refuse or treat another way at run time (unequal lengths, a
//     window longer than the series); the whole factor then takes the tree walk.
// resolve() checks the signature and then asks cast(); false means "not here": the node
// keeps the tree walk.  Names are unique; find_kernel() looks one up.
//
// Adding a kernel: write it in src/core, bind it in its module under src/tavrik (reading
// the rules of its arguments from here; its names, parameter names and docstring go in
// one entry of the module's own table, beside its operator's, through common/docstring.h),
// and add one entry to the table in registry.cpp.
#pragma once

#include "compiled/plan.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrik::compiled {

// What a compile-time plain argument was in Python; kernels convert them differently.
enum class ScalarKind : std::uint8_t {
    Float,    // a Python float (numpy float64 included)
    Int,      // a Python int (bool included)
    Integer,  // another integer-like number (numpy integers)
    Other     // any other real number (numpy bool, other numpy floats, ...)
};

// An argument as resolve() sees it: a series of some dtype, or a plain number known at
// compile time (`real` is float(x) when that conversion works, `integer` is
// operator.index(x) when that works and fits in 64 bits).
struct ArgSig {
    bool scalar = false;
    DType dtype = DType::Float64;
    ScalarKind kind = ScalarKind::Other;
    bool has_real = false;
    double real = 0.0;
    bool has_integer = false;
    std::int64_t integer = 0;
};

// ---------------------------------------------------------------------------------------
// Argument rules
// ---------------------------------------------------------------------------------------

// A numeric series as the bindings take it, by numpy dtype kind.
enum class SeriesKind : std::uint8_t { Float, Int, UInt, Bool, None };

// 'f' and 'O' are computed in float64; 'i', 'u', 'b' keep their exact kind where equality
// decides (ranks, positions, counts); anything else is not a numeric series.
constexpr SeriesKind series_kind(char numpy_kind) noexcept {
    switch (numpy_kind) {
        case 'f':
        case 'O': return SeriesKind::Float;
        case 'i': return SeriesKind::Int;
        case 'u': return SeriesKind::UInt;
        case 'b': return SeriesKind::Bool;
        default: return SeriesKind::None;
    }
}

// The element type a kernel with exact integer variants reads: float64 stays, booleans
// and integers are read as int64.
constexpr DType exact_dtype(DType t) noexcept {
    return t == DType::Float64 ? DType::Float64 : DType::Int64;
}

// A window counts values: 1 <= w <= len + 1 (len + 1 gives an empty result).
constexpr std::size_t max_window(std::size_t len) noexcept { return len + 1; }
constexpr bool window_fits(std::int64_t w, std::size_t len) noexcept {
    return w >= 1 && static_cast<std::uint64_t>(w) <= max_window(len);
}

// Integers a double holds exactly (|v| <= 2**53): fill values converted without rounding.
inline constexpr std::int64_t kExactIntegerLimit = std::int64_t{1} << 53;
constexpr bool exact_as_double(std::int64_t v) noexcept {
    return v >= -kExactIntegerLimit && v <= kExactIntegerLimit;
}

// A count of values (a window of fillna_mean).
constexpr bool positive_count(std::int64_t n) noexcept { return n >= 1; }

// How a kernel takes one argument natively.
enum class ArgRule : std::uint8_t {
    NumericSeries,  // any numeric series, computed in float64
    ExactSeries,    // a numeric series in its exact kind (exact_dtype)
    CountSeries,    // a numeric series in its exact kind, booleans read as bytes
    Float64Series,  // a plain float64 ndarray (any other input takes numpy's road)
    Window,         // operator.index(w) >= 1; window_fits(w, len) per series
    SeriesOrFloat,  // a float64 series or a Python float (cross)
    FillValue,      // a Python float, or a Python int with exact_as_double
    PositiveCount,  // a Python int with positive_count
    PythonInt,      // a Python int that fits in 64 bits
    IntegerPeriod,  // a Python or numpy integer; the kernel bounds it (ta-lib periods)
    Real,           // anything float() takes
};

inline constexpr std::size_t kMaxKernelArgs = 4;

struct Resolution {
    DType cast[kMaxKernelArgs] =
        {};  // per series argument: dtype it is converted to before the call
    DType out = DType::Float64;
};

enum class Status : std::uint8_t { Ok, Bail };

// Output space for run(): capacity bytes of scratch (8 bytes per valid day).
struct Output {
    std::byte* data = nullptr;
    std::size_t capacity = 0;
};

// Kernel notes: conditions the Python kernel reports as a warning (kMeanOfEmptySlice,
// always) or as numpy's floating-point event "invalid" (kInvalidDivide, under numpy's
// error state).
enum Note : unsigned { kMeanOfEmptySlice = 1, kInvalidDivide = 2 };

struct Kernel {
    std::string_view module;  // the Python module whose attribute `name` is the kernel
                              // (empty: the compiler recognises the kernel another way)
    std::string_view name;
    std::size_t nargs;
    std::array<ArgRule, kMaxKernelArgs> args;
    // Fills in the dtypes once the arguments follow the rules; false keeps the walk.
    bool (*cast)(std::span<const ArgSig> args, Resolution& r);
    // Writes into out, or returns one of the arguments unchanged; sets result and notes.
    Status (*run)(std::span<const Value> args, Output out, Value& result, unsigned& notes);
};

// Whether a compile-time argument follows a rule.
bool accepts(ArgRule rule, const ArgSig& a) noexcept;

// The kernel's dtypes for these arguments, when every argument follows its rule.
bool resolve(const Kernel& k, std::span<const ArgSig> args, Resolution& r);

const Kernel* find_kernel(std::string_view name);
std::span<const Kernel> kernels();

// Text of a kernel note, as the Python kernel warns it.
const char* note_text(Note note);

}  // namespace tavrik::compiled
