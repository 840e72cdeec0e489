// Series kernels made from their entries (common/kernel_binding.h).
#include "common/kernel_binding.h"

#include "common/double_buffer.h"
#include "common/ndarray.h"
#include "common/numeric.h"
#include "common/pyerr.h"
#include "common/pyint.h"
#include "common/pyobj.h"

#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tavrik::bind {

namespace cp = tavrik::compiled;

using cp::ArgRule;
using cp::DType;

// Describes a plain argument by its kind and by the float and integer values it converts to. A
// conversion that fails leaves its flag unset and clears the Python error, so the caller judges
// the signature instead of catching exceptions. A Python bool counts as Int, being a subclass of
// int.
cp::ArgSig scalar_signature(py::handle obj) {
    cp::ArgSig s;
    s.scalar = true;
    PyObject* o = obj.ptr();
    if (PyFloat_Check(o)) {
        s.kind = cp::ScalarKind::Float;
    } else if (PyLong_Check(o)) {
        s.kind = cp::ScalarKind::Int;
    } else {
        // numpy's integer scalars are not subclasses of Python's int, so they need this check of
        // their own.
        PyObject* integer = py::module_::import("numpy").attr("integer").ptr();
        const int r = PyObject_IsInstance(o, integer);
        if (r < 0) throw py::error_already_set();
        if (r == 1) s.kind = cp::ScalarKind::Integer;
    }
    // PyNumber_Float parses texts too, so has_real alone does not show that the argument is a
    // number.
    if (PyObject* f = PyNumber_Float(o)) {
        s.has_real = true;
        s.real = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
    } else {
        PyErr_Clear();
    }
    if (s.kind == cp::ScalarKind::Float) {
        return s;  // floats (numpy's float64 too) refuse operator.index
    }
    if (PyObject* i = PyNumber_Index(o)) {
        int overflow = 0;
        // On overflow this returns -1 with the flag set and no Python error, while a plain -1 may
        // be a genuine value; hence both tests. 2**63 overflows and keeps only its float reading.
        const long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
        Py_DECREF(i);
        if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
            s.has_integer = true;
            s.integer = v;
        }
        PyErr_Clear();
    } else {
        PyErr_Clear();
    }
    return s;
}

namespace {

py::dtype numpy_dtype(DType t) {
    switch (t) {
        case DType::Bool: return py::dtype::of<bool>();
        case DType::Int64: return py::dtype::of<std::int64_t>();
        case DType::UInt64: return py::dtype::of<std::uint64_t>();
        case DType::Float64: return py::dtype::of<double>();
    }
    return py::dtype::of<double>();
}

// ---------------------------------------------------------------------------------------
// Series kernels
// ---------------------------------------------------------------------------------------

// The arguments of one call as the kernel reads them, and what keeps their buffers.
class Call {
public:
    // Holds the entry by reference and the arguments as a span, so both must outlive the call.
    // convert() has to succeed before values() and out() mean anything.
    Call(const cp::Kernel& k, std::span<const py::object> args) : k_(k), args_(args) {}

    // Converts every argument; false when one of them is the numpy road's.
    bool convert() {
        const std::size_t n = k_.params.size();
        // series first, in order, then plain arguments: a window is checked against its
        // series, and a series' error comes before the window's
        auto maybe_series = [&](std::size_t i) {
            return cp::series_rule(k_.params[i].rule) ||
                   k_.params[i].rule == ArgRule::SeriesOrFloat;
        };
        for (std::size_t i = 0; i < n; ++i) {
            if (maybe_series(i) && !series(i)) return false;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!maybe_series(i) && !plain(i)) return false;
        }
        // The dtypes depend on all signatures together, so nothing is cast until every argument
        // has been read. The entry fills r_, or declines and leaves the call to the numpy road.
        if (!k_.series.cast({sigs_.data(), n}, r_)) return false;
        for (std::size_t i = 0; i < n; ++i) {
            if (sigs_[i].scalar) {
                plain_as(i, r_.cast[i]);
            } else {
                cast_series(i, r_.cast[i]);
            }
        }
        return true;
    }

    // The values point into arrays, buffers and scalars this object keeps, so the span must not be
    // used after it is gone.
    std::span<const cp::Value> values() const { return {values_.data(), k_.params.size()}; }
    DType out() const { return r_.out; }

    // A window that could not be read (not an integer, or out of int64's range), raised
    // after the entry's checks of the series it counts (their lengths), which come first.
    void raise_window_error() {
        if (window_error_) std::rethrow_exception(window_error_);
    }

private:
    const char* name() const { return k_.name.data(); }

