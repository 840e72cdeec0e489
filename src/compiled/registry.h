// The kernel table: one entry per native kernel of the package, read by both roads.
//
// A kernel is known by its module and name ("tavrik.rolling", "ts_rank"), the name of its
// Python-visible kernel.  Its entry states everything about it once:
//   - its arguments, each with a rule (ArgRule below): what it takes natively, which the
//     Python binding applies to the objects it is given and the compiled plan to the
//     arguments it sees at compile time;
//   - its typed options (the table kernels': rank method and order, quantile bins and
//     order, top/bottom threshold and pct, ...), each of an OptionKind that says how an
//     option is read, checked and defaulted;
//   - the docstring parts of the kernel and, where the operator is made from the entry
//     too, of its operator;
//   - its run function: over one instrument's series (`series`, compiled plans run it for
//     every instrument) or over a date-by-instrument table (`table`).
// The Python kernels are made from the entries (common/kernel_binding.h), and so are the
// operators of tavrik.rolling and tavrik.transverse, in the order of their module's
// entries (their module files loop over them), and tavrik.tecnik's operators from the
// ta-lib statistics' entries (`talib`, whose kernels call the library); the compiler
// (compiled/compiler.h) runs the same entries inside its plans, and the native cross-sectional road
// runs the table entries.  Adding a kernel: its core function in src/core, one entry in the table
// of its family (compiled/kernels_*.cpp), its slow reference in slow/ (and its tests).
//
// The families' tables are listed in compiled/kernel_rows.h; names are unique within a
// module (the registry refuses a second entry of one name).
#pragma once

#include "common/docstring.h"
#include "compiled/plan.h"
#include "core/talib_window.h"
#include "core/transverse.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik::compiled {

// ---------------------------------------------------------------------------------------
// Arguments of series kernels
// ---------------------------------------------------------------------------------------

// What a plain argument was in Python; kernels convert them differently.
enum class ScalarKind : std::uint8_t {
    Float,    // a Python float (numpy float64 included)
    Int,      // a Python int (bool included)
    Integer,  // another integer-like number (numpy integers)
    Other     // any other real number (numpy bool, other numpy floats, ...)
};

// An argument as a rule sees it: a series of some dtype, or a plain number (`real` is
// float(x) when that conversion works, `integer` is operator.index(x) when that works and
// fits in 64 bits).
struct ArgSig {
    bool scalar = false;
    DType dtype = DType::Float64;
    ScalarKind kind = ScalarKind::Other;
    bool has_real = false;
    double real = 0.0;
    bool has_integer = false;
    std::int64_t integer = 0;
};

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

// The dtype a series of that kind is first read as.
constexpr DType series_dtype(SeriesKind kind) noexcept {
    switch (kind) {
        case SeriesKind::Int: return DType::Int64;
        case SeriesKind::UInt: return DType::UInt64;
        case SeriesKind::Bool: return DType::Bool;
        default: return DType::Float64;
    }
}

// The element type a kernel with exact integer variants reads: float64 and uint64 stay,
// booleans and other integers are read as int64.
constexpr DType exact_dtype(DType t) noexcept {
    return t == DType::Float64 || t == DType::UInt64 ? t : DType::Int64;
}

// A window counts values: 1 <= w <= len + 1 (len + 1 gives an empty result).
constexpr std::size_t max_window(std::size_t len) noexcept { return len + 1; }
constexpr bool window_fits(std::int64_t w, std::size_t len) noexcept {
    return w >= 1 && static_cast<std::uint64_t>(w) <= max_window(len);
}
// The refusal of a window that does not fit, `got` its text.
std::string window_refusal(std::size_t len, std::string_view got);

// Integers a double holds exactly (|v| <= 2**53): fill values converted without rounding.
inline constexpr std::int64_t kExactIntegerLimit = std::int64_t{1} << 53;
constexpr bool exact_as_double(std::int64_t v) noexcept {
    return v >= -kExactIntegerLimit && v <= kExactIntegerLimit;
}

