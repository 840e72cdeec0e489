// Ordinary Python classes defined from C++.
//
// The factor node classes are plain Python classes, made the way a `class` statement makes
// them: metaclass(name, bases, namespace).  Their methods and properties are C++ functions
// (pybind11 cpp_function objects wrapped as instance methods, property, staticmethod or
// classmethod), and their state lives in the instance __dict__ under the attribute names
// the node protocol uses (`_func`, `_args`, `_factor`, `_shift`, ...).  So, unlike
// py::class_ types:
//   - a Python subclass may skip the base __init__ and simply set the attributes itself;
//   - a Python subclass may override `expr`, `shift`, `dependencies`, `execute`, ... with
//     plain Python properties and methods, and C++ code sees the override, because C++
//     code always reads other nodes through ordinary attribute access (obj.attr("shift"));
//   - isinstance/issubclass, __dict__, vars(), copy and pickle work as for any class.
//
// Pieces:
//   Globals g(m)        the module namespace; g["name"] looks a module global up at call
//                       time (NameError when missing), so tests and users can replace
//                       module attributes (np, pd, korvane, other modules' classes).
//                       g.isinstance(obj, "AbstractFactor") tests against the global of
//                       that name.  Capture `g` by value in the lambdas; never keep a
//                       Python object in a C++ static.  Softer lookups:
//                         g.value_or(name, fallback)   the global, else fallback (settings)
//                         g.or_builtin(name)           the global, else the built-in of that
//                                                      name (as a bare name in Python reads)
//                         g.or_import(name, module)    the global, else import module (a
//                                                      client the namespace may replace)
//   ClassBuilder        collects the class namespace, then finish() creates the class,
//                       binds it as a module attribute and returns it.
//       .method(name, f, extra...)      instance method; f takes `py::object self` first.
//                                       Name the other parameters with py::arg("x") (self
//                                       is added automatically) so keywords work;
//                                       py::args / py::kwargs give *args / **kwargs.
//       .init(f, extra...)              the same for __init__ (f returns void)
//       .property(name, getter[, doc])  read-only property; getter(py::object self)
//       .staticmethod(name, f, extra...), .classmethod(name, f, extra...)
//                                       f takes exactly the call's arguments (cls first
//                                       for a classmethod); when naming them with py::arg,
//                                       name every one, cls included.
//       .attr(name, value)              plain class attribute
//       .alias(name, existing)          bind the very object already defined as `existing`
//       .identity_hash()                __hash__ = id(self) (nodes compared by identity)
//       .terminal()                     a self-standing node: `expr` is the node itself and
//                                       `dependencies` is [self]
//   Members appear in the class __dict__ in the order they are added.
//
// Errors: see pyerr.h (plain_assert for constructor preconditions, raise_bare/raise_with).
// Every method and property checks the C stack before it runs (recursion.h): a node's
// members call its operands' members, so a very deep formula raises RecursionError
// instead of overflowing the stack.
//
// Defining a node class in another module (copy this pattern):
//
//   PYBIND11_MODULE(func, m) {
//       m.attr("AbstractFactor") = py::module_::import("tavrik.interface").attr("AbstractFactor");
//       tavrik::Globals g(m);
//       tavrik::ClassBuilder(m, "RefFactor", {g["AbstractFactor"]}, "...docstring...")
//           .init([g](py::object self, py::object factor, py::object n) {
//                     tavrik::plain_assert(g.isinstance(factor, "AbstractFactor"));
//                     self.attr("_factor") = factor;
//                     self.attr("_n") = n;
//                 }, py::arg("factor"), py::arg("n"))
//           .staticmethod("_ref", [](py::object s, py::object n) { ... }, py::arg("s"),
//           py::arg("n")) .property("expr", [](py::object self) {
//                         return py::make_tuple(self.attr("_ref"),
//                             py::make_tuple(self.attr("_factor").attr("expr"), self.attr("_n")));
//                     })
//           .property("shift", [](py::object self) { return self.attr("_factor").attr("shift") +
//           self.attr("_n"); }) .property("dependencies", [](py::object self) { return
//           self.attr("_factor").attr("dependencies"); }) .method("__repr__", [](py::object self) {
//                       return py::str("REF({!r}, {})").format(self.attr("_factor"),
//                       self.attr("_n"));
//                   })
//           .finish();
//   }
//
// Notes:
//   - Operands are other nodes: read them with .attr(...), never by calling C++ directly.
//   - Kernels and other modules' names are module globals read at call time:
//     g["np"].attr("add"), g["korvane"].attr("get_trading_dates")(start, end).
//   - A node class with no __init__ of its own inherits its base's; a class that defines
//     __eq__ and no __hash__ gets __hash__ = None, as in Python.
//   - Wrong argument counts raise TypeError from pybind11's dispatcher (its message names
//     the class for __init__).
#pragma once

#include "common/pyerr.h"
#include "common/pyobj.h"
#include "common/recursion.h"

#include <pybind11/pybind11.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tavrik {

namespace py = pybind11;