    // Reads argument i as a series and records its signature. False sends the whole call to the
    // numpy road, while input that is refused outright throws.
    bool series(std::size_t i) {
        py::handle obj = args_[i];
        const ArgRule rule = k_.params[i].rule;
        switch (rule) {
            case ArgRule::CountSeries:
                py::getattr(obj, "dtype");  // a plain number fails here
                [[fallthrough]];
            case ArgRule::NumericSeries:
            case ArgRule::ExactSeries: {
                py::array arr = py::array::ensure(obj);
                if (!arr) throw py::error_already_set();
                if (arr.ndim() != 1) {
                    throw py::value_error(std::string(name()) +
                                          ": a one-dimensional series expected, got " +
                                          std::to_string(arr.ndim()) + " dimensions");
                }
                const char numpy_kind = arr.dtype().kind();
                if (numpy_kind == 'O') {
                    tavrik::require_real_objects(arr, name());  // texts would parse as numbers
                }
                const cp::SeriesKind kind = cp::series_kind(numpy_kind);
                if (kind == cp::SeriesKind::None) {
                    throw py::type_error(std::string(name()) +
                                         ": a numeric series expected, got dtype " +
                                         py::str(arr.dtype()).cast<std::string>());
                }
                // Kept in its own dtype for now; cast_series() converts it once the dtype the
                // kernel reads is resolved.
                arrays_[i] = arr;
                sigs_[i] = {false, cp::series_dtype(kind)};
                return true;
            }
            case ArgRule::DoubleBuffer: {  // read in place, whatever its stride
                // Held by pointer because DoubleBuffer can be neither copied nor moved, which a
                // vector of the objects themselves would need when it grows.
                buffers_.push_back(
                    std::make_unique<DoubleBuffer>(obj, name(), k_.params[i].name.data()));
                const core::StridedDoubles view = buffers_.back()->strided();
                sigs_[i] = {false, DType::Float64};
                values_[i] = {view.data, view.size, DType::Float64, false, view.stride};
                return true;
            }
            case ArgRule::CastSeries:
            case ArgRule::Float64Series:
            case ArgRule::SeriesOrFloat: {
                if (std::optional<f64array> a = exact_f64_series(obj)) {
                    keep_f64(i, *a);
                    return true;
                }
                // What is not an exact float64 series leaves for the numpy road, except a Python
                // float where the rule allows one; that is then recorded as a scalar by plain().
                return rule == ArgRule::SeriesOrFloat && PyFloat_Check(obj.ptr()) && plain(i);
            }
            default: throw std::logic_error("no series rule");
        }
    }

    void keep_f64(std::size_t i, const f64array& a) {
        // Holding the array keeps the data pointer valid while the kernel runs without the GIL.
        // arrays_[i] stays empty, which tells cast_series() that nothing is left to convert.
        read_[i] = a;
        sigs_[i] = {false, DType::Float64};
        values_[i] = {reinterpret_cast<const std::byte*>(a.data()),
                      static_cast<std::size_t>(a.size()), DType::Float64, false};
    }

    // A plain argument's signature; false when the numpy road takes it.
    bool plain(std::size_t i) {
        py::handle obj = args_[i];
        const ArgRule rule = k_.params[i].rule;
        if (rule == ArgRule::Window) {
            // the window of the first series: its errors wait for the series checks
            std::int64_t w = 1;
            try {
                const std::optional<std::int64_t> v = tavrik::index_int64(obj);
                if (!v) {
                    throw py::value_error(
                        std::string(name()) + ": " +
                        cp::window_refusal(first_series_length(),
                                           py::str(tavrik::as_index(obj)).cast<std::string>()));
                }
                w = *v;
            } catch (py::error_already_set&) {
                window_error_ = std::current_exception();
            } catch (py::value_error&) {
                window_error_ = std::current_exception();
            }
            sigs_[i] = {true, DType::Int64, cp::ScalarKind::Int, true, static_cast<double>(w), true,
                        w};
            return true;
        }
        if (rule == ArgRule::Real) {
            // Unlike a window, a value that does not convert to float raises here at once.
            const double v = py::float_(steal_or_throw(PyNumber_Float(obj.ptr()))).cast<double>();
            sigs_[i] = {true, DType::Float64, cp::ScalarKind::Float, true, v};
            return true;
        }
        sigs_[i] = scalar_signature(obj);
        return cp::accepts(rule, sigs_[i]);
    }

    // A plain argument in the dtype the kernel reads it as.
    void plain_as(std::size_t i, DType t) {
        // The value points at bytes inside scalars_[i], not at a local, so it stays valid as long
        // as this object. Every dtype except Int64 takes the float reading.
        cp::Scalar& item = scalars_[i];
        item = t == DType::Int64 ? cp::Scalar::of_int(sigs_[i].integer)
                                 : cp::Scalar::of_double(sigs_[i].real);
        values_[i] = {item.bytes, 1, item.dtype, true};
    }

    std::size_t first_series_length() const {
        for (std::size_t i = 0; i < k_.params.size(); ++i) {
            // Arguments not read yet still have a default signature, so an array or a data pointer
            // is what shows that a series is there. With none, the length is 0.
            if (!sigs_[i].scalar && (arrays_[i] || values_[i].data != nullptr)) {
                return arrays_[i] ? static_cast<std::size_t>(py::len(arrays_[i])) : values_[i].len;
            }
        }
        return 0;
    }

