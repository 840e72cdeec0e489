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
// `module.name` or `module.name.inner`.
py::object compiled_attr(Modules& modules, const std::string& module, const char* name,
                         const char* inner = nullptr) {
    py::object obj;
    try {
        obj = modules.get(module).attr(name);
        if (inner != nullptr) obj = obj.attr(inner);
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
        // the package's kernels and helpers are compiled functions: a callable of another
        // type is none of them
        if (PyCFunction_Check(func.ptr())) {
            // mostly found under its own name, for a few lookups instead of every kernel's
            if (std::optional<Callee> c = named_package(func)) return c;
            if (!package_read_) {
                read_package();
                package_read_ = true;
            }
            for (const Callee& c : package_) {
                if (func.is(c.func)) return c;
            }
            return std::nullopt;
        }
        if (!talib_read_) {
            read_talib();
            talib_read_ = true;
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
    // The package's slicing helpers: `module.attr.inner`, whose name is `inner`.
    struct Helper {
        CalleeKind kind;
        const char* module;
        const char* attr;
        const char* inner;
    };
    static constexpr std::array<Helper, 3> helpers() {
        return {Helper{CalleeKind::Ref, "tavrik.func", "RefFactor", "_ref"},
                Helper{CalleeKind::Shift, "tavrik.interface", "ShiftedFactor", "_shift"},
                // TA-Lib nodes' slicing helper
                Helper{CalleeKind::SeriesShift, "tavrik.tecnik", "TALibFactor", "_shift"}};
    }

    // The first of the package's kernels and helpers, in the order read_package lists them,
    // that is `func` under a name equal to the function's own.
    std::optional<Callee> named_package(py::handle func) const {
        py::object own = py::getattr(func, "__name__", py::none());
        if (!PyUnicode_CheckExact(own.ptr())) return std::nullopt;
        const std::string name = own.cast<std::string>();
        for (const Kernel* k : kernels()) {
            if (k->module.empty() || k->is_table() || k->name != name) continue;
            py::object f = compiled_attr(modules_, std::string(k->module), name.c_str());
            if (f.is(func)) return Callee{CalleeKind::Registry, f, k, name};
        }
        for (const Helper& h : helpers()) {
            if (name != h.inner) continue;
            py::object f = compiled_attr(modules_, h.module, h.attr, h.inner);
            if (f.is(func)) return Callee{h.kind, f, nullptr, h.inner};
        }
        return std::nullopt;
    }

    // Every kernel and helper of the package as its modules expose them now, read when a
    // compiled function is not found under its own name.
    void read_package() const {
        for (const Kernel* k : kernels()) {
            // ta-lib statistics are recognised another way (below); table kernels run on
            // the cross-sectional road (compiler_cross_section.cpp)
            if (k->module.empty() || k->is_table()) continue;
            const std::string module(k->module), name(k->name);
            py::object f = compiled_attr(modules_, module, name.c_str());
            if (!f.is_none()) {
                package_.push_back({CalleeKind::Registry, f, k, name});
            }
        }
        for (const Helper& h : helpers()) {
            if (py::object f = compiled_attr(modules_, h.module, h.attr, h.inner); !f.is_none()) {
                package_.push_back({h.kind, f, nullptr, h.inner});
            }
        }
    }

    // The kernels wrapped around ta-lib's window statistics
    // (functools.partial(_tecnik_kernel_1, <talib function>)); the module says which of
    // them its native statistics stand in for right now.
    void read_talib() const {
        talib_kernel_ = compiled_attr(modules_, "tavrik.tecnik", "_tecnik_kernel_1");
        talib_native_ = compiled_attr(modules_, "tavrik.tecnik", "_native_statistic");
        partial_type_ = py::module_::import("functools").attr("partial");
    }

    py::object numpy_, ufunc_type_, where_;
    mutable Modules modules_;
    mutable py::object talib_kernel_ = py::none(), talib_native_ = py::none(), partial_type_;
    mutable std::vector<Callee> package_;
    mutable bool package_read_ = false, talib_read_ = false;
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