class Globals {
public:
    explicit Globals(const py::module_& m)
        : dict_(py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {}

    // The module global `name`, looked up now.
    py::object operator[](const char* name) const {
        PyObject* value = PyDict_GetItemString(dict_.ptr(), name);  // borrowed
        if (value == nullptr) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(value);
    }

    // The global `name`, or a null object when the namespace has none.
    py::object get(const char* name) const {
        PyObject* value = PyDict_GetItemString(dict_.ptr(), name);  // borrowed
        return value == nullptr ? py::object() : py::reinterpret_borrow<py::object>(value);
    }

    py::object value_or(const char* name, py::object fallback) const {
        py::object v = get(name);
        return v ? v : fallback;
    }

    // The global `name`, else the built-in of that name (NameError when neither exists).
    py::object or_builtin(const char* name) const {
        if (py::object v = get(name)) {
            return v;
        }
        py::object builtins = py::module_::import("builtins");
        if (py::hasattr(builtins, name)) {
            return builtins.attr(name);
        }
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }

    // The global `name`, else the module of that name imported now.
    py::object or_import(const char* name, const char* module) const {
        py::object v = get(name);
        return v ? v : py::object(py::module_::import(module));
    }

    bool isinstance(py::handle obj, const char* cls) const {
        const int r = PyObject_IsInstance(obj.ptr(), (*this)[cls].ptr());
        if (r < 0) {
            throw py::error_already_set();
        }
        return r == 1;
    }

    const py::dict& dict() const { return dict_; }

private:
    py::dict dict_;
};

class ClassBuilder {
public:
    ClassBuilder(const py::module_& module, std::string name,
                 std::initializer_list<py::handle> bases = {}, const char* doc = nullptr)
        : module_(module), name_(std::move(name)), bases_(bases.size()) {
        std::size_t i = 0;
        for (py::handle b : bases) {
            bases_[i++] = py::reinterpret_borrow<py::object>(b);
        }
        ns_["__module__"] = module_.attr("__name__");
        ns_["__qualname__"] = py::str(name_);
        ns_["__doc__"] = doc != nullptr ? py::object(py::str(doc)) : py::object(py::none());
    }

    template <typename Func, typename... Extra>
    ClassBuilder& method(const char* name, Func&& f, const Extra&... extra) {
        // pybind11 treats a function named __init__ or __setstate__ as the constructor of a
        // py::class_ type and refuses any other `self`; ours are plain methods, so their
        // function objects carry the class name instead.
        const bool ctor_name =
            std::strcmp(name, "__init__") == 0 || std::strcmp(name, "__setstate__") == 0;
        py::cpp_function fn(guarded(std::forward<Func>(f)),
                            py::name(ctor_name ? name_.c_str() : name), py::is_method(module_),
                            extra...);
        ns_[name] = fn;  // an instancemethod descriptor: binds self on attribute access
        return *this;
    }

    template <typename Func, typename... Extra>
    ClassBuilder& init(Func&& f, const Extra&... extra) {
        return method("__init__", std::forward<Func>(f), extra...);
    }

    template <typename Getter>
    ClassBuilder& property(const char* name, Getter&& getter, const char* doc = nullptr) {
        py::cpp_function fget(guarded(std::forward<Getter>(getter)), py::name(name));
        py::object prop =
            py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
        ns_[name] = prop(fget, py::none(), py::none(),
                         doc != nullptr ? py::object(py::str(doc)) : py::object(py::none()));
        return *this;
    }

    template <typename Func, typename... Extra>
    ClassBuilder& staticmethod(const char* name, Func&& f, const Extra&... extra) {
        py::cpp_function fn(std::forward<Func>(f), py::name(name), extra...);
        ns_[name] = steal_or_throw(PyStaticMethod_New(fn.ptr()));
        return *this;
    }

    template <typename Func, typename... Extra>
    ClassBuilder& classmethod(const char* name, Func&& f, const Extra&... extra) {
        py::cpp_function fn(std::forward<Func>(f), py::name(name), extra...);
        ns_[name] = steal_or_throw(PyClassMethod_New(fn.ptr()));
        return *this;
    }

    ClassBuilder& attr(const char* name, py::handle value) {
        ns_[name] = value;
        return *this;
    }

    ClassBuilder& alias(const char* name, const char* existing) {
        ns_[name] = ns_[existing];
        return *this;
    }

    ClassBuilder& identity_hash() {
        return method("__hash__", [](py::object self) { return builtin("id")(self); });
    }

    ClassBuilder& terminal() {
        property("expr", [](py::object self) { return self; });
        return property("dependencies", [](py::object self) { return one_item_list(self); });
    }

    // Creates the class with the bases' metaclass (as a class statement does), binds it in
    // the module under its name and returns it.
    py::object finish() {
        py::tuple bases(bases_.size());
        for (std::size_t i = 0; i < bases_.size(); ++i) {
            bases[i] = bases_[i];
        }
        py::object meta =
            bases_.empty()
                ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))
                : py::reinterpret_borrow<py::object>(
                      reinterpret_cast<PyObject*>(Py_TYPE(bases_[0].ptr())));
        py::object cls = meta(py::str(name_), bases, ns_);
        module_.attr(name_.c_str()) = cls;
        return cls;
    }

private:
    py::module_ module_;
    std::string name_;
    std::vector<py::object> bases_;
    py::dict ns_;
};

}  // namespace tavrik