    // A converted series in the dtype the kernel reads, or a scalar in the resolved one.
    void cast_series(std::size_t i, DType t) {
        if (!arrays_[i]) return;  // already the kernel's float64
        py::array converted;
        switch (t) {
            case DType::Float64: converted = as_f64(arrays_[i]); break;
            case DType::Int64: converted = as_contiguous<std::int64_t>(arrays_[i]); break;
            case DType::UInt64: converted = as_contiguous<std::uint64_t>(arrays_[i]); break;
            case DType::Bool: converted = as_contiguous<bool>(arrays_[i]); break;
        }
        // The converted array may be a new one that nothing else holds, so it must be stored
        // before its data pointer is used.
        read_[i] = converted;
        values_[i] = {static_cast<const std::byte*>(converted.data()),
                      static_cast<std::size_t>(converted.size()), t, false};
    }

    const cp::Kernel& k_;
    std::span<const py::object> args_;
    std::array<cp::ArgSig, cp::kMaxKernelArgs> sigs_{};
    std::array<cp::Value, cp::kMaxKernelArgs> values_{};
    std::array<cp::Scalar, cp::kMaxKernelArgs> scalars_{};
    std::array<py::object, cp::kMaxKernelArgs> arrays_{};  // series read, not yet converted
    std::array<py::object, cp::kMaxKernelArgs> read_{};    // the arrays the values point into
    std::vector<std::unique_ptr<DoubleBuffer>> buffers_;
    std::exception_ptr window_error_;
    cp::Resolution r_;
};

// Runs one call in a fixed order: convert, check shapes, raise a parked window error, allocate,
// compute, then warn. The order decides which error a caller sees when several arguments are bad.
py::object call_series(const cp::Kernel& k, const NumpyRoad& road,
                       std::span<const py::object> args) {
    auto numpy_road = [&]() -> py::object {
        if (!road) throw std::logic_error(std::string(k.name) + " has no numpy road");
        // The road gets the arguments as the caller passed them, not the converted ones.
        return road(args);
    };
    Call call(k, args);
    if (!call.convert()) return numpy_road();
    const cp::Verdict v = k.series.shape(call.values());
    switch (v.refusal) {
        case cp::Verdict::None: break;
        case cp::Verdict::ValueError: throw py::value_error(std::string(k.name) + ": " + v.message);
        case cp::Verdict::AssertionError: tavrik::raise_bare(PyExc_AssertionError);
        case cp::Verdict::NumpyRoad: return numpy_road();
    }
    call.raise_window_error();
    // The entry may name an argument that is itself the answer; that very object is returned and
    // the kernel does not run.
    if (v.same >= 0) return args[static_cast<std::size_t>(v.same)];
    // Allocated while the GIL is still held, because creating an array is a Python operation.
    py::array out(numpy_dtype(call.out()),
                  std::vector<py::ssize_t>{static_cast<py::ssize_t>(v.len)});
    auto* data = static_cast<std::byte*>(out.mutable_data());
    unsigned notes = 0;
    {
        py::gil_scoped_release nogil;  // raw buffers only
        // The kernel cannot warn without the GIL, so it reports through bits in `notes`, which are
        // turned into warnings after the inner scope has taken the GIL back.
        k.series.run(call.values(), data, notes);
    }
    if (notes & cp::kInvalidDivide) {
        tavrik::report_invalid_divide();
    }
    if ((notes & cp::kMeanOfEmptySlice) &&
        PyErr_WarnEx(PyExc_RuntimeWarning, cp::note_text(cp::kMeanOfEmptySlice), 1) < 0) {
        throw py::error_already_set();
    }
    return out;
}

// m.def with one py::object parameter per entry parameter.  Kernels without a numpy road
// always return a new array (and say so in their signature).
template <class R, std::size_t... I>
void def_n(py::module_& m, const cp::Kernel& k, NumpyRoad road, std::index_sequence<I...>) {
    // Needs to live only until m.def returns, since pybind11 copies the docstring.
    const std::string doc = k.doc.text();
    m.def(
        k.name.data(),
        [&k, road](decltype((void)I, py::object())... a) -> R {
            const std::array<py::object, sizeof...(I)> args{std::move(a)...};
            return call_series(k, road, args);
        },
        py::arg(k.params[I].name.data())..., doc.empty() ? nullptr : doc.c_str());
}

template <std::size_t N>
void def_arity(py::module_& m, const cp::Kernel& k, NumpyRoad road) {
    if (road) {
        def_n<py::object>(m, k, std::move(road), std::make_index_sequence<N>());
    } else {
        def_n<py::array>(m, k, std::move(road), std::make_index_sequence<N>());
    }
}

}  // namespace

// Turns the run-time parameter count into the compile-time arity that m.def needs. An entry with
// no parameters or more than three throws here, when it is bound, not when it is called. The road
// may be empty, but then a call that would need it raises logic_error.
void def_series_kernel(py::module_& m, const cp::Kernel& k, NumpyRoad road) {
    switch (k.params.size()) {
        case 1: def_arity<1>(m, k, std::move(road)); break;
        case 2: def_arity<2>(m, k, std::move(road)); break;
        case 3: def_arity<3>(m, k, std::move(road)); break;
        default: throw std::logic_error("kernel arity not bound: " + std::string(k.name));
    }
}

}  // namespace tavrik::bind
