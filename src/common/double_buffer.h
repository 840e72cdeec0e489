// A one-dimensional buffer of doubles read in place through the buffer protocol.
//
// DoubleBuffer(obj, "func", "arg") holds a Py_buffer for the lifetime of a call and
// accepts any one-dimensional buffer of native doubles (numpy float64 arrays of any
// stride, memoryviews, array('d')); anything else raises the interpreter's own wording:
// TypeError for objects without the buffer interface, ValueError naming the function, the
// argument and the buffer's item type or dimensions.  strided() gives the view the
// strided kernels of core/dma.h read.
#pragma once

#include <pybind11/pybind11.h>

#include <bit>
#include <cstring>
#include <string>

#include "core/dma.h"

namespace tavrik::bind {

namespace py = pybind11;

// Owns a Py_buffer for the lifetime of a call.
class DoubleBuffer {
public:
    DoubleBuffer(py::handle obj, const char* func, const char* arg) {
        // Raises the interpreter's TypeError for objects without the buffer interface.
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
            throw py::error_already_set();
        }
        held_ = true;
        const char* fmt = view_.format != nullptr ? view_.format : "B";
        if (!is_native_double(fmt)) {
            throw py::value_error(std::string(func) + ": " + arg +
                                  ": buffer dtype mismatch, expected 'double' but got '" +
                                  item_name(fmt) + "'");
        }
        if (view_.ndim != 1) {
            throw py::value_error(std::string(func) + ": " + arg +
                                  ": buffer has wrong number of dimensions (expected 1, got " +
                                  std::to_string(view_.ndim) + ")");
        }
    }
    ~DoubleBuffer() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }
    DoubleBuffer(const DoubleBuffer&) = delete;
    DoubleBuffer& operator=(const DoubleBuffer&) = delete;

    std::size_t size() const { return static_cast<std::size_t>(view_.shape[0]); }

    tavrik::core::StridedDoubles strided() const {
        const std::ptrdiff_t stride = view_.strides != nullptr ? view_.strides[0] : sizeof(double);
        return {view_.buf, stride, size()};
    }

private:
    static bool is_native_double(const char* fmt) {
        const char order = fmt[0];
        const bool native_le = std::endian::native == std::endian::little;
        if (order == '@' || order == '=' || (order == '<' && native_le) ||
            ((order == '>' || order == '!') && !native_le)) {
            ++fmt;
        }
        return std::strcmp(fmt, "d") == 0;
    }

    static std::string item_name(const char* fmt) {
        std::string f(fmt);
        if (!f.empty() && std::string("@=<>!").find(f[0]) != std::string::npos) {
            if (f.size() == 2 && f[0] != '@' && f[0] != '=' && f[1] == 'd') {
                return f[0] == '<' ? "little-endian double" : "big-endian double";
            }
            f.erase(0, 1);
        }
        static constexpr struct {
            const char* code;
            const char* name;
        } names[] = {
            {"?", "bool"},
            {"b", "signed char"},
            {"B", "unsigned char"},
            {"h", "short"},
            {"H", "unsigned short"},
            {"i", "int"},
            {"I", "unsigned int"},
            {"l", "long"},
            {"L", "unsigned long"},
            {"q", "long long"},
            {"Q", "unsigned long long"},
            {"n", "ssize_t"},
            {"N", "size_t"},
            {"e", "half"},
            {"f", "float"},
            {"g", "long double"},
            {"Zf", "complex float"},
            {"Zd", "complex double"},
            {"Zg", "complex long double"},
            {"O", "object"},
        };
        for (const auto& entry : names) {
            if (f == entry.code) {
                return entry.name;
            }
        }
        return f;
    }

    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace tavrik::bind
