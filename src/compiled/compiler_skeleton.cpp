// The compiler's skeleton phase (compiler_phases.h): the expression tree read once under
// the GIL.  Every kernel must be recognised by identity: numpy's ufuncs and `numpy.where`
// (the objects numpy itself exposes under their names), and the package's kernels (the
// module attributes of the kernel table's entries, the slicing helpers of RefFactor,
// ShiftedFactor and TALibFactor, and tecnik's wrapped ta-lib statistics, looked up at each
// call).  Any other callable (a user's kernel, a replaced module attribute) means no plan.
#include "compiled/compiler_phases.h"

#include "common/pyobj.h"
#include "common/recursion.h"

#include <array>
#include <cctype>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tavrik::compiled {

namespace {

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

// The modules of one reading, each imported once (an import that fails is tried again
// when asked again, as a module attribute read on its own would be).
class Modules {
public:
    py::object get(const std::string& name) {
        for (const auto& [seen, module] : imported_) {
            if (seen == name) return module;
        }
        py::object module = py::module_::import(name.c_str());
        imported_.emplace_back(name, module);
        return module;
    }

private:
    std::vector<std::pair<std::string, py::object>> imported_;
};

// A module attribute that is a compiled function (not a replacement written in Python).
py::object compiled_attr(Modules& modules, const std::string& module,
                         std::initializer_list<const char*> path) {
    py::object obj;
    try {
        obj = modules.get(module);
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
            if (const Kernel* entry = find_kernel("", key)) {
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
        Modules modules;
        for (const Kernel* k : kernels()) {
            // ta-lib statistics are recognised another way (below); table kernels run on
            // the cross-sectional road (compiler_cross_section.cpp)
            if (k->module.empty() || k->is_table()) continue;
            const std::string module(k->module), name(k->name);
            py::object f = compiled_attr(modules, module, {name.c_str()});
            if (!f.is_none()) {
                package_.push_back({CalleeKind::Registry, f, k, name});
            }
        }
        if (py::object f = compiled_attr(modules, "tavrik.func", {"RefFactor", "_ref"});
            !f.is_none()) {
            package_.push_back({CalleeKind::Ref, f, nullptr, "_ref"});
        }
        if (py::object f = compiled_attr(modules, "tavrik.interface", {"ShiftedFactor", "_shift"});
            !f.is_none()) {
            package_.push_back({CalleeKind::Shift, f, nullptr, "_shift"});
        }
        // TA-Lib nodes: their slicing helper, and the kernels wrapped around ta-lib's
        // window statistics (functools.partial(_tecnik_kernel_1, <talib function>)); the
        // module says which of them its native statistics stand in for right now.
        if (py::object f = compiled_attr(modules, "tavrik.tecnik", {"TALibFactor", "_shift"});
            !f.is_none()) {
            package_.push_back({CalleeKind::SeriesShift, f, nullptr, "_shift"});
        }
        talib_kernel_ = compiled_attr(modules, "tavrik.tecnik", {"_tecnik_kernel_1"});
        talib_native_ = compiled_attr(modules, "tavrik.tecnik", {"_native_statistic"});
        partial_type_ = py::module_::import("functools").attr("partial");
    }

    py::object numpy_, ufunc_type_, where_;
    mutable py::object talib_kernel_ = py::none(), talib_native_ = py::none(), partial_type_;
    mutable std::vector<Callee> package_;
    mutable bool package_read_ = false;
};

// Builds the skeleton's nodes, children before their parent.
class Reader {
public:
    Reader(const Globals& g, Skeleton& sk)
        : sk_(sk),
          leaf_(g["LeafFactor"]),
          transverse_(g["TransverseFactor"]),
          fixed_(g["FixedFactor"]) {}

    std::uint32_t build(py::handle expr) {
        const RecursionGuard guard(" while compiling a factor");
        Node n;
        if (sk_.is_real(expr)) {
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
                n.input = static_cast<std::uint32_t>(py::len(sk_.inputs));
                sk_.inputs.append(key);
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
        sk_.nodes.push_back(std::move(n));
        return static_cast<std::uint32_t>(sk_.nodes.size() - 1);
    }

private:
    Skeleton& sk_;
    py::object leaf_, transverse_, fixed_;
    const Kernels kernels_;
    py::dict index_;
};

}  // namespace

Skeleton read_skeleton(const Globals& g, py::handle expr) {
    Skeleton sk;
    sk.real = g["numbers"].attr("Real");
    Reader reader(g, sk);
    sk.root = reader.build(expr);
    return sk;
}

}  // namespace tavrik::compiled
