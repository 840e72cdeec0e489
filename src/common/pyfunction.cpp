/*
 * Builds callable objects that run a C++ body but bind arguments and expose defaults as a Python
 * function does. A class is assembled at run time by calling type() with a dictionary of C++
 * methods, and each function is an instance holding its own state in its __dict__. A call passes
 * through __call__ to the instance's _call, which receives the current defaults and fills one
 * value per parameter before the body runs. Calls and __signature__ read the same stored defaults,
 * so an assignment to __defaults__ affects both at once.
 */
#include "common/pyfunction.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace tavrik {

namespace {

// Shared with the _call closure, which keeps it alive as long as the callable; the order of
// parameters is the order of the values that body receives.
struct Signature {
    std::string name;
    std::vector<std::string> parameters;
    FunctionBody body;
};

// 'a'; 'a' and 'b'; 'a', 'b', and 'c': the interpreter's list of missing parameters.
std::string quoted_names(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// Binds a call's arguments as the interpreter binds them for `def name(p1, ..., pk=dk)`,
// where `defaults` (None or a tuple, as __defaults__ holds them) gives the defaults of the
// last parameters, and runs the body.
py::object bind_and_call(const Signature& sig, py::handle defaults, const py::tuple& args,
                         const py::dict& kwargs) {
    const std::size_t n = sig.parameters.size();
    // The borrow does not check the type: it relies on the __defaults__ setter admitting nothing
    // but None or a tuple.
    const py::tuple given_defaults =
        defaults.is_none() ? py::tuple() : py::reinterpret_borrow<py::tuple>(defaults);
    // a tuple longer than the parameters gives its last ones, as for a function
    const std::size_t n_defaults = std::min(n, given_defaults.size());
    // With 2 parameters and a 3-item tuple, skipped is 1 and first_default is 0, so parameter 0
    // takes item 1 and parameter 1 takes item 2.
    const std::size_t skipped = given_defaults.size() - n_defaults;
    const std::size_t first_default = n - n_defaults;

    // Must come before the copy below, which would otherwise write past the n slots of values.
    if (args.size() > n) {
        std::string message = sig.name + "() takes ";
        // For f(a, b=1) called with three arguments this gives "f() takes from 1 to 2 positional
        // arguments but 3 were given".
        if (n_defaults > 0) {
            message += "from " + std::to_string(first_default) + " to " + std::to_string(n) +
                       " positional arguments";
        } else {
            message +=
                std::to_string(n) + (n == 1 ? " positional argument" : " positional arguments");
        }
        message += " but " + std::to_string(args.size()) +
                   (args.size() == 1 ? " was given" : " were given");
        throw py::type_error(message);
    }
    // A null object marks a parameter not yet bound; an explicit None is not null and so counts as
    // given.
    std::vector<py::object> values(n);
    for (std::size_t i = 0; i < args.size(); ++i) {
        values[i] = args[i];
    }
    for (auto item : kwargs) {
        const std::string key = py::str(item.first);
        std::size_t i = 0;
        while (i < n && sig.parameters[i] != key) {
            ++i;
        }
        if (i == n) {
            throw py::type_error(sig.name + "() got an unexpected keyword argument '" + key + "'");
        }
        if (values[i]) {
            throw py::type_error(sig.name + "() got multiple values for argument '" + key + "'");
        }
        values[i] = py::reinterpret_borrow<py::object>(item.second);
    }
    // Collected rather than raised at the first gap, so that one error names all the missing
    // parameters.
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < n; ++i) {
        if (values[i]) continue;
        if (i >= first_default) {
            values[i] = given_defaults[skipped + i - first_default];
        } else {
            missing.push_back(sig.parameters[i]);
        }
    }
    if (!missing.empty()) {
        throw py::type_error(sig.name + "() missing " + std::to_string(missing.size()) +
                             " required positional argument" + (missing.size() == 1 ? "" : "s") +
                             ": " + quoted_names(missing));
    }
    return sig.body(values);
}

}  // namespace

