#include "compiled/compiler.h"
#include "common/kernel_binding.h"
#include "common/ndarray.h"
#include "common/pyint.h"
#include "common/pyobj.h"
#include "common/recent.h"
#include "common/recursion.h"
#include "common/recycled.h"

#include "compiled/plan.h"
#include "compiled/registry.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tavrik::compiled {

namespace {

using namespace pybind11::literals;
namespace cp = tavrik::compiled;
using cp::DType;
using tavrik::bind::is_exact_ndarray;

// Thrown while compiling or preparing: this factor keeps the tree walk.
struct NoPlan {
    std::string reason;
};

[[noreturn]] void no_plan(std::string reason) { throw NoPlan{std::move(reason)}; }

// Runs f(); a Python Exception it raises means "no plan" (anything else propagates).
template <class F>
auto or_no_plan(const char* what, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        no_plan(std::string(what) + ": " + e.what());
    }
}

std::optional<DType> dtype_of(const py::dtype& dt) {
    if (!py::bool_(dt.attr("isnative"))) {
        return std::nullopt;
    }
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    if (kind == 'b' && size == 1) return DType::Bool;
    if (kind == 'i' && size == 8) return DType::Int64;
    if (kind == 'f' && size == 8) return DType::Float64;
    return std::nullopt;
}

py::dtype numpy_dtype(DType t) {
    switch (t) {
        case DType::Bool: return py::dtype("?");
        case DType::Int64: return py::dtype("int64");
        case DType::Float64: return py::dtype("float64");
    }
    return py::dtype("float64");
}

// ---------------------------------------------------------------------------------------
// Recognising kernels
// ---------------------------------------------------------------------------------------

// numpy ufuncs a plan may run: those the operators store and a few common companions.
// `integers`: whether its int64 loops may run too.  numpy's integer power raises through
// the interpreter from inside its loop (negative exponents), so it keeps the walk; the
// integer loops allowed here report trouble only through floating-point flags.
struct Ufunc {
    const char* name;
    bool integers;
};
constexpr std::array kUfuncs = {
    Ufunc{"add", true},           Ufunc{"subtract", true},     Ufunc{"multiply", true},
    Ufunc{"divide", true},        Ufunc{"floor_divide", true}, Ufunc{"remainder", true},
    Ufunc{"power", false},        Ufunc{"negative", true},     Ufunc{"positive", true},
    Ufunc{"absolute", true},      Ufunc{"sign", true},         Ufunc{"log", false},
    Ufunc{"log2", false},         Ufunc{"log10", false},       Ufunc{"log1p", false},
    Ufunc{"exp", false},          Ufunc{"expm1", false},       Ufunc{"sqrt", false},
    Ufunc{"square", true},        Ufunc{"floor", false},       Ufunc{"ceil", false},
    Ufunc{"trunc", false},        Ufunc{"rint", false},        Ufunc{"tanh", false},
    Ufunc{"less", true},          Ufunc{"less_equal", true},   Ufunc{"greater", true},
    Ufunc{"greater_equal", true}, Ufunc{"equal", true},        Ufunc{"not_equal", true},
    Ufunc{"logical_and", true},   Ufunc{"logical_or", true},   Ufunc{"logical_xor", true},
    Ufunc{"logical_not", true},   Ufunc{"maximum", true},      Ufunc{"minimum", true},
    Ufunc{"fmax", true},          Ufunc{"fmin", true},         Ufunc{"isnan", true},
    Ufunc{"isinf", true},         Ufunc{"isfinite", true},
};

enum class CalleeKind { Ufunc, Where, Ref, Shift, SeriesShift, Registry };

struct Callee {
    CalleeKind kind = CalleeKind::Ufunc;
    py::object func;
    const cp::Kernel* kernel = nullptr;
    std::string name;
    bool integers = false;  // ufuncs: int64 loops allowed
};

