#include "common/pyfunction.h"

#include "common/pyclass.h"

#include <memory>
#include <utility>

namespace tavrik {

namespace {

struct Signature {
    std::string name;
    std::vector<std::string> parameters;
    FunctionBody body;
};

py::object bind_and_call(const Signature& sig, const py::tuple& defaults, const py::args& args,
                         const py::kwargs& kwargs) {
    const std::size_t n = sig.parameters.size();
    if (args.size() > n) {
        std::string message = sig.name + "() takes ";
        if (n == 0) {
            message += "0 positional arguments";
        } else {
            message += "from 0 to " + std::to_string(n) + " positional arguments";
        }
        message += " but " + std::to_string(args.size()) +
                   (args.size() == 1 ? " was given" : " were given");
        throw py::type_error(message);
    }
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
    for (std::size_t i = 0; i < n; ++i) {
        if (!values[i]) {
            values[i] = defaults[i];
        }
    }
    return sig.body(values);
}

}  // namespace

py::object make_function_type(const py::module_& m) {
    py::object type_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::dict body;
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = py::str("function");
    body["__call__"] =
        py::cpp_function([](py::object self, py::args args,
                            py::kwargs kwargs) { return self.attr("_call")(*args, **kwargs); },
                         py::name("__call__"), py::is_method(py::none()));
    body["__repr__"] = py::cpp_function(
        [](py::object self) { return py::str("<function {}>").format(self.attr("__qualname__")); },
        py::name("__repr__"), py::is_method(py::none()));
    return type_type(py::str("function"), py::make_tuple(), body);
}

py::object make_function(const py::object& function_type, const std::string& name,
                         const std::vector<std::string>& parameters, const py::tuple& defaults,
                         const py::object& doc, FunctionBody body) {
    auto sig = std::make_shared<Signature>(Signature{name, parameters, std::move(body)});
    py::tuple kept = defaults;
    py::cpp_function call(
        [sig, kept](py::args args, py::kwargs kwargs) {
            return bind_and_call(*sig, kept, args, kwargs);
        },
        py::name(name.c_str()));

    py::object fn = function_type();
    fn.attr("__name__") = py::str(name);
    fn.attr("__qualname__") = py::str(name);
    fn.attr("__doc__") = doc;
    // a Python function without defaults has None here, not an empty tuple
    fn.attr("__defaults__") = parameters.empty() ? py::object(py::none()) : py::object(defaults);
    fn.attr("_call") = call;

    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list params;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        params.append(parameter(parameters[i], parameter.attr("POSITIONAL_OR_KEYWORD"),
                                py::arg("default") = defaults[i]));
    }
    fn.attr("__signature__") = inspect.attr("Signature")(params);
    return fn;
}

}  // namespace tavrik
