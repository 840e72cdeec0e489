// The registry of native kernels that compiled plans call (core/plan.h).
//
// Each entry adapts one kernel of the package, by the name of its Python-visible kernel
// ("ts_rank", "correlation", "dma", ...), to plan values.  The kernels themselves are the
// functions of core/rolling.h, core/func.h and core/dma.h, the very ones the Python
// bindings call; an entry only does what that binding does around the call:
//   - resolve() mirrors the binding's argument handling at compile time: which argument
//     kinds and dtypes take the native road, to which dtype a series is converted first,
//     and the result's dtype.  false means "not here": the node keeps the tree walk.
//   - run() calls the kernel for one instrument.  It returns Status::Bail for inputs the
//     binding would refuse or treat another way at run time (unequal lengths, a window
//     longer than the series); the whole factor then takes the tree walk.
// Names are unique; find() looks one up.
#pragma once

#include "core/plan.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrik::core::plan {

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

struct Resolution {
    DType cast[4] = {};  // per series argument: dtype it is converted to before the call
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
    std::string_view name;
    std::size_t nargs;
    bool (*resolve)(std::span<const ArgSig> args, Resolution& r);
    // Writes into out, or returns one of the arguments unchanged; sets result and notes.
    Status (*run)(std::span<const Value> args, Output out, Value& result, unsigned& notes);
};

const Kernel* find_kernel(std::string_view name);
std::span<const Kernel> kernels();

// Text of a kernel note, as the Python kernel warns it.
const char* note_text(Note note);

}  // namespace tavrik::core::plan
