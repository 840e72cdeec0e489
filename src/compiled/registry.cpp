/*
 * Finds a kernel by module and name, and decides whether a call's arguments let it run natively.
 * The families' tables are gathered once, on first use, into one list of pointers that lookups
 * scan in order. A call is judged in two steps: each argument against its parameter's rule, then
 * the kernel's own cast, which fills in the dtypes.
 */
#include "compiled/registry.h"

#include "compiled/kernel_rows.h"

#include <stdexcept>

namespace tavrik::compiled {

namespace {

// Every entry, the families' tables one after another; a second entry of a name in one
// module is a slip in a table, refused when the registry is first read.
std::vector<const Kernel*> gather() {
    std::vector<const Kernel*> all;
    for (auto table : {rows::rolling(), rows::func(), rows::talib(), rows::cross_section()}) {
        for (const Kernel& k : table) {
            for (const Kernel* seen : all) {
                if (seen->module == k.module && seen->name == k.name) {
                    throw std::logic_error("two kernel table entries named " + std::string(k.name));
                }
            }
            // Keeps the entry's address, not a copy, so the tables must stay in place for as long
            // as the registry is used.
            all.push_back(&k);
        }
    }
    return all;
}

const std::vector<const Kernel*>& entries() {
    // Built by the first call; if gather() throws, the static stays unset and the next call
    // gathers again.
    static const std::vector<const Kernel*> all = gather();
    return all;
}

}  // namespace

// For a series of 10 values the text names 1 to 11, since a window of len + 1 still fits.
std::string window_refusal(std::size_t len, std::string_view got) {
    return "window should be between 1 and " + std::to_string(max_window(len)) + ", got " +
           std::string(got);
}

bool accepts(ArgRule rule, const ArgSig& a) noexcept {
    const bool series = !a.scalar;
    const bool float64_series = series && a.dtype == DType::Float64;
    // A Python int too large for 64 bits has no `integer`, so it fails here.
    const bool python_int = a.scalar && a.kind == ScalarKind::Int && a.has_integer;
    switch (rule) {
        case ArgRule::NumericSeries:
        case ArgRule::ExactSeries:
        case ArgRule::CountSeries:
        case ArgRule::CastSeries: return series;
        case ArgRule::Float64Series:
        case ArgRule::DoubleBuffer: return float64_series;
        // Only the lower bound is checked, because no series length is known here; unlike
        // PositiveCount, the kind does not matter.
        case ArgRule::Window: return a.scalar && a.has_integer && a.integer >= 1;
        case ArgRule::SeriesOrFloat:
            return float64_series || (a.scalar && a.kind == ScalarKind::Float);
        case ArgRule::FillValue:
            // An int of 2**53 passes, while 2**53 + 1 is refused because a double would round it.
            return (a.scalar && a.kind == ScalarKind::Float && a.has_real) ||
                   (python_int && exact_as_double(a.integer));
        case ArgRule::PositiveCount: return python_int && a.integer >= 1;
        case ArgRule::PythonInt: return python_int;
        case ArgRule::IntegerPeriod:
            return a.scalar && a.has_integer &&
                   (a.kind == ScalarKind::Int || a.kind == ScalarKind::Integer);
        case ArgRule::Real: return a.scalar && a.has_real;
        case ArgRule::Table:
        case ArgRule::Tables: return false;  // tables are not series arguments
    }
    return false;
}

bool resolve(const Kernel& k, std::span<const ArgSig> args, Resolution& r) {
    // The count must match before the loop, which indexes `params` by argument position.
    if (k.is_table() || args.size() != k.params.size()) return false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!accepts(k.params[i].rule, args[i])) return false;
    }
    return k.series.cast(args, r);
}

const Option* Kernel::option(OptionKind kind) const noexcept {
    for (const Option& o : options) {
        if (o.kind == kind) return &o;
    }
    return nullptr;
}

const Kernel* find_kernel(std::string_view module, std::string_view name) {
    for (const Kernel* k : entries()) {
        if (k->module == module && k->name == name) return k;
    }
    return nullptr;
}

const Kernel& kernel_entry(std::string_view module, std::string_view name) {
    if (const Kernel* k = find_kernel(module, name)) return *k;
    throw std::logic_error("no kernel table entry " + std::string(module) + "." +
                           std::string(name));
}

// The span views the static list, so it stays valid after the call.
std::span<const Kernel* const> kernels() { return entries(); }

std::vector<const Kernel*> kernels(std::string_view module) {
    std::vector<const Kernel*> out;
    for (const Kernel* k : entries()) {
        if (k->module == module) out.push_back(k);
    }
    return out;
}

const char* note_text(Note note) {
    // Takes one note at a time: both bits together (3) match no case and give the empty text.
    switch (note) {
        case kMeanOfEmptySlice: return "Mean of empty slice";
        case kInvalidDivide: return "invalid value encountered in divide";
    }
    return "";
}

}  // namespace tavrik::compiled
