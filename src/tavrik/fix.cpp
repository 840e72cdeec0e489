// tavrik.fix: factors pinned to one instrument.
//
// A FixedFactor stands as a terminal node in its parents' trees (its `expr` is itself and
// its `dependencies` name only itself); the engine evaluates the inner `factor` for the
// pinned `order_book_id` first and the context serves those values to every instrument.
// Both attributes are public because the engine and the context read them.  Nodes hash by
// identity: two pins of the same factor are computed separately.
#include "common/pyclass.h"
#include "common/pyerr.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

using tavrik::ClassBuilder;
using tavrik::Globals;

PYBIND11_MODULE(fix, m) {
    m.attr("AbstractFactor") = py::module_::import("tavrik.interface").attr("AbstractFactor");
    m.attr("__all__") = py::list(py::make_tuple("FIX"));
    const Globals g(m);

    ClassBuilder(m, "FixedFactor", {g["AbstractFactor"]},
                 "锁定因子值的类\n\n"
                 ":param factor: AbstractFactor\n"
                 ":param order_book_id: str, 合约代码\n\n"
                 ":example:\n\n"
                 ">>> FixedFactor(Factor('close'), '000001.XSHE')\n"
                 "FIX(Factor('close'), 000001.XSHE)\n")
        .identity_hash()
        .init(
            [](py::object self, py::object factor, py::object order_book_id) {
                self.attr("factor") = factor;
                self.attr("order_book_id") = order_book_id;
            },
            py::arg("factor"), py::arg("order_book_id"))
        .method("__repr__",
                [](py::object self) {
                    return py::str("FIX({!r}, {})")
                        .format(self.attr("factor"), self.attr("order_book_id"));
                })
        .property("shift", [](py::object self) { return self.attr("factor").attr("shift"); })
        .terminal()
        .finish();

    m.def(
        "FIX",
        [g](py::object factor, py::object order_book_id) {
            if (g.isinstance(factor, "FixedFactor")) {
                tavrik::raise_with(PyExc_ValueError,
                                   py::str("FIX: factor {} is already fixed").format(factor));
            }
            return g["FixedFactor"](factor, order_book_id);
        },
        py::arg("factor"), py::arg("order_book_id"),
        "创建一个锁定在某只股票上的因子对象\n\n"
        ":param factor: 因子\n"
        ":param order_book_id: 锁定的股票代码\n"
        ":return: FixedFactor\n");
}
