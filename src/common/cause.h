// Telling the cause of a failure that a message of its own does not name.
//
//   unknown_instruments(client, ids)   "none of the instruments asked for is known to the
//                                      data client: A, B, ..." (or "the instrument A is not
//                                      known to the data client") when client.instruments(ids),
//                                      the client's lookup of a list, finds none of `ids`;
//                                      else (and when asking fails) an empty text.  Asked
//                                      only once something has failed.
//   add_cause(error, cause)            appends `cause` to the one text argument of the
//                                      exception `error` holds, in place (after ": ", or as
//                                      a sentence of its own after a message that ends one):
//                                      its type, its other attributes and its traceback stay.
#pragma once

#include <pybind11/pybind11.h>

#include "common/pyobj.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace tavrik {

namespace py = pybind11;

inline py::str unknown_instruments(py::handle client, py::handle ids) {
    constexpr py::ssize_t kShown = 10;
    try {
        py::list asked = py::isinstance<py::str>(ids) ? one_item_list(ids) : to_list(ids);
        const py::ssize_t n = static_cast<py::ssize_t>(asked.size());
        if (n == 0 || py::len(client.attr("instruments")(asked)) != 0) return py::str("");
        if (n == 1) {
            return py::str("the instrument {} is not known to the data client").format(asked[0]);
        }
        py::list shown;
        for (py::ssize_t i = 0; i < std::min(n, kShown); ++i) shown.append(py::str(asked[i]));
        if (n > kShown) shown.append(py::str("... ({} in all)").format(n));
        return py::str("none of the instruments asked for is known to the data client: {}")
            .format(py::str(", ").attr("join")(shown));
    } catch (py::error_already_set&) {
        return py::str("");  // the failure being reported stays as it is
    }
}

inline void add_cause(py::error_already_set& error, const py::str& cause) {
    if (py::len(cause) == 0) return;
    py::object exc = error.value();
    py::tuple args = exc.attr("args");
    if (args.size() != 1 || !py::isinstance<py::str>(args[0])) return;
    const std::string message = py::str(args[0]);
    std::string text = cause;
    if (!message.empty() && (message.back() == '!' || message.back() == '.')) {
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        text = message + " " + text;
    } else {
        text = message + ": " + text;
    }
    exc.attr("args") = py::make_tuple(py::str(text));
}

}  // namespace tavrik
