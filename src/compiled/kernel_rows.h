// The families' tables of the kernel table (compiled/registry.h), and what their rows
// share for reading plan values.  Each family file keeps its run functions in an anonymous
// namespace and exports its table here; registry.cpp gathers them.
#pragma once

#include "compiled/registry.h"
#include "core/dma.h"

#include <cstring>
#include <initializer_list>
#include <span>

namespace tavrik::compiled {

namespace rows {

std::span<const Kernel> rolling();        // tavrik.rolling        (kernels_rolling.cpp)
std::span<const Kernel> func();           // tavrik.func, _kelvar  (kernels_func.cpp)
std::span<const Kernel> talib();          // ta-lib statistics     (kernels_talib.cpp)
std::span<const Kernel> cross_section();  // tavrik.transverse     (kernels_cross_section.cpp)

// ---------------------------------------------------------------------------------------
// Reading values

template <class T>
std::span<const T> series(const Value& v) {
    return {reinterpret_cast<const T*>(v.data), v.len};
}

template <class T>
std::span<T> out_span(std::byte* out, std::size_t n) {
    return {reinterpret_cast<T*>(out), n};
}

// A float64 series read through its stride (the DoubleBuffer rule's).
inline core::StridedDoubles strided(const Value& v) {
    return {v.data, v.stride != 0 ? v.stride : static_cast<std::ptrdiff_t>(sizeof(double)), v.len};
}

inline std::int64_t int_arg(const Value& v) {
    std::int64_t x;
    std::memcpy(&x, v.data, sizeof x);
    return x;
}

inline double real_arg(const Value& v) {
    double x;
    std::memcpy(&x, v.data, sizeof x);
    return x;
}

// Fills in a resolution: per argument the dtype it is passed as, and the result's dtype.
inline bool resolved(Resolution& r, std::initializer_list<DType> casts, DType out) {
    std::size_t i = 0;
    for (DType t : casts) r.cast[i++] = t;
    r.out = out;
    return true;
}

inline constexpr DType kF64 = DType::Float64;
inline constexpr DType kI64 = DType::Int64;

}  // namespace rows

}  // namespace tavrik::compiled
