// The context's universe mask (runframe_phases.h): a boolean date-by-instrument table
// of where each requested instrument belongs to the universe.  "all": each common stock
// the client lists, from its listing day up to the day before its delisting; an index
// code: the index's members on each date of the client's membership mapping.
#include "common/ndarray.h"
#include "common/pyobj.h"
#include "core/day_masks.h"
#include "tavrik/engine_v2/runframe_phases.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrik::runframe {

using namespace pybind11::literals;

using tavrik::get_item;
using tavrik::raise_with;
using tavrik::to_list;
using tavrik::bind::out_span_as;

namespace {

// 'YYYY-MM-DD' of a listing entry; other date objects are converted.
std::string date_text(const Globals& g, py::handle value) {
    if (py::isinstance<py::str>(value)) {
        return value.cast<std::string>();
    }
    return g["pd"].attr("Timestamp")(value).attr("strftime")("%Y-%m-%d").cast<std::string>();
}

// Universe "all": each requested common stock from its listing day up to the day before
}  // namespace

// its delisting.  Requested ids the client does not list get no column.
py::object listing_universe(const Globals& g, py::handle order_book_ids, py::handle index) {
    py::object pd = g["pd"];
    std::vector<std::string> dates;
    for (py::handle text : index.attr("strftime")("%Y-%m-%d")) {
        dates.push_back(text.cast<std::string>());
    }
    py::list columns;
    columns.append("order_book_id");
    columns.append("listed_date");
    columns.append("de_listed_date");
    py::object table = get_item(g["korvane"].attr("all_instruments")("CS"), columns)
                           .attr("set_index")("order_book_id");
    // reindex keeps the request order and gives missing ids a row of NaN to drop
    table = table.attr("reindex")(to_list(order_book_ids)).attr("dropna")();

    py::list ids = table.attr("index").attr("tolist")();
    py::list listed = get_item(table, py::str("listed_date")).attr("tolist")();
    py::list delisted = get_item(table, py::str("de_listed_date")).attr("tolist")();
    const std::size_t ndays = dates.size();
    const std::size_t n = ids.size();
    std::vector<std::string> listed_text(n), delisted_text(n);
    for (std::size_t j = 0; j < n; ++j) {
        listed_text[j] = date_text(g, listed[j]);
        delisted_text[j] = date_text(g, delisted[j]);
    }
    const auto rows = static_cast<py::ssize_t>(ndays), cols = static_cast<py::ssize_t>(n);
    py::array data(py::dtype::of<bool>(), std::vector<py::ssize_t>{rows, cols},
                   std::vector<py::ssize_t>{1, rows});  // column-major bytes
    std::span<std::uint8_t> out = out_span_as<std::uint8_t>(data);
    {
        py::gil_scoped_release nogil;  // plain C++ strings and bytes only
        for (std::size_t j = 0; j < n; ++j) {
            tavrik::core::listing_mask(dates, listed_text[j], delisted_text[j],
                                       out.subspan(j * ndays, ndays));
        }
    }
    return pd.attr("DataFrame")(data, "index"_a = index, "columns"_a = ids);
}

// An index code: for each date of the client's membership mapping, which requested ids
// are members.  Dates are converted to timestamps (the client may give texts or dates).
py::object index_universe(const Globals& g, py::handle universe, py::handle order_book_ids,
                          py::handle start_date, py::handle end_date, py::handle index) {
    py::object pd = g["pd"];
    py::object data = g["korvane"].attr("index_components")(universe, "start_date"_a = start_date,
                                                            "end_date"_a = end_date);
    if (data.is_none() || py::len(data) == 0) {
        raise_with(PyExc_ValueError, py::str("universe: no components of index {!r} from {} to {}")
                                         .format(universe, start_date, end_date));
    }
    py::list keys;
    py::list members;
    for (py::handle item : data.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::object key = kv[0];
        if (PyLong_Check(key.ptr())) {  // YYYYMMDD
            key = py::str(key);
        }
        keys.append(pd.attr("Timestamp")(key));
        members.append(kv[1]);
    }
    py::object dates = pd.attr("DatetimeIndex")(keys).attr("as_unit")(index.attr("unit"));
    py::array_t<py::ssize_t> order = dates.attr("argsort")();

    py::list ids = to_list(order_book_ids);
    std::unordered_map<std::string, std::vector<std::size_t>> column_of;
    for (std::size_t j = 0; j < ids.size(); ++j) {
        if (py::isinstance<py::str>(ids[j])) {
            column_of[ids[j].cast<std::string>()].push_back(j);
        }
    }
    const std::size_t rows = static_cast<std::size_t>(order.size());
    std::vector<std::vector<std::size_t>> member_columns(rows);
    auto order_view = order.unchecked<1>();
    for (std::size_t r = 0; r < rows; ++r) {
        for (py::handle id : members[static_cast<std::size_t>(order_view(r))]) {
            if (!py::isinstance<py::str>(id)) {
                continue;  // padding such as None is never an id
            }
            auto it = column_of.find(id.cast<std::string>());
            if (it != column_of.end()) {
                for (std::size_t c : it->second) member_columns[r].push_back(c);
            }
        }
    }
    const std::size_t n = ids.size();
    py::array table(py::dtype::of<bool>(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows),
                                                                    static_cast<py::ssize_t>(n)});
    std::span<std::uint8_t> out = out_span_as<std::uint8_t>(table);
    {
        py::gil_scoped_release nogil;  // no Python object inside
        tavrik::core::membership_table(member_columns, n, out);
    }
    return pd.attr("DataFrame")(table, "index"_a = get_item(dates, order), "columns"_a = ids);
}

}  // namespace tavrik::runframe
