// Compiled evaluation plans: a factor's expression tree as a list of native steps that
// run per instrument, for many instruments at once, without the interpreter.
//
// A plan is SSA: step k computes value k from earlier values.  A value is either a series
// (one item per valid day of the instrument, oldest first, as the tree walk hands series
// to kernels) or a scalar (a plain number, the same on every day).  Items are bool,
// int64 or float64, stored as numpy stores them (bool as one byte 0/1).
//
// Steps:
//   Input      a self-standing node's values on the instrument's valid days, without the
//              node's first `drop` values (an Input block, see execute)
//   Const      a scalar from the plan's constant pool
//   Loop       an element-wise function given as numpy's strided inner loop for fixed
//              dtypes (the loop numpy itself runs for those dtypes, so results and
//              floating-point flags are numpy's); every operand already has the loop's
//              dtype, series of equal length, scalars broadcast
//   Cast       a series converted to another dtype as numpy's astype converts it
//   Where      numpy's where(cond, x, y); x and y already have the result dtype
//   SliceFrom  s[n:]   (Python slice semantics, views only; a scalar passes through)
//   SliceTo    s[:n]   (Python slice semantics, views only)
//   Kernel     a kernel of the package's native registry (compiled/registry.h)
//
// The executor (execute) runs one plan for every instrument of a run on a few threads:
// each instrument's series are gathered from date-by-instrument blocks through the
// instrument's trading-day mask (its volume above 0), the steps run on per-thread scratch
// buffers, and the result is written right-aligned onto the instrument's last valid days
// of its own column of the result matrix (column-major; row-major when a cross-sectional
// kernel reads it next, a chunk's columns then written row by row).  Instruments are
// independent, so the numbers do not depend on the thread count.
//
// Whatever the plan meets at run time that it was not compiled for (series of different
// lengths, a window longer than its series, a result longer than the valid days) stops
// the run with `bailed` set and a reason; the caller then evaluates the factor the
// reference way, which gives the same numbers or raises the same error as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tavrik::compiled {

// UInt64 is for the Python bindings of the kernels (compiled/registry.h), which take
// unsigned series exactly; plans never hold it.
enum class DType : std::uint8_t { Bool, Int64, Float64, UInt64 };

constexpr std::size_t item_size(DType t) noexcept { return t == DType::Bool ? 1 : 8; }
const char* dtype_name(DType t) noexcept;

// A value as steps see it.  A scalar points at its item (stride 0).  A plan's series are
// packed; `stride` (bytes) is set only by a kernel binding that reads a foreign buffer in
// place (the DoubleBuffer rule, compiled/registry.h), for the kernels that take one.
struct Value {
    const std::byte* data = nullptr;
    std::size_t len = 0;
    DType dtype = DType::Float64;
    bool scalar = false;
    std::ptrdiff_t stride = 0;  // 0: packed
};

// A plain number stored with its dtype.
struct Scalar {
    DType dtype = DType::Float64;
    alignas(8) std::byte bytes[8] = {};

    static Scalar of_bool(bool v);
    static Scalar of_int(std::int64_t v);
    static Scalar of_double(double v);
    double as_double() const;
};

// numpy's strided loop of an element-wise function for fixed dtypes:
// fn(context, data pointers, {length}, byte strides, auxdata), 0 on success.
using StridedLoop = int (*)(void* context, char* const* data, const std::ptrdiff_t* dims,
                            const std::ptrdiff_t* strides, void* auxdata);

struct Loop {
    StridedLoop fn = nullptr;
    void* context = nullptr;
    void* auxdata = nullptr;
    bool check_fpe = true;  // false when numpy knows the loop sets no floating-point flags
};

struct Kernel;  // compiled/registry.h

enum class Op : std::uint8_t { Input, Const, Loop, Cast, Where, SliceFrom, SliceTo, Kernel };

