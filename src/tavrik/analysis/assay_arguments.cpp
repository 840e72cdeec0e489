// tavrik.analysis.assay's argument helpers: dates as text and as integers (`date2str`,
// `date2int`) and the neutralisation option split into method and style factors
// (`_parse_neutralization`).
#include "common/pyclass.h"
#include "common/pyerr.h"
#include "common/pyobj.h"
#include "common/pystmt.h"
#include "tavrik/analysis/assay_internal.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tavrik::assay {

namespace {

// Pandas timestamps pass this test too, because `Timestamp` derives from `datetime`.
bool is_date(const Globals& g, py::handle d) {
    py::object dt = g["datetime"];
    return py::isinstance(d, dt.attr("date")) || py::isinstance(d, dt.attr("datetime"));
}

// A bare value leaves `styles` as None, while a two-item tuple gives both parts. For example
// ("style", x) comes back as the pair ("style", x), and "style" alone as ("style", None).
py::tuple parse_neutralization(py::object how) {
    py::object method = how;
    py::object styles = py::none();
    if (py::isinstance<py::tuple>(how)) {
        auto [first, second] = unpack<2>(how);
        method = first;
        styles = second;
    }
    const bool takes_styles =
        method.equal(py::str("style")) || method.equal(py::str("industry_style"));
    // Only the combination is checked: styles given with any other method raise ValueError, while
    // a method without styles passes through whatever its name.
    if (!takes_styles && !styles.is_none()) {
        raise_with(PyExc_ValueError, py::str("invalid neutralization method"));
    }
    return py::make_tuple(method, styles);
}

}  // namespace

void register_dates(py::module_& m) {
    Globals g(m);
    m.def(
        "date2str",
        [g](py::object d) -> py::object {
            // Anything that is not a date comes back as the same object, so text dates can be
            // passed in freely.
            return is_date(g, d) ? d.attr("strftime")("%Y-%m-%d") : d;
        },
        py::arg("d"), py::pos_only());
    m.def(
        "date2int",
        [g](py::object d) -> py::object {
            if (!is_date(g, d)) {
                return d;
            }
            py::object year = d.attr("year");
            py::object month = d.attr("month");
            py::object day = d.attr("day");
            // The digits are joined by arithmetic on Python integers: 5 March 2024 gives 2024 *
            // 10000 + 3 * 100 + 5 = 20240305.
            return year * py::int_(10000) + month * py::int_(100) + day;
        },
        py::arg("d"), py::pos_only());
}

void register_neutralization_option(py::module_& m) {
    m.def("_parse_neutralization", &parse_neutralization, py::arg("how"), py::pos_only());
}

}  // namespace tavrik::assay