// A module attribute that is a compiled function (not a replacement written in Python).
py::object compiled_attr(const char* module, std::initializer_list<const char*> path) {
    py::object obj;
    try {
        obj = py::module_::import(module);
        for (const char* name : path) {
            obj = obj.attr(name);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    return PyCFunction_Check(obj.ptr()) ? obj : py::object(py::none());
}

// The kernels recognised in one call: each looked up now, in its module.
class Kernels {
public:
    Kernels() : numpy_(py::module_::import("numpy")) {
        ufunc_type_ = numpy_.attr("ufunc");
        where_ = numpy_.attr("where");
    }

    std::optional<Callee> identify(py::handle func) const {
        if (Py_TYPE(func.ptr()) == reinterpret_cast<PyTypeObject*>(ufunc_type_.ptr())) {
            const std::string name = py::str(func.attr("__name__"));
            for (const Ufunc& u : kUfuncs) {
                if (name == u.name && py::getattr(numpy_, u.name, py::none()).is(func)) {
                    return Callee{CalleeKind::Ufunc, py::reinterpret_borrow<py::object>(func),
                                  nullptr, name, u.integers};
                }
            }
            return std::nullopt;
        }
        if (func.is(where_)) {
            return Callee{CalleeKind::Where, where_, nullptr, "where"};
        }
        if (!package_read_) {
            read_package();
            package_read_ = true;
        }
        for (const Callee& c : package_) {
            if (func.is(c.func)) return c;
        }
        if (!talib_kernel_.is_none() && !talib_native_.is_none() &&
            Py_TYPE(func.ptr()) == reinterpret_cast<PyTypeObject*>(partial_type_.ptr()) &&
            py::object(func.attr("func")).is(talib_kernel_)) {
            py::object name = talib_native_(func);
            if (name.is_none()) return std::nullopt;
            std::string key = "talib_" + name.cast<std::string>();
            for (char& ch : key)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (const cp::Kernel* entry = cp::find_kernel("", key)) {
                return Callee{CalleeKind::Registry, py::reinterpret_borrow<py::object>(func), entry,
                              key};
            }
        }
        return std::nullopt;
    }

private:
    // The package's kernels as its modules expose them now, read when a plan first meets a
    // callable that is neither a ufunc nor numpy's where (plans of element-wise nodes only
    // never need them).
    void read_package() const {
        for (const cp::Kernel* k : cp::kernels()) {
            // ta-lib statistics are recognised another way (below); table kernels run on
            // the cross-sectional road (compiler_cross_section.cpp)
            if (k->module.empty() || k->is_table()) continue;
            const std::string module(k->module), name(k->name);
            py::object f = compiled_attr(module.c_str(), {name.c_str()});
            if (!f.is_none()) {
                package_.push_back({CalleeKind::Registry, f, k, name});
            }
        }
        if (py::object f = compiled_attr("tavrik.func", {"RefFactor", "_ref"}); !f.is_none()) {
            package_.push_back({CalleeKind::Ref, f, nullptr, "_ref"});
        }
        if (py::object f = compiled_attr("tavrik.interface", {"ShiftedFactor", "_shift"});
            !f.is_none()) {
            package_.push_back({CalleeKind::Shift, f, nullptr, "_shift"});
        }
        // TA-Lib nodes: their slicing helper, and the kernels wrapped around ta-lib's
        // window statistics (functools.partial(_tecnik_kernel_1, <talib function>)); the
        // module says which of them its native statistics stand in for right now.
        if (py::object f = compiled_attr("tavrik.tecnik", {"TALibFactor", "_shift"});
            !f.is_none()) {
            package_.push_back({CalleeKind::SeriesShift, f, nullptr, "_shift"});
        }
        talib_kernel_ = compiled_attr("tavrik.tecnik", {"_tecnik_kernel_1"});
        talib_native_ = compiled_attr("tavrik.tecnik", {"_native_statistic"});
        partial_type_ = py::module_::import("functools").attr("partial");
    }

    py::object numpy_, ufunc_type_, where_;
    mutable py::object talib_kernel_ = py::none(), talib_native_ = py::none(), partial_type_;
    mutable std::vector<Callee> package_;
    mutable bool package_read_ = false;
};

// ---------------------------------------------------------------------------------------
// Skeleton: the expression tree as read once under the GIL
// ---------------------------------------------------------------------------------------

enum class NodeKind { Scalar, Input, Call };

struct Node {
    NodeKind kind = NodeKind::Scalar;
    py::object obj;  // Scalar: the plain number; Input: the self-standing node
    std::uint32_t input = 0;
    Callee callee;
    std::vector<std::uint32_t> children;
};

class Skeleton {
public:
    Skeleton(const Globals& g, const Kernels& kernels)
        : real_(g["numbers"].attr("Real")),
          leaf_(g["LeafFactor"]),
          transverse_(g["TransverseFactor"]),
          fixed_(g["FixedFactor"]),
          kernels_(kernels) {}

    // Reads `expr` as the tree walk does (real number, self-standing node, other plain
    // object, or (kernel, arguments)); the root is the last node.
    void read(py::handle expr) { root = build(expr); }

    bool is_real(py::handle x) const {
        return PyFloat_Check(x.ptr()) || PyLong_Check(x.ptr()) || py::isinstance(x, real_);
    }

    std::vector<Node> nodes;
    py::list inputs;  // self-standing nodes, in the order the walk first meets them
    std::uint32_t root = 0;

private:
    std::uint32_t build(py::handle expr) {
        const RecursionGuard guard(" while compiling a factor");
        Node n;
        if (is_real(expr)) {
            n.kind = NodeKind::Scalar;
            n.obj = py::reinterpret_borrow<py::object>(expr);
        } else if (py::isinstance(expr, leaf_) || py::isinstance(expr, transverse_) ||
                   py::isinstance(expr, fixed_)) {
            n.kind = NodeKind::Input;
            n.obj = py::reinterpret_borrow<py::object>(expr);
            // the context's store finds nodes by hash and equality: so do we
            py::object key = n.obj;
            py::object found = or_no_plan("node key", [&] { return index_.attr("get")(key); });
            if (found.is_none()) {
                n.input = static_cast<std::uint32_t>(py::len(inputs));
                inputs.append(key);
                index_[key] = py::int_(n.input);
            } else {
                n.input = found.cast<std::uint32_t>();
            }
        } else if (PyTuple_Check(expr.ptr())) {
            if (PyTuple_GET_SIZE(expr.ptr()) != 2) {
                no_plan("an expression tuple that is not (kernel, arguments)");
            }
            py::handle func = PyTuple_GET_ITEM(expr.ptr(), 0);
            py::handle args = PyTuple_GET_ITEM(expr.ptr(), 1);
            auto callee = kernels_.identify(func);
            if (!callee) {
                no_plan("kernel " + std::string(py::str(py::repr(func))) + " has no native plan");
            }
            if (!PyTuple_Check(args.ptr()) && !PyList_Check(args.ptr())) {
                no_plan("arguments of " + callee->name + " are not a tuple");
            }
            n.kind = NodeKind::Call;
            n.callee = *callee;
            for (py::handle arg : args) {
                n.children.push_back(build(arg));
            }
        } else {
            no_plan("a plain argument of type " + type_name(expr));
        }
        nodes.push_back(std::move(n));
        return static_cast<std::uint32_t>(nodes.size() - 1);
    }

    py::object real_, leaf_, transverse_, fixed_;
    const Kernels& kernels_;
    py::dict index_;
};

// ---------------------------------------------------------------------------------------
// Lowering the skeleton into a plan, with the inputs' dtypes known
// ---------------------------------------------------------------------------------------

// The capsule numpy's ufunc._get_strided_loop fills (layout of "numpy_1.24_ufunc_call_info").
struct UfuncCallInfo {
    cp::StridedLoop loop;
    void* context;
    void* auxdata;
    unsigned char requires_pyapi;
    unsigned char no_floatingpoint_errors;
};
constexpr const char* kCallInfoName = "numpy_1.24_ufunc_call_info";

// A value during lowering: a plan step, or a plain number not yet given a dtype (how a
// plain number converts depends on who takes it).
struct Typed {
    bool scalar = false;
    std::uint32_t step = 0;  // series
    DType dtype = DType::Float64;
    py::object obj;  // scalar: the object the walk would hold
};

// Numpy loops kept across calls, at most this many (the dict is emptied when full).
constexpr Py_ssize_t kLoopsKept = 256;

class Lowering {
public:
    // `loops`: a dict of numpy loops found before (see ufunc), or None.
    Lowering(const Skeleton& sk, std::vector<DType> input_dtypes, py::object loops = py::none())
        : sk_(sk),
          inputs_(std::move(input_dtypes)),
          np_(py::module_::import("numpy")),
          loops_(std::move(loops)) {}

    cp::Plan plan;
    std::vector<py::object> keep;         // capsules whose loops the plan calls
    std::vector<std::string> loop_names;  // per loop: the ufunc's name, for warnings

    void lower() {
        memo_.assign(sk_.nodes.size(), std::nullopt);
        Typed root = value(sk_.root);
        std::uint32_t last;
        if (root.scalar) {
            // the walk fills the column with a real number; anything else fails there
            if (!sk_.is_real(root.obj)) {
                no_plan("the expression evaluates to a " + type_name(root.obj));
            }
            const double v = or_no_plan("float of the result",
                                        [&] { return py::float_(root.obj).cast<double>(); });
            last = constant(cp::Scalar::of_double(v));
        } else {
            last = root.step;
        }
        if (last + 1 != plan.steps.size()) {
            cp::Step s;  // make the result the last step: s[0:] is the value itself
            s.op = cp::Op::SliceFrom;
            s.dtype = plan.steps[last].dtype;
            s.scalar = plan.steps[last].scalar;
            s.args = {last};
            s.label = "result";
            plan.add(std::move(s));
        }
    }

private:
    Typed value(std::uint32_t k) {
        const RecursionGuard guard(" while compiling a factor");
        if (!memo_[k]) memo_[k] = compute(k);
        return *memo_[k];
    }

    Typed compute(std::uint32_t k) {
        const Node& n = sk_.nodes[k];
        switch (n.kind) {
            case NodeKind::Scalar: return Typed{true, 0, DType::Float64, n.obj};
            case NodeKind::Input: {
                const DType t = inputs_[n.input];
                return series(cse("in:" + std::to_string(n.input),
                                  [&] {
                                      return plan.input(n.input, t,
                                                        std::string(py::str(py::repr(n.obj))));
                                  }),
                              t);
            }
            case NodeKind::Call: break;
        }
        std::vector<Typed> args;
        for (std::uint32_t c : n.children) args.push_back(value(c));
        switch (n.callee.kind) {
            case CalleeKind::Ufunc: return ufunc(n.callee, args);
            case CalleeKind::Where: return where(args);
            case CalleeKind::Ref: return ref(args);
            case CalleeKind::Shift: return shift(args);
            case CalleeKind::SeriesShift:
                // TALibFactor._shift(s, n) slices whatever it is given: a plain number
                // fails in the walk, so it has no plan here
                if (!args.empty() && args[0].scalar) no_plan("_shift of a plain number");
                return shift(args);
            case CalleeKind::Registry: return kernel(n.callee, args);
        }
        no_plan("unknown callee");
    }

    Typed series(std::uint32_t step, DType t) const { return Typed{false, step, t, py::object()}; }

    template <class F>
    std::uint32_t cse(const std::string& key, F&& make) {
        auto it = cse_.find(key);
        if (it != cse_.end()) return it->second;
        const std::uint32_t s = make();
        cse_.emplace(key, s);
        return s;
    }

    static std::string args_key(const std::vector<std::uint32_t>& steps) {
        std::string key;
        for (std::uint32_t s : steps) {
            key += ':';
            key += std::to_string(s);
        }
        return key;
    }

    std::uint32_t constant(const cp::Scalar& c) {
        std::string key = "c:" + std::string(cp::dtype_name(c.dtype)) + ":";
        key.append(reinterpret_cast<const char*>(c.bytes), sizeof c.bytes);
        return cse(key, [&] { return plan.constant(c); });
    }

    // The series of step `s` converted to dtype t (numpy's astype).
    std::uint32_t cast(const Typed& v, DType t) {
        if (v.dtype == t) return v.step;
        const bool ok = t == DType::Float64 || (t == DType::Int64 && v.dtype == DType::Bool);
        if (!ok) {
            no_plan(std::string("a cast from ") + cp::dtype_name(v.dtype) + " to " +
                    cp::dtype_name(t));
        }
        return cse("cast:" + std::string(cp::dtype_name(t)) + ":" + std::to_string(v.step), [&] {
            cp::Step s;
            s.op = cp::Op::Cast;
            s.dtype = t;
            s.args = {v.step};
            s.label = cp::dtype_name(t);
            return plan.add(std::move(s));
        });
    }

    // A plain number as numpy converts it to an operand of dtype t.
    cp::Scalar scalar_as(const py::object& obj, DType t) {
        if (t == DType::Bool) {
            return cp::Scalar::of_bool(truth(obj));
        }
        if (t == DType::Int64) {
            if (PyFloat_Check(obj.ptr())) no_plan("a float operand of an integer operation");
            auto v =
                or_no_plan("integer operand", [&] { return as_index(obj).cast<std::int64_t>(); });
            return cp::Scalar::of_int(v);
        }
        if (py::isinstance(obj, np_.attr("integer")) || PyLong_Check(obj.ptr())) {
            if (PyBool_Check(obj.ptr()) || py::isinstance(obj, np_.attr("bool_"))) {
                return cp::Scalar::of_double(truth(obj) ? 1.0 : 0.0);
            }
            // integers become float64 as a C conversion of their int64 value does
            auto v =
                or_no_plan("integer operand", [&] { return py::int_(obj).cast<std::int64_t>(); });
            return cp::Scalar::of_double(static_cast<double>(v));
        }
        auto v = or_no_plan("float operand", [&] { return py::float_(obj).cast<double>(); });
        return cp::Scalar::of_double(v);
    }

    // How numpy sees a plain number among ufunc operands: Python int and float are weak
    // (they take the other operands' dtype), everything else has its own dtype.
    py::object operand_spec(const Typed& a) {
        if (!a.scalar) return numpy_dtype(a.dtype);
        PyObject* o = a.obj.ptr();
        if (PyFloat_CheckExact(o))
            return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type));
        if (PyLong_CheckExact(o))
            return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
        if (PyBool_Check(o)) return py::dtype("?");
        if (py::isinstance(a.obj, np_.attr("generic"))) {
            py::dtype dt = a.obj.attr("dtype");
            if (dtype_of(dt)) return dt;
        }
        no_plan("a plain operand of type " + type_name(a.obj));
    }

    Typed ufunc(const Callee& c, const std::vector<Typed>& args) {
        const int nin = c.func.attr("nin").cast<int>();
        const int nout = c.func.attr("nout").cast<int>();
        if (nout != 1 || static_cast<int>(args.size()) != nin) {
            no_plan(c.name + " called with " + std::to_string(args.size()) + " arguments");
        }
        bool all_scalar = true;
        for (const Typed& a : args) all_scalar = all_scalar && a.scalar;
        if (all_scalar) {
            // plain numbers only: numpy's own answer, once (a numpy scalar)
            py::tuple objs(args.size());
            for (std::size_t i = 0; i < args.size(); ++i) objs[i] = args[i].obj;
            py::object r = or_no_plan(c.name.c_str(), [&] { return c.func(*objs); });
            return Typed{true, 0, DType::Float64, r};
        }
        py::tuple specs(nin + nout);
        py::tuple scalars(nin);
        for (int i = 0; i < nin; ++i) {
            specs[i] = operand_spec(args[i]);
            scalars[i] = py::bool_(args[i].scalar);
        }
        specs[nin] = py::none();
        // numpy's answer for these operands (their dtypes or plain types, which are
        // scalars) is the same every time: the loop found for them is kept in the
        // engine's dict and reused by the plans that follow
        const bool memo = PyDict_Check(loops_.ptr());
        const py::tuple asked = py::make_tuple(c.func, specs, scalars);
        py::tuple dtypes;
        py::object capsule;
        if (PyObject* hit = memo ? PyDict_GetItemWithError(loops_.ptr(), asked.ptr()) : nullptr) {
            dtypes = py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(hit, 0));
            capsule = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(hit, 1));
        } else if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        const bool found = static_cast<bool>(capsule);
        if (!found) {
            py::tuple resolved = or_no_plan(c.name.c_str(), [&] {
                return py::tuple(c.func.attr("_resolve_dtypes_and_context")(specs));
            });
            dtypes = resolved[0];
            capsule = resolved[1];
        }
        std::vector<DType> types;
        for (py::handle d : dtypes) {
            auto t = dtype_of(py::reinterpret_borrow<py::dtype>(d));
            if (!t) no_plan(c.name + " on dtype " + std::string(py::str(d)));
            if (*t == DType::Int64 && !c.integers) no_plan(c.name + " on integers");
            types.push_back(*t);
        }
        if (!found) {
            py::tuple strides(nin + nout);
            for (int i = 0; i < nin; ++i) {
                strides[i] = py::int_(args[i].scalar ? 0 : cp::item_size(types[i]));
            }
            strides[nin] = py::int_(cp::item_size(types[nin]));
            or_no_plan(c.name.c_str(), [&] {
                return c.func.attr("_get_strided_loop")(capsule, "fixed_strides"_a = strides);
            });
        }
        const char* name = PyCapsule_GetName(capsule.ptr());
        if (name == nullptr || std::strcmp(name, kCallInfoName) != 0) {
            PyErr_Clear();
            no_plan("numpy's loop information has an unknown layout");
        }
        auto* info = static_cast<UfuncCallInfo*>(PyCapsule_GetPointer(capsule.ptr(), name));
        if (info == nullptr || info->loop == nullptr || info->requires_pyapi) {
            PyErr_Clear();
            no_plan(c.name + ": the loop needs the interpreter");
        }
        if (memo && !found) {
            if (PyDict_Size(loops_.ptr()) >= kLoopsKept) PyDict_Clear(loops_.ptr());
            py::tuple answer = py::make_tuple(dtypes, capsule);
            if (PyDict_SetItem(loops_.ptr(), asked.ptr(), answer.ptr()) != 0) {
                throw py::error_already_set();
            }
        }
        std::vector<std::uint32_t> operands;
        std::string sig;
        for (int i = 0; i < nin; ++i) {
            operands.push_back(args[i].scalar ? constant(scalar_as(args[i].obj, types[i]))
                                              : cast(args[i], types[i]));
            sig += cp::dtype_name(types[i]);
        }
        const std::string key = "loop:" + c.name + ":" + sig + args_key(operands);
        return series(
            cse(key,
                [&] {
                    const auto index = static_cast<std::uint32_t>(plan.loops.size());
                    plan.loops.push_back(cp::Loop{info->loop, info->context, info->auxdata,
                                                  info->no_floatingpoint_errors == 0});
                    keep.push_back(capsule);
                    loop_names.push_back(c.name);
                    cp::Step s;
                    s.op = cp::Op::Loop;
                    s.dtype = types[nin];
                    s.args = operands;
                    s.index = index;
                    s.label = c.name;
                    return plan.add(std::move(s));
                }),
            types[nin]);
    }

    // numpy.where(cond, x, y): the result dtype is numpy's result_type of x and y.
    Typed where(const std::vector<Typed>& args) {
        if (args.size() != 3) no_plan("where with " + std::to_string(args.size()) + " arguments");
        if (args[0].scalar && args[1].scalar && args[2].scalar) {
            no_plan("where of plain numbers only");
        }
        // np.where promotes its value operands like result_type of the values themselves.
        auto as_seen = [&](const Typed& a) -> py::object {
            return a.scalar ? a.obj : py::object(numpy_dtype(a.dtype));
        };
        py::object rt = or_no_plan(
            "where", [&] { return np_.attr("result_type")(as_seen(args[1]), as_seen(args[2])); });
        auto t = dtype_of(py::reinterpret_borrow<py::dtype>(rt));
        if (!t) no_plan("where giving " + std::string(py::str(rt)));
        std::vector<std::uint32_t> operands;
        operands.push_back(args[0].scalar ? constant(scalar_as(args[0].obj, DType::Bool))
                                          : args[0].step);
        for (int i = 1; i < 3; ++i) {
            operands.push_back(args[i].scalar ? constant(scalar_as(args[i].obj, *t))
                                              : cast(args[i], *t));
        }
        return series(cse("where:" + std::string(cp::dtype_name(*t)) + args_key(operands),
                          [&] {
                              cp::Step s;
                              s.op = cp::Op::Where;
                              s.dtype = *t;
                              s.args = operands;
                              s.label = "where";
                              return plan.add(std::move(s));
                          }),
                      *t);
    }

    static std::int64_t index_of(py::handle n, const char* what) {
        return or_no_plan(what, [&] { return as_index(n).cast<std::int64_t>(); });
    }

    Typed slice(cp::Op op, const Typed& s, std::int64_t bound, const char* label) {
        return series(
            cse(std::string(label) + ":" + std::to_string(bound) + ":" + std::to_string(s.step),
                [&] {
                    cp::Step st;
                    st.op = op;
                    st.dtype = s.dtype;
                    st.args = {s.step};
                    st.bound = bound;
                    st.label = label;
                    return plan.add(std::move(st));
                }),
            s.dtype);
    }

    // RefFactor._ref(s, n): s[:-n].
    Typed ref(const std::vector<Typed>& args) {
        if (args.size() != 2 || args[0].scalar || !args[1].scalar) no_plan("_ref arguments");
        const std::int64_t n = index_of(args[1].obj, "_ref count");
        if (n == std::numeric_limits<std::int64_t>::min()) no_plan("_ref count");
        return slice(cp::Op::SliceTo, args[0], -n, "ref");
    }

    // ShiftedFactor._shift(series, n): series[n:]; a real number passes unchanged.
    Typed shift(const std::vector<Typed>& args) {
        if (args.size() != 2 || !args[1].scalar) no_plan("_shift arguments");
        const std::int64_t n = index_of(args[1].obj, "_shift count");
        if (args[0].scalar) {
            if (!sk_.is_real(args[0].obj)) no_plan("_shift of a " + type_name(args[0].obj));
            return args[0];
        }
        return slice(cp::Op::SliceFrom, args[0], n, "shift");
    }

    static cp::ArgSig signature(const Typed& a) {
        if (a.scalar) return tavrik::bind::scalar_signature(a.obj);
        cp::ArgSig s;
        s.dtype = a.dtype;
        return s;
    }

    Typed kernel(const Callee& c, const std::vector<Typed>& args) {
        if (args.size() != c.kernel->params.size()) {
            no_plan(c.name + " called with " + std::to_string(args.size()) + " arguments");
        }
        std::vector<cp::ArgSig> sigs;
        for (const Typed& a : args) sigs.push_back(signature(a));
        cp::Resolution r;
        if (!cp::resolve(*c.kernel, sigs, r)) {
            no_plan(c.name + ": arguments outside its native road");
        }
        std::vector<std::uint32_t> operands;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (!args[i].scalar) {
                operands.push_back(cast(args[i], r.cast[i]));
            } else if (r.cast[i] == DType::Int64) {
                operands.push_back(constant(cp::Scalar::of_int(sigs[i].integer)));
            } else {
                operands.push_back(constant(cp::Scalar::of_double(sigs[i].real)));
            }
        }
        return series(cse("kernel:" + c.name + args_key(operands),
                          [&] {
                              cp::Step s;
                              s.op = cp::Op::Kernel;
                              s.dtype = r.out;
                              s.args = operands;
                              s.kernel = c.kernel;
                              s.label = c.name;
                              return plan.add(std::move(s));
                          }),
                      r.out);
    }

    const Skeleton& sk_;
    std::vector<DType> inputs_;
    py::object np_;
    py::object loops_;
    std::vector<std::optional<Typed>> memo_;
    std::unordered_map<std::string, std::uint32_t> cse_;
};