py::object make_function_type(const py::module_& m) {
    py::object type_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object property = py::module_::import("builtins").attr("property");
    py::dict body;
    // Instances find this through the class, and pickle needs it to locate the module when
    // __reduce__ returns a bare name.
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = py::str("function");
    // each call binds with the defaults the function holds now
    body["__call__"] = py::cpp_function(
        [](py::object self, py::args args, py::kwargs kwargs) {
            // _call lives on the instance, so no self is added; args and kwargs travel as two
            // plain objects, not unpacked.
            return self.attr("_call")(self.attr("__defaults__"), args, kwargs);
        },
        py::name("__call__"), py::is_method(py::none()));
    // is_method makes pybind11 wrap the callable so that access through an instance binds self,
    // which a builtin stored in a class would not do. Its scope is None because the class does not
    // exist yet.
    body["__repr__"] = py::cpp_function(
        [](py::object self) { return py::str("<function {}>").format(self.attr("__qualname__")); },
        py::name("__repr__"), py::is_method(py::none()));
    // __defaults__ as a function has it: None or a tuple, assignable and deletable
    body["__defaults__"] = property(
        py::cpp_function([](py::object self) { return self.attr("__dict__")["_defaults"]; }),
        py::cpp_function([](py::object self, py::object value) {
            if (!value.is_none() && !py::isinstance<py::tuple>(value)) {
                throw py::type_error("__defaults__ must be set to a tuple object");
            }
            // Written to __dict__ under another key, since setting the __defaults__ attribute here
            // would call this setter again.
            self.attr("__dict__")["_defaults"] = value;
        }),
        py::cpp_function([](py::object self) { self.attr("__dict__")["_defaults"] = py::none(); }));
    // the signature inspect reads, made from the parameters and the defaults of the moment
    body["__signature__"] = property(py::cpp_function([](py::object self) {
        py::tuple names = self.attr("__dict__")["_parameters"];
        py::object defaults = self.attr("__defaults__");
        const std::size_t n = names.size();
        const py::tuple d = defaults.is_none() ? py::tuple() : py::tuple(defaults);
        const std::size_t n_defaults = std::min(n, d.size());
        py::module_ inspect = py::module_::import("inspect");
        py::object parameter = inspect.attr("Parameter");
        py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
        py::list params;
        for (std::size_t i = 0; i < n; ++i) {
            if (i + n_defaults < n) {
                params.append(parameter(names[i], kind));
            } else {
                // Picks the same item as bind_and_call. The unsigned subtraction may wrap, but
                // adding i brings it back: 1 default, 3 parameters and i = 2 give index 0.
                // Parameter accepts default by keyword only.
                params.append(parameter(names[i], kind, py::arg("default") = d[d.size() - n + i]));
            }
        }
        return inspect.attr("Signature")(params);
    }));
    // pickled (and copied) by reference to the module attribute, as functions are
    body["__reduce__"] = py::cpp_function([](py::object self) { return self.attr("__qualname__"); },
                                          py::name("__reduce__"), py::is_method(py::none()));
    // Without __slots__ in the body, instances get the __dict__ that the properties above depend
    // on.
    return type_type(py::str("function"), py::make_tuple(), body);
}

py::object make_function(const py::object& function_type, const std::string& name,
                         const std::vector<std::string>& parameters, const py::tuple& defaults,
                         const py::object& doc, FunctionBody body) {
    auto sig = std::make_shared<Signature>(Signature{name, parameters, std::move(body)});
    py::cpp_function call(
        [sig](py::object defaults, py::tuple args, py::dict kwargs) {
            return bind_and_call(*sig, defaults, args, kwargs);
        },
        py::name(name.c_str()));

    // Not usable until the assignments below are done: reading __defaults__ needs the _defaults
    // entry made by its setter, __signature__ also needs _parameters, and a call needs _call.
    py::object fn = function_type();
    fn.attr("__name__") = py::str(name);
    // __repr__ and __reduce__ read this, so pickling works only if the module binds the function
    // under the same name.
    fn.attr("__qualname__") = py::str(name);
    fn.attr("__doc__") = doc;
    // a Python function without defaults has None here, not an empty tuple
    fn.attr("__defaults__") = parameters.empty() ? py::object(py::none()) : py::object(defaults);
    py::tuple names(parameters.size());
    for (std::size_t i = 0; i < parameters.size(); ++i) names[i] = py::str(parameters[i]);
    fn.attr("__dict__")["_parameters"] = names;
    fn.attr("_call") = call;
    return fn;
}

}  // namespace tavrik
