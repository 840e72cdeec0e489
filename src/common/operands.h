// Factor operands of a node over several factors, lined up on one date.
//
//   align_to_max_shift(g, factors)   asserts that each operand is an AbstractFactor, takes
//                                    the largest of their shifts, and wraps each operand
//                                    with a smaller shift in the module's ShiftedFactor
//                                    (by the difference), so that all of them end on the
//                                    same day; the others are kept as they are.
//
// The operands' `shift` is read through ordinary attribute access each time, so a Python
// subclass that overrides it is seen as it is.
#pragma once

#include "common/pyclass.h"
#include "common/pyerr.h"
#include "common/pyobj.h"

#include <pybind11/pybind11.h>

namespace tavrik {

namespace py = pybind11;

struct AlignedFactors {
    py::list factors;
    py::object max_shift;
};

inline AlignedFactors align_to_max_shift(const Globals& g, py::handle factors) {
    for (py::handle f : factors) {
        plain_assert(g.isinstance(f, "AbstractFactor"));
    }
    py::list shifts;
    for (py::handle f : factors) {
        shifts.append(f.attr("shift"));
    }
    AlignedFactors out;
    out.max_shift = builtin("max")(shifts);
    for (py::handle f : factors) {
        py::object s = f.attr("shift");
        out.factors.append(s < out.max_shift
                               ? g["ShiftedFactor"](f, out.max_shift - py::object(f.attr("shift")))
                               : py::reinterpret_borrow<py::object>(f));
    }
    return out;
}

}  // namespace tavrik