// ---------------------------------------------------------------------------------------
// The context's tables as buffers
// ---------------------------------------------------------------------------------------

struct Buffers {
    std::vector<py::object> keep;  // arrays the blocks point into
    cp::Block volume;
    std::vector<cp::Block> blocks;
    std::vector<DType> dtypes;
    py::object source;   // the requested ids as the caller gave them
    py::list id_list;    // ... as a list
    py::object index;    // ... as a pandas Index, made when first needed
    py::object make_index;  // pandas' Index class
    std::vector<std::pair<py::object, py::array_t<std::int64_t>>> indexers;  // per columns seen

    const py::object& ids() {
        if (!index) index = or_no_plan("ids", [&] { return make_index(id_list); });
        return index;
    }
};

// Positions of the texts of `ids` among the texts of `columns` (-1 when absent), when both
// are lists of plain str objects, the columns without repeats; nothing otherwise.  A dict
// of plain texts finds them as the Index would, for less than making one.
std::optional<py::array_t<std::int64_t>> text_positions(py::handle columns, py::handle ids) {
    if (!PyList_Check(columns.ptr()) || !PyList_Check(ids.ptr())) return std::nullopt;
    const Py_ssize_t ncols = PyList_GET_SIZE(columns.ptr());
    const Py_ssize_t nids = PyList_GET_SIZE(ids.ptr());
    for (Py_ssize_t j = 0; j < nids; ++j) {
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(ids.ptr(), j))) return std::nullopt;
    }
    py::array_t<std::int64_t> positions(nids);
    std::int64_t* p = positions.mutable_data();
    bool same = ncols == nids;  // the same texts in the same order: no lookups
    for (Py_ssize_t i = 0; i < ncols; ++i) {
        PyObject* x = PyList_GET_ITEM(columns.ptr(), i);
        if (!PyUnicode_CheckExact(x)) return std::nullopt;
        if (same) {
            PyObject* y = PyList_GET_ITEM(ids.ptr(), i);
            same = x == y || PyUnicode_Compare(x, y) == 0;
        }
    }
    py::dict where;
    for (Py_ssize_t i = 0; i < ncols; ++i) {
        if (PyDict_SetItem(where.ptr(), PyList_GET_ITEM(columns.ptr(), i), py::int_(i).ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    if (static_cast<Py_ssize_t>(py::len(where)) != ncols) return std::nullopt;  // repeats
    if (same) {
        for (Py_ssize_t j = 0; j < nids; ++j) p[j] = j;
        return positions;
    }
    for (Py_ssize_t j = 0; j < nids; ++j) {
        PyObject* found = PyDict_GetItemWithError(where.ptr(), PyList_GET_ITEM(ids.ptr(), j));
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
        p[j] = found == nullptr ? -1 : PyLong_AsLongLong(found);
    }
    return positions;
}

// Positions found for a columns Index object under a list of requested ids, kept across
// evaluations in the engine's `_positions_memo` (the latest kPositionsKept as (columns, ids,
// positions) tuples): the execution context hands the same Index object to the contexts of
// calls in a row over the same instruments, and the engine gives its tables shallow copies
// of one Index, which share its immutable values array (found by that array's identity).
// The memo holds its objects, so an identity is not reused while it is there, and its ids
// are a copy that nobody changes.
constexpr std::size_t kPositionsKept = 4;

std::optional<py::array_t<std::int64_t>> remembered_positions(const Globals& g, py::handle columns,
                                                              py::handle ids) {
    py::object values;  // the values array of `columns`, read when first needed
    for (py::handle entry : tavrik::recent_entries(g, "_positions_memo")) {
        if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 3) continue;
        py::handle seen_columns = PyTuple_GET_ITEM(entry.ptr(), 0);
        if (!seen_columns.is(columns)) {
            if (!py::type::handle_of(seen_columns).is(py::type::handle_of(columns))) continue;
            if (!values) values = columns.attr("_values");
            if (!py::getattr(seen_columns, "_values", py::none()).is(values)) continue;
        }
        PyObject* seen = PyTuple_GET_ITEM(entry.ptr(), 1);
        const int same = PyObject_RichCompareBool(seen, ids.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same == 1) {
            PyObject* positions = PyTuple_GET_ITEM(entry.ptr(), 2);
            return py::reinterpret_borrow<py::array_t<std::int64_t>>(positions);
        }
    }
    return std::nullopt;
}

void remember_positions(const Globals& g, py::handle columns, py::handle ids,
                        py::array_t<std::int64_t> positions) {
    py::array_t<std::int64_t> own(positions.size());
    std::copy(positions.data(), positions.data() + positions.size(), own.mutable_data());
    own.attr("setflags")("write"_a = false);
    py::list recent = tavrik::recent_entries(g, "_positions_memo");
    tavrik::remember_first(recent, py::make_tuple(columns, to_list(ids), own), kPositionsKept);
}

// For each requested id, its position among `columns` (-1 when absent).  The tables of one
// run mostly share their columns, and usually in the requested order; those of one
// evaluation too (the session keeps the positions found under the same requested ids), and
// of calls in a row (the engine's memo, for a plain Index and a list of ids).
py::array_t<std::int64_t> column_positions(const Globals& g, py::handle columns, Buffers& buf,
                                           const char* what, Session* session) {
    for (auto& [seen, positions] : buf.indexers) {
        if (seen.is(columns) || py::bool_(seen.attr("equals")(columns))) {
            return positions;
        }
    }
    if (session != nullptr) {
        for (const Session::Columns& c : session->columns) {
            if (c.ids.is(buf.source) &&
                (c.columns.is(columns) || py::bool_(c.columns.attr("equals")(columns)))) {
                auto positions = py::reinterpret_borrow<py::array_t<std::int64_t>>(c.positions);
                buf.indexers.emplace_back(py::reinterpret_borrow<py::object>(columns), positions);
                return positions;
            }
        }
    }
    const bool memo = py::type::handle_of(columns).is(g["pd"].attr("Index")) &&
                      PyList_Check(buf.source.ptr());
    bool found = false;
    py::array_t<std::int64_t> positions = or_no_plan(what, [&]() -> py::array_t<std::int64_t> {
        if (memo) {
            if (std::optional<py::array_t<std::int64_t>> p =
                    remembered_positions(g, columns, buf.source)) {
                found = true;
                return *p;
            }
        }
        if (std::optional<py::array_t<std::int64_t>> p =
                text_positions(columns.attr("tolist")(), buf.id_list)) {
            return *p;
        }
        if (!py::bool_(columns.attr("is_unique"))) {
            no_plan(std::string(what) + " has repeated columns");
        }
        if (py::bool_(columns.attr("equals")(buf.ids()))) {  // the same ids in the same order
            py::array_t<std::int64_t> same(py::len(buf.id_list));
            auto* p = same.mutable_data();
            for (py::ssize_t j = 0; j < same.size(); ++j) p[j] = j;
            return same;
        }
        return py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>(
            columns.attr("get_indexer")(buf.ids()));
    });
    if (memo && !found) remember_positions(g, columns, buf.source, positions);
    buf.indexers.emplace_back(py::reinterpret_borrow<py::object>(columns), positions);
    if (session != nullptr) {
        session->columns.push_back(
            {py::reinterpret_borrow<py::object>(columns), buf.source, positions});
    }
    return positions;
}

// Whether a table's columns hold values of more than one dtype.  A plain DataFrame answers
// from its blocks, for far less than listing every column's dtype.
bool several_dtypes(const Globals& g, py::handle frame, const char* what) {
    return or_no_plan(what, [&] {
        if (py::type::handle_of(frame).is(g["pd"].attr("DataFrame"))) {
            py::object same = py::getattr(frame, "_is_homogeneous_type", py::none());
            if (PyBool_Check(same.ptr())) return same.ptr() == Py_False;
        }
        return py::len(frame.attr("dtypes").attr("unique")()) > 1;
    });
}

// A date-by-instrument table as a block: its values, one column per requested id.
cp::Block frame_block(const Globals& g, py::handle frame, std::size_t ndays, Buffers& buf,
                      const char* what, Session* session = nullptr) {
    if (!py::isinstance(frame, g["pd"].attr("DataFrame"))) {
        no_plan(std::string(what) + " is a " + type_name(frame));
    }
    if (several_dtypes(g, frame, what)) {
        no_plan(std::string(what) + " has columns of several dtypes");
    }
    py::array values = or_no_plan(what, [&] { return py::array(frame.attr("to_numpy")()); });
    if (!(values.flags() & tavrik::bind::aligned)) {
        values = py::array(values.attr("copy")());  // the plan reads items in place
    }
    if (values.ndim() != 2 || static_cast<std::size_t>(values.shape(0)) != ndays) {
        no_plan(std::string(what) + " does not have one row per date of the run");
    }
    auto t = dtype_of(values.dtype());
    if (!t) no_plan(std::string(what) + " holds " + std::string(py::str(values.dtype())));
    py::array_t<std::int64_t> columns =
        column_positions(g, frame.attr("columns"), buf, what, session);
    buf.keep.push_back(values);
    buf.keep.push_back(columns);
    cp::Block b;
    b.dtype = *t;
    b.base = static_cast<const std::byte*>(values.data());
    b.rows = ndays;
    b.row_stride = values.strides(0);
    b.col_stride = values.strides(1);
    b.columns = {columns.data(), static_cast<std::size_t>(columns.size())};
    return b;
}

// ---------------------------------------------------------------------------------------

std::string fpe_message(unsigned flag, const std::string& name) {
    switch (flag) {
        case cp::kDivideByZero: return "divide by zero encountered in " + name;
        case cp::kOverflow: return "overflow encountered in " + name;
        case cp::kUnderflow: return "underflow encountered in " + name;
        default: return "invalid value encountered in " + name;
    }
}

void warn(const std::string& message) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) {
        throw py::error_already_set();
    }
}

