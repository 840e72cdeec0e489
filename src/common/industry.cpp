/*
 * Turns the columns of a table into small group numbers by asking for their industries once, on
 * the last date of the index. The answer is first reduced to an id-to-name dictionary, then the
 * columns are walked in table order and each new name gets the next number. Dictionary lookup, not
 * position, ties the two together, so ids the table lacks are simply never asked for.
 */
#include "common/industry.h"

#include "common/pyobj.h"

#include <string>

namespace tavrik {

namespace {

bool is_missing(const Globals& g, py::handle v) {
    if (v.is_none()) return true;
    if (PyFloat_Check(v.ptr())) {
        const double d = PyFloat_AsDouble(v.ptr());
        // NaN is the only float that differs from itself.
        return d != d;
    }
    py::object na = g["pd"].attr("isna")(v);
    // isna answers a container with an array, so only a scalar bool result counts as missing.
    return (py::isinstance<py::bool_>(na) || py::isinstance(na, g["np"].attr("bool_"))) &&
           truth(na);
}

}  // namespace

IndustryGroups industry_groups(const Globals& g, py::handle frame, py::object source,
                               const char* kernel) {
    py::object index = frame.attr("index");
    if (py::len(index) == 0) {
        throw py::value_error(std::string(kernel) +
                              ": the table has no rows, so there is no date to take industries on");
    }
    py::object latest_date = index[py::int_(-1)];
    py::list ids = frame.attr("columns").attr("tolist")();
    py::object answer = g.or_import("korvane", "korvane")
                            .attr("get_instrument_industry")(ids, py::arg("source") = source,
                                                             py::arg("date") = latest_date);
    if (answer.is_none()) {
        throw py::value_error(std::string(kernel) +
                              ": korvane.get_instrument_industry gave no industries for source " +
                              py::repr(source).cast<std::string>() + " on " +
                              py::str(latest_date).cast<std::string>());
    }
    py::object names = answer[py::str("first_industry_name")];
    py::object answer_ids;
    if (truth(answer.attr("columns").attr("__contains__")("order_book_id"))) {
        answer_ids = answer[py::str("order_book_id")];
    } else {
        py::object answer_index = answer.attr("index");
        py::list levels = answer_index.attr("names");
        // With several index levels the ids must be picked out by name; a single level is taken as
        // the ids whatever it is called.
        answer_ids = levels.contains("order_book_id") && py::len(levels) > 1
                         ? answer_index.attr("get_level_values")("order_book_id")
                         : answer_index;
    }
    py::list id_list = answer_ids.attr("tolist")();
    py::list name_list = names.attr("tolist")();
    if (py::len(id_list) != py::len(name_list)) {
        throw py::value_error(std::string(kernel) +
                              ": the industry answer's ids and names differ in length");
    }
    py::dict industry_of;  // instrument id -> industry name (first answer row wins)
    for (std::size_t i = 0; i < py::len(id_list); ++i) {
        py::handle id = id_list[i];
        if (!industry_of.contains(id)) industry_of[id] = name_list[i];
    }
    py::dict number_of;  // industry name -> group number
    IndustryGroups out;
    out.group.assign(ids.size(), -1);
    for (std::size_t c = 0; c < ids.size(); ++c) {
        py::handle id = ids[c];
        if (!industry_of.contains(id)) continue;
        py::object name = industry_of[id];
        if (is_missing(g, name)) continue;
        // The dictionary's length before insertion is the next free number. Industries X, none, Y,
        // X give groups 0, -1, 1, 0 and a count of 2.
        if (!number_of.contains(name)) number_of[name] = py::int_(py::len(number_of));
        out.group[c] = number_of[name].cast<std::int32_t>();
    }
    out.count = py::len(number_of);
    return out;
}

}  // namespace tavrik
