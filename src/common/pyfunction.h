// Module functions defined from C++ that bind their arguments and introspect like
// functions written in Python.
//
// pybind11's functions are builtins: they carry no __defaults__ and no signature that
// inspect can read.  A library whose callers look at a function's defaults (the indicator
// builders publish theirs) makes its functions with make_function instead: the result is
// an instance of a small callable class whose __name__, __qualname__, __module__,
// __doc__, __defaults__ and __signature__ are those of the equivalent
//
//     def name(p1=d1, p2=d2, ...):
//         """doc"""
//
// Every parameter is positional-or-keyword.  As for a function, __defaults__ may be
// assigned (None or a tuple, giving the defaults of the last parameters) or deleted; each
// call binds its arguments with the defaults held at that moment, as the interpreter binds
// them (too many positional arguments, an unknown keyword, a parameter given twice and a
// missing one raise TypeError with the interpreter's wording), and passes the values, in
// parameter order, to the body.  __signature__ follows __defaults__.  Pickling and copying
// take the function by reference to the module attribute of its name, as for a function.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace tavrik {

namespace py = pybind11;

using FunctionBody = std::function<py::object(const std::vector<py::object>& arguments)>;

// The callable class of module `m`'s functions; make it once per module.
py::object make_function_type(const py::module_& m);

// A new function object of `function_type` named `name` (not bound in the module: the
// caller binds it).  `defaults` holds one default per parameter, in order.
py::object make_function(const py::object& function_type, const std::string& name,
                         const std::vector<std::string>& parameters, const py::tuple& defaults,
                         const py::object& doc, FunctionBody body);

}  // namespace tavrik
