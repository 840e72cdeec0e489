// The compiler's lowering phase (compiler_phases.h): the skeleton as a plan, with the
// inputs' dtypes known.  numpy decides every element-wise operation's dtypes and supplies
// the very inner loop it would run; the package's kernels go through their entries of the
// kernel table (registry.h), whose rules their bindings apply too.  Equal steps are made
// once (the same kernel of the same operands).
#include "compiled/compiler_phases.h"

#include "common/kernel_binding.h"
#include "common/pyobj.h"
#include "common/recursion.h"

#include <cstring>
#include <limits>
#include <unordered_map>

namespace tavrik::compiled {

namespace {

using namespace pybind11::literals;

// The capsule numpy's ufunc._get_strided_loop fills (layout of "numpy_1.24_ufunc_call_info").
struct UfuncCallInfo {
    StridedLoop loop;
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

    Plan plan;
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
            last = constant(Scalar::of_double(v));
        } else {
            last = root.step;
        }
        if (last + 1 != plan.steps.size()) {
            Step s;  // make the result the last step: s[0:] is the value itself
            s.op = Op::SliceFrom;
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

    std::uint32_t constant(const Scalar& c) {
        std::string key = "c:" + std::string(dtype_name(c.dtype)) + ":";
        key.append(reinterpret_cast<const char*>(c.bytes), sizeof c.bytes);
        return cse(key, [&] { return plan.constant(c); });
    }

    // The series of step `s` converted to dtype t (numpy's astype).
    std::uint32_t cast(const Typed& v, DType t) {
        if (v.dtype == t) return v.step;
        const bool ok = t == DType::Float64 || (t == DType::Int64 && v.dtype == DType::Bool);
        if (!ok) {
            no_plan(std::string("a cast from ") + dtype_name(v.dtype) + " to " + dtype_name(t));
        }
        return cse("cast:" + std::string(dtype_name(t)) + ":" + std::to_string(v.step), [&] {
            Step s;
            s.op = Op::Cast;
            s.dtype = t;
            s.args = {v.step};
            s.label = dtype_name(t);
            return plan.add(std::move(s));
        });
    }

    // A plain number as numpy converts it to an operand of dtype t.
    Scalar scalar_as(const py::object& obj, DType t) {
        if (t == DType::Bool) {
            return Scalar::of_bool(truth(obj));
        }
        if (t == DType::Int64) {
            if (PyFloat_Check(obj.ptr())) no_plan("a float operand of an integer operation");
            auto v =
                or_no_plan("integer operand", [&] { return as_index(obj).cast<std::int64_t>(); });
            return Scalar::of_int(v);
        }
        if (py::isinstance(obj, np_.attr("integer")) || PyLong_Check(obj.ptr())) {
            if (PyBool_Check(obj.ptr()) || py::isinstance(obj, np_.attr("bool_"))) {
                return Scalar::of_double(truth(obj) ? 1.0 : 0.0);
            }
            // integers become float64 as a C conversion of their int64 value does
            auto v =
                or_no_plan("integer operand", [&] { return py::int_(obj).cast<std::int64_t>(); });
            return Scalar::of_double(static_cast<double>(v));
        }
        auto v = or_no_plan("float operand", [&] { return py::float_(obj).cast<double>(); });
        return Scalar::of_double(v);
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

    // numpy's loop for these operands (their dtypes or plain types, which are scalars) and
    // the dtypes it runs in.  numpy's answer is the same every time: the loop found is
    // kept in the engine's dict and reused by the plans that follow.
    struct NumpyLoop {
        std::vector<DType> types;  // the operands', then the result's
        py::object capsule;
        const UfuncCallInfo* info = nullptr;
    };

    NumpyLoop numpy_loop(const Callee& c, const std::vector<Typed>& args, int nin, int nout) {
        py::tuple specs(nin + nout);
        py::tuple scalars(nin);
        for (int i = 0; i < nin; ++i) {
            specs[i] = operand_spec(args[i]);
            scalars[i] = py::bool_(args[i].scalar);
        }
        specs[nin] = py::none();
        const bool memo = PyDict_Check(loops_.ptr());
        const py::tuple asked = py::make_tuple(c.func, specs, scalars);
        py::tuple dtypes;
        NumpyLoop loop;
        if (PyObject* hit = memo ? PyDict_GetItemWithError(loops_.ptr(), asked.ptr()) : nullptr) {
            dtypes = py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(hit, 0));
            loop.capsule = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(hit, 1));
        } else if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        const bool found = static_cast<bool>(loop.capsule);
        if (!found) {
            py::tuple resolved = or_no_plan(c.name.c_str(), [&] {
                return py::tuple(c.func.attr("_resolve_dtypes_and_context")(specs));
            });
            dtypes = resolved[0];
            loop.capsule = resolved[1];
        }
        for (py::handle d : dtypes) {
            auto t = dtype_of(py::reinterpret_borrow<py::dtype>(d));
            if (!t) no_plan(c.name + " on dtype " + std::string(py::str(d)));
            if (*t == DType::Int64 && !c.integers) no_plan(c.name + " on integers");
            loop.types.push_back(*t);
        }
        if (!found) {
            py::tuple strides(nin + nout);
            for (int i = 0; i < nin; ++i) {
                strides[i] = py::int_(args[i].scalar ? 0 : item_size(loop.types[i]));
            }
            strides[nin] = py::int_(item_size(loop.types[nin]));
            or_no_plan(c.name.c_str(), [&] {
                return c.func.attr("_get_strided_loop")(loop.capsule, "fixed_strides"_a = strides);
            });
        }
        const char* name = PyCapsule_GetName(loop.capsule.ptr());
        if (name == nullptr || std::strcmp(name, kCallInfoName) != 0) {
            PyErr_Clear();
            no_plan("numpy's loop information has an unknown layout");
        }
        loop.info = static_cast<UfuncCallInfo*>(PyCapsule_GetPointer(loop.capsule.ptr(), name));
        if (loop.info == nullptr || loop.info->loop == nullptr || loop.info->requires_pyapi) {
            PyErr_Clear();
            no_plan(c.name + ": the loop needs the interpreter");
        }
        if (memo && !found) {
            if (PyDict_Size(loops_.ptr()) >= kLoopsKept) PyDict_Clear(loops_.ptr());
            py::tuple answer = py::make_tuple(dtypes, loop.capsule);
            if (PyDict_SetItem(loops_.ptr(), asked.ptr(), answer.ptr()) != 0) {
                throw py::error_already_set();
            }
        }
        return loop;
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
        const NumpyLoop loop = numpy_loop(c, args, nin, nout);
        std::vector<std::uint32_t> operands;
        std::string sig;
        for (int i = 0; i < nin; ++i) {
            operands.push_back(args[i].scalar ? constant(scalar_as(args[i].obj, loop.types[i]))
                                              : cast(args[i], loop.types[i]));
            sig += dtype_name(loop.types[i]);
        }
        const DType out = loop.types[nin];
        const std::string key = "loop:" + c.name + ":" + sig + args_key(operands);
        return series(cse(key,
                          [&] {
                              const auto index = static_cast<std::uint32_t>(plan.loops.size());
                              plan.loops.push_back(Loop{loop.info->loop, loop.info->context,
                                                        loop.info->auxdata,
                                                        loop.info->no_floatingpoint_errors == 0});
                              keep.push_back(loop.capsule);
                              loop_names.push_back(c.name);
                              Step s;
                              s.op = Op::Loop;
                              s.dtype = out;
                              s.args = operands;
                              s.index = index;
                              s.label = c.name;
                              return plan.add(std::move(s));
                          }),
                      out);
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
        return series(cse("where:" + std::string(dtype_name(*t)) + args_key(operands),
                          [&] {
                              Step s;
                              s.op = Op::Where;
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

    Typed slice(Op op, const Typed& s, std::int64_t bound, const char* label) {
        return series(
            cse(std::string(label) + ":" + std::to_string(bound) + ":" + std::to_string(s.step),
                [&] {
                    Step st;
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
        return slice(Op::SliceTo, args[0], -n, "ref");
    }

    // ShiftedFactor._shift(series, n): series[n:]; a real number passes unchanged.
    Typed shift(const std::vector<Typed>& args) {
        if (args.size() != 2 || !args[1].scalar) no_plan("_shift arguments");
        const std::int64_t n = index_of(args[1].obj, "_shift count");
        if (args[0].scalar) {
            if (!sk_.is_real(args[0].obj)) no_plan("_shift of a " + type_name(args[0].obj));
            return args[0];
        }
        return slice(Op::SliceFrom, args[0], n, "shift");
    }

    static ArgSig signature(const Typed& a) {
        if (a.scalar) return tavrik::bind::scalar_signature(a.obj);
        ArgSig s;
        s.dtype = a.dtype;
        return s;
    }

    Typed kernel(const Callee& c, const std::vector<Typed>& args) {
        if (args.size() != c.kernel->params.size()) {
            no_plan(c.name + " called with " + std::to_string(args.size()) + " arguments");
        }
        std::vector<ArgSig> sigs;
        for (const Typed& a : args) sigs.push_back(signature(a));
        Resolution r;
        if (!resolve(*c.kernel, sigs, r)) {
            no_plan(c.name + ": arguments outside its native road");
        }
        std::vector<std::uint32_t> operands;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (!args[i].scalar) {
                operands.push_back(cast(args[i], r.cast[i]));
            } else if (r.cast[i] == DType::Int64) {
                operands.push_back(constant(Scalar::of_int(sigs[i].integer)));
            } else {
                operands.push_back(constant(Scalar::of_double(sigs[i].real)));
            }
        }
        return series(cse("kernel:" + c.name + args_key(operands),
                          [&] {
                              Step s;
                              s.op = Op::Kernel;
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

}  // namespace

Lowered lower(const Skeleton& sk, std::vector<DType> input_dtypes, py::object loops) {
    Lowering low(sk, std::move(input_dtypes), std::move(loops));
    low.lower();
    return Lowered{std::move(low.plan), std::move(low.keep), std::move(low.loop_names)};
}

}  // namespace tavrik::compiled
