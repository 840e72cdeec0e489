// Foreign buffers read in place: a numpy array at any stride, a field of packed records.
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

}  // namespace tavrik::core