// How a series kernel takes one argument.  The plan applies a rule to what it knows at
// compile time (accepts() below); the binding applies it to the object it is given
// (common/kernel_binding.h): a *converting* rule turns the object into the kernel's input
// or raises the binding's error, an *accepting* rule leaves any object it does not take to
// the kernel's numpy road.
enum class ArgRule : std::uint8_t {
    // converting
    NumericSeries,  // any numeric series, computed in float64
    ExactSeries,    // a numeric series in its exact kind (exact_dtype)
    CountSeries,    // a numeric series in its exact kind, booleans read as bytes; the
                    // binding asks for its dtype first
    Window,         // operator.index(w) >= 1; window_fits(w, len) per series (first series)
    Real,           // anything float() takes
    DoubleBuffer,   // a float64 series; the binding reads any 1-d buffer of doubles
    // accepting
    CastSeries,     // any series, converted to float64 (the binding: a float64 ndarray)
    Float64Series,  // a plain float64 ndarray
    SeriesOrFloat,  // a float64 series or a Python float (cross)
    FillValue,      // a Python float, or a Python int with exact_as_double
    PositiveCount,  // a Python int of at least 1
    PythonInt,      // a Python int that fits in 64 bits
    // the plan's only
    IntegerPeriod,  // a Python or numpy integer; the kernel bounds it (ta-lib periods)
    // table kernels' (the plan's float64 matrices; the binding's DataFrames)
    Table,   // a date-by-instrument table of numbers
    Tables,  // any number of further tables of its shape (*X)
};

constexpr bool accepting(ArgRule rule) noexcept {
    return rule >= ArgRule::CastSeries && rule <= ArgRule::PythonInt;
}
constexpr bool series_rule(ArgRule rule) noexcept {
    switch (rule) {
        case ArgRule::NumericSeries:
        case ArgRule::ExactSeries:
        case ArgRule::CountSeries:
        case ArgRule::DoubleBuffer:
        case ArgRule::CastSeries:
        case ArgRule::Float64Series: return true;
        default: return false;
    }
}

// Whether a compile-time argument follows a rule.
bool accepts(ArgRule rule, const ArgSig& a) noexcept;

struct Param {
    std::string_view name;  // the Python kernel's parameter
    ArgRule rule;
};

inline constexpr std::size_t kMaxKernelArgs = 4;

// The dtypes of a call: per series argument the dtype it is converted to first, and the
// result's.
struct Resolution {
    DType cast[kMaxKernelArgs] = {};
    DType out = DType::Float64;
};

// What a kernel makes of its arguments, checked before it runs: a result of `len` items,
// or argument `same` itself, or a refusal (the plan then bails; the binding raises
// ValueError or AssertionError with `message`, or takes the kernel's numpy road).
struct Verdict {
    enum Refusal : std::uint8_t { None, ValueError, AssertionError, NumpyRoad };
    Refusal refusal = None;
    std::string message;  // after "<kernel>: "
    std::size_t len = 0;
    int same = -1;

    static Verdict of(std::size_t n) { return Verdict{None, {}, n, -1}; }
    static Verdict argument(int i) { return Verdict{None, {}, 0, i}; }
    static Verdict refuse(Refusal r, std::string why = {}) {
        return Verdict{r, std::move(why), 0, -1};
    }
};

// Kernel notes: conditions the Python kernel reports as a warning (kMeanOfEmptySlice,
// always) or as numpy's floating-point event "invalid" (kInvalidDivide, under numpy's
// error state).
enum Note : unsigned { kMeanOfEmptySlice = 1, kInvalidDivide = 2 };

// Text of a kernel note, as the Python kernel warns it.
const char* note_text(Note note);

// A kernel over one instrument's series.
struct SeriesRun {
    // Fills in the dtypes once the arguments follow the rules; false: not natively.
    bool (*cast)(std::span<const ArgSig> args, Resolution& r) = nullptr;
    // The checks that depend on the values' lengths and contents.
    Verdict (*shape)(std::span<const Value> args) = nullptr;
    // Writes the verdict's `len` items of the resolved dtype into `out`; sets notes.
    void (*run)(std::span<const Value> args, std::byte* out, unsigned& notes) = nullptr;
    // Optional: run for several instruments at once, instrument i's arguments args[i]
    // (each passed shape) and its items into out[i], the numbers run gives.
    void (*batch)(std::span<const std::span<const Value>> args, std::span<std::byte* const> out,
                  unsigned& notes) = nullptr;
};

// ---------------------------------------------------------------------------------------
// Options of table kernels
// ---------------------------------------------------------------------------------------

// The options a table kernel reads, typed.
struct Options {
    core::cs::RankMethod method = core::cs::RankMethod::average;
    bool ascending = true;
    double to = 1.0;
    std::size_t bins = 5;
    double threshold = 50.0;  // as compared: divided by 100 with pct
    bool pct = false;
    bool add_const = true;
};

// What an option is: how it is read into Options (from the node, or by the Python kernel),
// and what the operator checks when it builds a node (common/kernel_binding.cpp states
// each once).
enum class OptionKind : std::uint8_t {
    RankMethod,      // method: a text naming a rank method
    RankOrder,       // rank's ascending: a bool (numpy's too)
    ScaleTarget,     // to: a real number; the operator: above 0
    Bins,            // bins: an integer above 0 (a larger count than fits is the largest)
    BinOrder,        // quantile's ascending: its truth
    ThresholdPct,    // pct: its truth
    Threshold,       // threshold: a real number (threshold / 100 with pct)
    AddConst,        // add_const: its truth
    IndustrySource,  // source: handed to the client as it is; the operator: a known source
};

