// Large result arrays whose memory is kept for the next array of the same size.
//
//   recycled_f64_f(rows, cols)   a writable column-major float64 array of rows x cols whose
//                                buffer comes from a freed array of the same byte size when
//                                there is one, else from a fresh allocation.  Its items
//                                are undefined: the caller writes every one of them.
//   recycled_c<T>(rows, cols)    the same, row-major, float64 or int64 items.
//   RecycledBuffer<T>(count)     scratch memory from the same shelf, given back at the end
//                                of its scope.
//
// Memory fresh from the system costs the kernel a zeroed page the first time each page is
// written, which for tables of millions of items is as much as filling them.  Repeated
// evaluations over one market make arrays of the same sizes call after call, so the
// buffers of freed ones are kept (at most kKeptBytes in all, the oldest given back first)
// and handed out again.  Arrays under kMinBytes are plain numpy arrays.  The shelf of
// buffers is plain memory, never destroyed (arrays may outlive the module), and made anew
// in a child process after a fork.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace tavrik::bind {

namespace recycled_detail {

constexpr std::size_t kMinBytes = std::size_t{1} << 20;
constexpr std::size_t kKeptBytes = std::size_t{256} << 20;
constexpr std::size_t kHeader = 64;  // the block's size, ahead of the items; keeps them aligned

// The bytes of a block holding `count` items of T: a whole number of headers.
template <class T>
constexpr std::size_t block_bytes(std::size_t count) {
    return (count * sizeof(T) + kHeader - 1) / kHeader * kHeader;
}

class Shelf {
public:
    static Shelf& get() {
        static std::mutex make;
        static Shelf* shelf = nullptr;
        std::lock_guard lock(make);
        if (shelf == nullptr || shelf->pid_ != ::getpid()) shelf = new Shelf();
        return *shelf;
    }

    // Items of `bytes` bytes (a multiple of kHeader), aligned to kHeader.
    void* take(std::size_t bytes) {
        {
            std::lock_guard lock(mutex_);
            for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
                if (size_of(*it) == bytes) {
                    void* items = *it;
                    blocks_.erase(std::next(it).base());
                    kept_ -= bytes;
                    return items;
                }
            }
        }
        auto* block = static_cast<std::byte*>(std::aligned_alloc(kHeader, kHeader + bytes));
        if (block == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        // as numpy does for its large arrays: fewer, larger pages where the system allows
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto first = (reinterpret_cast<std::uintptr_t>(block) + page - 1) / page * page;
        const auto end = reinterpret_cast<std::uintptr_t>(block) + kHeader + bytes;
        if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#endif
        *reinterpret_cast<std::size_t*>(block) = bytes;
        return block + kHeader;
    }

    // Takes back the items of a freed array; the oldest kept blocks go back to the system
    // beyond kKeptBytes.
    void give(void* items) {
        const std::size_t bytes = size_of(items);
        std::lock_guard lock(mutex_);
        blocks_.push_back(items);
        kept_ += bytes;
        while (kept_ > kKeptBytes) {
            void* oldest = blocks_.front();
            blocks_.pop_front();
            kept_ -= size_of(oldest);
            std::free(static_cast<std::byte*>(oldest) - kHeader);
        }
    }

private:
    Shelf() : pid_(::getpid()) {}

    static std::size_t size_of(void* items) {
        return *reinterpret_cast<const std::size_t*>(static_cast<const std::byte*>(items) -
                                                     kHeader);
    }

    const pid_t pid_;
    std::mutex mutex_;
    std::deque<void*> blocks_;
    std::size_t kept_ = 0;
};

}  // namespace recycled_detail

// An array of the given shape and strides (those of one memory order, Flags) on recycled
// memory when it is at least kMinBytes, else plain numpy memory.
template <class T, int Flags>
py::array_t<T, Flags> recycled_array(std::vector<py::ssize_t> shape,
                                     std::vector<py::ssize_t> strides) {
    using namespace recycled_detail;
    std::size_t items = 1;
    for (py::ssize_t d : shape) items *= static_cast<std::size_t>(d);
    const std::size_t bytes = block_bytes<T>(items);
    if (bytes < kMinBytes) return py::array_t<T, Flags>(shape, strides);
    void* data = Shelf::get().take(bytes);
    py::capsule owner;
    try {
        owner = py::capsule(data, [](void* p) { Shelf::get().give(p); });
    } catch (...) {
        Shelf::get().give(data);
        throw;
    }
    return py::array_t<T, Flags>(shape, strides, static_cast<T*>(data), owner);
}

inline py::array_t<double, py::array::f_style> recycled_f64_f(py::ssize_t rows, py::ssize_t cols) {
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    return recycled_array<double, py::array::f_style>({rows, cols}, {item, item * rows});
}

template <class T>
py::array_t<T, py::array::c_style> recycled_c(py::ssize_t rows, py::ssize_t cols) {
    const auto item = static_cast<py::ssize_t>(sizeof(T));
    return recycled_array<T, py::array::c_style>({rows, cols}, {item * cols, item});
}

// Scratch memory of `count` values of T from the same shelf, given back when the buffer
// goes out of scope; its items are undefined.  Usable without the GIL.
template <class T>
class RecycledBuffer {
public:
    explicit RecycledBuffer(std::size_t count) {
        using namespace recycled_detail;
        const std::size_t bytes = recycled_detail::block_bytes<T>(count);
        if (bytes >= kMinBytes) {
            shelf_ = static_cast<T*>(Shelf::get().take(bytes));
            data_ = shelf_;
        } else {
            small_.resize(count);
            data_ = small_.data();
        }
    }
    ~RecycledBuffer() {
        if (shelf_ != nullptr) recycled_detail::Shelf::get().give(shelf_);
    }
    RecycledBuffer(const RecycledBuffer&) = delete;
    RecycledBuffer& operator=(const RecycledBuffer&) = delete;
    T* data() { return data_; }

private:
    T* shelf_ = nullptr;
    T* data_ = nullptr;
    std::vector<T> small_;
};

}  // namespace tavrik::bind