// The floating-point conditions to warn about, from numpy's error state: 'ignore' and
// 'warn' are honoured, any other mode (raise, call, print, log) keeps the walk.
unsigned warning_mask() {
    py::dict err = py::module_::import("numpy").attr("geterr")();
    unsigned warn_mask = 0;
    constexpr std::pair<const char*, unsigned> kModes[] = {{"divide", cp::kDivideByZero},
                                                           {"over", cp::kOverflow},
                                                           {"under", cp::kUnderflow},
                                                           {"invalid", cp::kInvalid}};
    for (auto [key, flag] : kModes) {
        const std::string mode = py::str(err[key]);
        if (mode == "warn") {
            warn_mask |= flag;
        } else if (mode != "ignore") {
            no_plan(std::string("numpy's error state ") + key + "='" + mode + "'");
        }
    }
    return warn_mask;
}

// A fixed node's values: one array over the run's dates, the same for every instrument.
cp::Block fixed_block(py::handle value, std::size_t days, Buffers& buf) {
    if (!is_exact_ndarray(value)) no_plan("a fixed node's values are a " + type_name(value));
    py::array arr = py::reinterpret_borrow<py::array>(value);
    if (!(arr.flags() & tavrik::bind::aligned)) {
        arr = py::array(arr.attr("copy")());  // the plan reads items in place
    }
    auto t = dtype_of(arr.dtype());
    if (arr.ndim() != 1 || static_cast<std::size_t>(arr.shape(0)) != days || !t) {
        no_plan("a fixed node's values do not fit the run's dates");
    }
    buf.keep.push_back(arr);
    cp::Block b;
    b.dtype = *t;
    b.base = static_cast<const std::byte*>(arr.data());
    b.rows = days;
    b.row_stride = arr.strides(0);
    b.col_stride = 0;
    return b;
}