struct Step {
    Op op = Op::Const;
    DType dtype = DType::Float64;     // the result's
    bool scalar = false;              // the result is a scalar (Const, or a passing scalar)
    std::vector<std::uint32_t> args;  // earlier steps
    std::uint32_t index = 0;          // Input: block; Const: constant; Loop: loop
    std::int64_t bound = 0;           // SliceFrom / SliceTo
    const Kernel* kernel = nullptr;   // Kernel
    std::string label;                // what the step computes, for messages ("log", "ts_rank")
};

struct Plan {
    std::vector<Step> steps;  // the last step is the result
    std::vector<Scalar> constants;
    std::vector<Loop> loops;
    std::size_t inputs = 0;  // number of Input blocks the plan reads

    // Helpers for building: each returns the new step's index.
    std::uint32_t add(Step step);
    std::uint32_t input(std::uint32_t block, DType dtype, std::string label);
    std::uint32_t constant(Scalar value);
    std::string describe() const;  // one line per step, for tests and debugging
};

// One self-standing node's values for every instrument of the run: a date-by-column
// block of `rows` dates.  Instrument j reads column columns[j] (-1: the node has no
// column for it, which reads as NaN; float64 blocks only).  col_stride 0 shares one
// column between all instruments (a fixed-instrument node).
struct Block {
    DType dtype = DType::Float64;
    const std::byte* base = nullptr;
    std::size_t rows = 0;
    std::ptrdiff_t row_stride = 0;  // bytes
    std::ptrdiff_t col_stride = 0;  // bytes
    std::span<const std::int64_t> columns;
    std::size_t drop = 0;  // leading valid values left out (the node's shift)
};

struct Run {
    std::size_t ndays = 0;        // rows of the result and of every block
    std::size_t instruments = 0;  // columns of the result
    std::size_t shift = 0;        // instruments with no more valid days are skipped
    Block volume;                 // float64 or int64; valid day: volume > 0
    // The valid days of the volume block's columns, when the caller has them: one bit per
    // day, column c's in words [c * valid_words, (c + 1) * valid_words), day r at bit
    // r % 64 of word r / 64 (core::trading_day_bits); read instead of the volume.
    const std::uint64_t* valid_bits = nullptr;
    std::size_t valid_words = 0;
    std::span<const Block> inputs;  // one per Input block of the plan
    double* result = nullptr;       // ndays x instruments; every column is written (NaN
                                    // where no value) unless the run bails
    bool row_major = false;         // the result's layout: false column-major, true row-major
    unsigned threads = 0;           // 0: one per hardware thread
    bool timed = false;             // time the steps of every instrument (for a profile)
    // When set, called once on the calling thread while the other threads run the plan,
    // before that thread takes its own share (with one thread: before the run), for work
    // that needs no results.  It must not throw.
    std::function<void()> alongside;
};

struct Report {
    bool bailed = false;
    std::string reason;           // why, when bailed
    std::vector<unsigned> fpe;    // per step: floating-point flags its loop raised
    std::vector<unsigned> notes;  // per step: kernel notes (registry.h)
    std::size_t evaluated = 0;    // instruments whose expression ran
    unsigned threads = 0;         // threads that ran
    double step_seconds = 0;      // CPU time in the steps, all threads (when timed)
    double data_seconds = 0;      // CPU time in tiles, masks and placement (all when not timed)
};

// Floating-point flags as the executor reports them (independent of <cfenv> values).
enum Fpe : unsigned { kDivideByZero = 1, kOverflow = 2, kUnderflow = 4, kInvalid = 8 };

// Number of valid days (volume > 0) of instrument j (from the valid-day bits of the run,
// when it has them); callers use it to find the first instrument with more valid days
// than the shift before they touch the inputs.
std::size_t valid_days(const Run& run, std::size_t j);

Report execute(const Plan& plan, const Run& run);

unsigned default_threads() noexcept;

}  // namespace tavrik::compiled
