// pybind11's run-time support (function dispatch, error fetching and formatting, the
// internals), compiled once for all extension modules.
//
// Every file that includes pybind11.h emits these functions: the virtual members of
// error_already_set need them, so they are compiled whether the file uses them or not.
// This object is linked ahead of each module's own objects, so the linker takes these
// definitions from here and the module's link-time optimisation no longer compiles them
// again for every module.  The functions are the same ones either way (the same headers
// and flags); only where they are compiled changes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
