// A rank method named by a Python object, as the cross-sectional rank takes it.
#pragma once

#include "core/transverse.h"

#include <pybind11/pybind11.h>

#include <string>

namespace tavrik {

namespace py = pybind11;

// True, with `out` set, when `method` is a text naming one of the rank methods.
inline bool rank_method_of(py::handle method, core::cs::RankMethod& out) {
    return py::isinstance<py::str>(method) &&
           core::cs::rank_method_named(method.cast<std::string>(), out);
}

}  // namespace tavrik
