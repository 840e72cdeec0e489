// tavrik.exception: the package's exception classes.
//
// Four plain subclasses of Exception, created as real Python exception types so
// that they pickle, chain and print like any other.  They carry no state of
// their own; everything comes from Exception.
#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace {

py::object new_exception(py::module_& m, const char* name, py::handle base) {
    const std::string qualified = m.attr("__name__").cast<std::string>() + "." + name;
    PyObject* type = PyErr_NewException(qualified.c_str(), base.ptr(), nullptr);
    if (type == nullptr) {
        throw py::error_already_set();
    }
    auto cls = py::reinterpret_steal<py::object>(type);
    m.attr(name) = cls;
    return cls;
}

}  // namespace

PYBIND11_MODULE(exception, m) {
    m.attr("__doc__") = py::none();
    py::handle exc(PyExc_Exception);
    // Definition order matters to nobody at run time, but is kept as documented.
    auto user = new_exception(m, "TavrikUserException", exc);
    new_exception(m, "InvalidArgument", user);
    new_exception(m, "TavrikDataUnavailable", exc);
    new_exception(m, "InvalidUserFactor", user);
}
