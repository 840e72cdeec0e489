// The AVX2 roads of the kernels (internal to src/core).
//
// A kernel with a road of its own for AVX2 processors (x86-64 GCC) defines it under
// TAVRIK_AVX2_ROAD, in functions of target "avx2" taken where avx2_available().  Each lane
// there runs the portable road's operations in the same order (no contraction), so both
// roads give the same bits.
#pragma once

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define TAVRIK_AVX2_ROAD 1
#include <immintrin.h>

namespace tavrik::core {

inline bool avx2_available() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

// AVX2 with the fused multiply-add (for roads of target "avx2,fma", which use it only
// where the fused form rounds like the separate one, e.g. x - y as -(y * 1) + x).
inline bool avx2_fma_available() {
    static const bool available = avx2_available() && __builtin_cpu_supports("fma");
    return available;
}

}  // namespace tavrik::core

#define TAVRIK_AVX2 __attribute__((target("avx2")))
#define TAVRIK_AVX2_FMA __attribute__((target("avx2,fma")))
#endif