// Whether the context holds for `node` a plain table on the run's own dates (the index
// object itself) with at least one column, as the engine stores a cross-sectional node it
// computed: the accessor's checks (a value, not empty, on the run's last date) pass for it
// and it has no load to wait for, so asking it would only cut a column to throw away.
bool complete_table(py::handle context, py::handle node, py::handle frame_cls, py::handle index,
                    std::size_t days) {
    if (!PyDict_Check(context.ptr())) return false;
    PyObject* value = PyDict_GetItemWithError(context.ptr(), node.ptr());
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::handle table(value);
    if (days == 0 || !py::type::handle_of(table).is(frame_cls)) return false;
    if (!py::object(table.attr("index")).is(index)) return false;
    return py::len(table.attr("columns")) > 0;
}

// Each self-standing node once, through the context's own accessor (pending loads,
// missing data) for the first instrument the walk would evaluate; then its stored value
// as a block of the run.
template <class Qualifies>
void bind_inputs(const Globals& g, const Skeleton& sk, py::handle runframe, py::handle first_id,
                 std::size_t n, std::size_t days, Qualifies&& qualifies, Buffers& buf,
                 Session* session) {
    py::object context = runframe.attr("_context");
    py::object fixed_cls = g["FixedFactor"];
    py::object leaf_cls = g["LeafFactor"];
    py::object frame_cls = g["pd"].attr("DataFrame");
    py::object index = runframe.attr("index");
    for (std::size_t i = 0; i < py::len(sk.inputs); ++i) {
        py::object node = sk.inputs[i];
        const bool leaf = session != nullptr && py::isinstance(node, leaf_cls);
        if (leaf) {
            if (std::none_of(session->resolved.begin(), session->resolved.end(),
                             [&](const py::object& seen) { return seen.is(node); })) {
                runframe.attr("get_factor_value")(node, first_id);
                session->resolved.push_back(node);
            }
        } else if (!complete_table(context, node, frame_cls, index, days)) {
            runframe.attr("get_factor_value")(node, first_id);
        }
        py::object value = get_item(context, node);
        const Py_ssize_t node_shift = tavrik::index_saturated(node.attr("shift"));
        if (node_shift < 0) no_plan("a node of negative shift");
        const auto drop = static_cast<std::size_t>(node_shift);
        cp::Block b;
        if (py::isinstance(node, fixed_cls)) {
            b = fixed_block(value, days, buf);
        } else {
            b = frame_block(g, value, days, buf, "a node's table", session);
            if (b.dtype != DType::Float64) {
                for (std::size_t j = 0; j < n; ++j) {
                    if (b.columns[j] < 0 && qualifies(j)) {
                        no_plan("a non-float table lacks a requested instrument");
                    }
                }
            }
        }
        b.drop = drop;
        buf.blocks.push_back(b);
        buf.dtypes.push_back(b.dtype);
    }
}

