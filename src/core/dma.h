// Dynamic moving average: the first-order recurrence
//
//     r[0] = s[0],   r[i] = r[i-1] * (1 - a) + a * s[i]
//
// with one weight `a` for the whole series (`dma`) or one weight per day
// (`dma_array`, whose first weight is never read).  Each new value is formed as
// two separate products and one addition; the build forbids contraction into
// fused multiply-adds, so results agree to the last bit with that formula.
// No value is tested: NaN and infinities propagate by IEEE arithmetic.
//
// Inputs come either as contiguous spans or as strided views (any byte stride,
// negative included), so that foreign buffers are read in place.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>

namespace tavrik::core {

// A read-only view of `size` doubles spaced `stride` bytes apart.  The stride
// need not be a multiple of 8 (a field of a packed record), so elements are
// loaded with memcpy, which compiles to a plain load.
struct StridedDoubles {
    const std::byte* data = nullptr;
    std::ptrdiff_t stride = sizeof(double);
    std::size_t size = 0;

    StridedDoubles() = default;
    StridedDoubles(const void* first, std::ptrdiff_t byte_stride, std::size_t n)
        : data(static_cast<const std::byte*>(first)), stride(byte_stride), size(n) {}
    StridedDoubles(std::span<const double> s)  // NOLINT: implicit by design
        : data(reinterpret_cast<const std::byte*>(s.data())), size(s.size()) {}

    double operator[](std::size_t i) const {
        double v;
        std::memcpy(&v, data + static_cast<std::ptrdiff_t>(i) * stride, sizeof v);
        return v;
    }
};

// out.size() must equal s.size() (std::invalid_argument otherwise).
void dma(std::span<const double> s, double alpha, std::span<double> out);
void dma(const StridedDoubles& s, double alpha, std::span<double> out);

// alpha.size() and out.size() must equal s.size() (std::invalid_argument otherwise).
void dma_array(std::span<const double> s, std::span<const double> alpha, std::span<double> out);
void dma_array(const StridedDoubles& s, const StridedDoubles& alpha, std::span<double> out);

}  // namespace tavrik::core