// A Python default, built when the binding is made.
struct Default {
    enum Kind : std::uint8_t { Bool, Int, Text } kind = Int;
    std::int64_t number = 0;
    std::string_view text = {};
};

struct Option {
    std::string_view name;
    OptionKind kind;
    Default fallback;
};

// One table kernel call: the first table, the further ones (regressors), industries per
// column and the options; exactly one of `out` and `out_int` is the result's (its dtype).
struct TableCall {
    std::span<const double> x;
    core::cs::Table t;
    std::span<const std::span<const double>> more;
    std::span<const std::int32_t> group;
    std::size_t groups = 0;
    Options options;
    std::span<double> out;
    std::span<std::int64_t> out_int;
};

// How a table kernel takes its tables: (df, options...), (df, **options) (anything but
// its options goes to the kernel's other road), or (Y, *X, options...).
enum class TableForm : std::uint8_t { Table, Keywords, Regressors };

struct TableRun {
    TableForm form = TableForm::Table;
    DType out = DType::Float64;
    // core::cs::no_row, or a row of the table the kernel cannot answer
    std::size_t (*run)(const TableCall& call) = nullptr;
    // the memory order the kernel reads fastest: the engine's native road hands it its
    // tables, and takes its result, in this order
    core::cs::Layout layout = core::cs::Layout::row_major;
};

// ---------------------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------------------

// The operator the binding makes from an entry (tavrik.rolling's, tavrik.transverse's and
// tavrik.tecnik's; the other modules build theirs around several kernels, by hand).
struct Operator {
    std::string_view name = {};    // empty: none
    std::string_view alias = {};   // a second name, bound after the operator (listed before it;
                                   // tavrik.tecnik's: see TalibStatistic::alias_after)
    Docstring doc = {};            // its parameters name the Python ones: "Y: ..." names Y
    bool swap = false;             // rolling pairs: the second operand goes first (TS_REGRESSION)
    bool after_next = false;       // defined after the next entry's kernel (TOP, BOTTOM)
    std::string_view notice = {};  // printed when a node is built
};

// A ta-lib window statistic: the entry's operator is tavrik.tecnik's, OP(factor, window)
// building TALibFactor(_wrap_tecnik_func_1(talib.F), factor, window) with F the
// statistic's ta-lib name (core::talib::stat_name).  tavrik.tecnik writes the operator's
// docstring in numpy's layout from `op.doc`: "<summary> (talib.F)", its params under
// Parameters, its returns under Returns, and its tail, when it has one, under See also;
// the operator's parameters are named by its params ("factor : ..." names factor).
struct TalibStatistic {
    core::talib::Stat stat = core::talib::Stat::Sma;
    // A recurrence (EMA) goes to the library whole, NaN and all; for any other statistic
    // the kernel hands the library each stretch between values that break windows apart
    // (core/talib_window.h).  The native statistic stands in for a recurrence only in the
    // library's default compatibility mode and without an unstable period.
    bool recurrence = false;
    bool window_one_is_factor = false;  // OP(factor, 1) is the factor itself
    std::string_view alias_after = {};  // the name the operator's alias follows in __all__
                                        // (empty: the operator's own)
};

struct Kernel {
    std::string_view module = {};  // empty: no module attribute (the compiler recognises the
                                   // kernel another way, as a ta-lib statistic)
    std::string_view name = {};
    std::vector<Param> params = {};    // series kernels: every argument; table kernels: tables
    std::vector<Option> options = {};  // table kernels' options, in the Python signature's order
    Docstring doc = {};                // the Python kernel's
    Operator op = {};
    std::optional<TalibStatistic> talib = {};  // tavrik.tecnik's entries
    SeriesRun series = {};                     // one of these two
    TableRun table = {};

    bool is_table() const noexcept { return table.run != nullptr; }
    // The option of that kind, or null.
    const Option* option(OptionKind kind) const noexcept;
};

// The kernel's dtypes for these arguments, when every argument follows its rule.
bool resolve(const Kernel& k, std::span<const ArgSig> args, Resolution& r);

const Kernel* find_kernel(std::string_view module, std::string_view name);
// The entry a module binds by name (std::logic_error when the table lacks it: a slip in
// the module body).
const Kernel& kernel_entry(std::string_view module, std::string_view name);
// Every entry, and a module's in the order its module defines them.
std::span<const Kernel* const> kernels();
std::vector<const Kernel*> kernels(std::string_view module);

}  // namespace tavrik::compiled