// The warnings the walk would have given: floating-point conditions of numpy's loops
// (those the error state asks to warn about) and the kernels' notes.
void report_warnings(const Lowering& low, const cp::Report& report, unsigned warn_mask) {
    for (std::size_t k = 0; k < low.plan.steps.size(); ++k) {
        const cp::Step& s = low.plan.steps[k];
        if (s.op == cp::Op::Loop) {
            for (unsigned flag : {cp::kDivideByZero, cp::kOverflow, cp::kUnderflow, cp::kInvalid}) {
                if ((report.fpe[k] & flag) && (warn_mask & flag)) {
                    warn(fpe_message(flag, low.loop_names[s.index]));
                }
            }
        }
        if (report.notes[k] & cp::kMeanOfEmptySlice) {
            warn(cp::note_text(cp::kMeanOfEmptySlice));
        }
        if ((report.notes[k] & cp::kInvalidDivide) && (warn_mask & cp::kInvalid)) {
            warn(cp::note_text(cp::kInvalidDivide));
        }
    }
}

using Clock = std::chrono::steady_clock;

// Appends the run's timings to the engine's `_compiled_profile` list, when it has one.
void record_profile(const Globals& g, Clock::time_point started, Clock::time_point prepared,
                    Clock::time_point ran, const cp::Report& report, std::size_t steps) {
    py::object profile = g.value_or("_compiled_profile", py::none());
    if (!PyList_Check(profile.ptr())) return;
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    py::dict entry;
    entry["prepare"] = seconds(prepared - started);
    entry["run"] = seconds(ran - prepared);
    entry["step_cpu"] = report.step_seconds;
    entry["data_cpu"] = report.data_seconds;
    entry["threads"] = report.threads;
    entry["instruments"] = report.evaluated;
    entry["steps"] = steps;
    profile.attr("append")(entry);
}

// The trading-day bits the context holds for its volume table (kept with its price tables,
// runframe.cpp), when the table in the context still holds the very array they were read
// from: a uint64 array of a row of ceil(days / 64) words per column of the table; else None.
// The context's tables are copies that pandas copies again before a write, so while a
// table holds that array its values are the ones the bits were read from.
py::object kept_trading_days(py::handle runframe, py::handle volume_frame,
                             const cp::Block& volume, std::size_t days) {
    py::object arrays = py::getattr(runframe, "_arrays", py::none());
    if (!PyDict_Check(arrays.ptr())) return py::none();
    py::object leaf = runframe.attr("_volume_factor");
    PyObject* entry = PyDict_GetItemWithError(arrays.ptr(), leaf.ptr());  // borrowed
    if (entry == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 4 ||
        PyTuple_GET_ITEM(entry, 0) != volume_frame.ptr()) {
        return py::none();
    }
    py::handle array = PyTuple_GET_ITEM(entry, 1);
    py::handle bits = PyTuple_GET_ITEM(entry, 3);
    if (!py::isinstance<py::array_t<double>>(array) ||
        !py::isinstance<py::array_t<std::uint64_t>>(bits)) {
        return py::none();
    }
    auto a = py::reinterpret_borrow<py::array>(array);
    auto b = py::reinterpret_borrow<py::array>(bits);
    const auto isz = static_cast<std::ptrdiff_t>(sizeof(double));
    const bool same = a.ndim() == 2 && static_cast<std::size_t>(a.shape(0)) == days &&
                      a.strides(0) == isz && a.strides(1) == isz * a.shape(0) &&
                      volume.dtype == DType::Float64 &&
                      volume.base == static_cast<const std::byte*>(a.data()) &&
                      volume.row_stride == isz && volume.col_stride == a.strides(1) &&
                      b.ndim() == 2 && b.shape(0) == a.shape(1) &&
                      static_cast<std::size_t>(b.shape(1)) == (days + 63) / 64 &&
                      (b.flags() & py::array::c_style) != 0;
    return same ? py::reinterpret_borrow<py::object>(bits) : py::object(py::none());
}

py::object run_compiled(const Globals& g, py::handle expr, Py_ssize_t shift, py::handle ids,
                        Py_ssize_t ndays, py::handle runframe, Session* session, bool row_major) {
    const auto started = Clock::now();
    // a negative shift (a node built with a window below 1 or a negative count) is the
    // walk's to evaluate or refuse
    if (shift < 0) {
        no_plan("a negative shift");
    }
    // the context must be the package's own: its store is read directly
    if (!py::type::handle_of(runframe).is(g["ThreadingRunframe"])) {
        no_plan("the execution context is not a ThreadingRunframe");
    }
    const unsigned warn_mask = warning_mask();

    const Kernels kernels;
    Skeleton sk(g, kernels);
    sk.read(expr);

    py::list id_list = to_list(ids);
    const auto n = static_cast<std::size_t>(id_list.size());
    const auto days = static_cast<std::size_t>(ndays);

    Buffers buf;
    buf.source = py::reinterpret_borrow<py::object>(ids);
    buf.id_list = id_list;
    buf.make_index = g["pd"].attr("Index");
    py::object volume_frame = get_item(runframe.attr("_context"), runframe.attr("_volume_factor"));
    buf.volume = frame_block(g, volume_frame, days, buf, "the volume table", session);

    cp::Run run;
    run.volume = buf.volume;
    if (py::object bits = kept_trading_days(runframe, volume_frame, buf.volume, days);
        !bits.is_none()) {
        buf.keep.push_back(bits);
        run.valid_bits = static_cast<const std::uint64_t*>(py::array(bits).data());
        run.valid_words = (days + 63) / 64;
    }
    auto qualifies = [&](std::size_t j) {
        return cp::valid_days(run, j) > static_cast<std::size_t>(shift);
    };
    std::size_t first = 0;
    while (first < n && !qualifies(first)) ++first;
    // every item is written: NaN below, or by the run (a run that bails is thrown away)
    const auto cols = static_cast<Py_ssize_t>(n);
    py::array result = row_major ? py::array(tavrik::bind::recycled_c<double>(ndays, cols))
                                 : py::array(tavrik::bind::recycled_f64_f(ndays, cols));
    double* data = static_cast<double*>(result.mutable_data());
    if (first == n) {  // no instrument has more valid days than the shift
        std::fill(data, data + days * n, std::numeric_limits<double>::quiet_NaN());
        return result;
    }
    bind_inputs(g, sk, runframe, id_list[first], n, days, qualifies, buf, session);

    py::object loops = g.value_or("_ufunc_loops", py::none());
    if (!PyDict_Check(loops.ptr())) {
        loops = py::dict();
        g.dict()["_ufunc_loops"] = loops;
    }
    Lowering low(sk, buf.dtypes, loops);
    low.lower();

    run.ndays = days;
    run.instruments = n;
    run.shift = static_cast<std::size_t>(shift);
    run.inputs = buf.blocks;
    run.result = data;
    run.row_major = row_major;
    run.timed = PyList_Check(g.value_or("_compiled_profile", py::none()).ptr());
    py::object threads = g.value_or("_compiled_threads", py::none());
    run.threads = threads.is_none() ? 0u : threads.cast<unsigned>();
    cp::Report report;
    const auto prepared = Clock::now();
    {
        py::gil_scoped_release nogil;  // buffers and numpy's inner loops only
        report = cp::execute(low.plan, run);
    }
    const auto ran = Clock::now();
    if (report.bailed) {
        no_plan(report.reason);
    }
    report_warnings(low, report, warn_mask);
    record_profile(g, started, prepared, ran, report, low.plan.steps.size());
    return result;
}

}  // namespace

py::object evaluate_columns(const Engine& engine, py::handle expr, Py_ssize_t shift, py::handle ids,
                            Py_ssize_t ndays, py::handle runframe, bool row_major) {
    const Globals& g = engine.g;
    py::object mode = g.value_or("_compiled", py::bool_(true));
    const bool require = py::isinstance<py::str>(mode) && mode.cast<std::string>() == "require";
    if (!require && !py::bool_(mode)) {
        return py::none();
    }
    try {
        return run_compiled(g, expr, shift, ids, ndays, runframe, engine.session, row_major);
    } catch (const NoPlan& e) {
        if (require) {
            PyErr_SetString(PyExc_RuntimeError, ("no compiled plan: " + e.reason).c_str());
            throw py::error_already_set();
        }
        return py::none();
    }
}

py::object describe(const Engine& engine, py::handle expr) {
    try {
        const Kernels kernels;
        Skeleton sk(engine.g, kernels);
        sk.read(expr);
        Lowering low(sk, std::vector<DType>(py::len(sk.inputs), DType::Float64));
        low.lower();
        return py::str(low.plan.describe());
    } catch (const NoPlan&) {
        return py::none();
    }
}

}  // namespace tavrik::compiled
