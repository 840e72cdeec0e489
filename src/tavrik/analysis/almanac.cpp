// tavrik.analysis.almanac: the analysis layer's data source.
//
// `Almanac` is an ordinary Python class made from C++ (common/pyclass.h).  Each method asks
// the market-data client once (twice for the change rates) and reshapes little or nothing;
// nothing is cached, nothing is caught.  Any attribute the class lacks falls through to the
// client module, looked up afresh on every access.
//
// `korvane`, `logging`, `pd`, `np` and `ensure_date_int` are module globals read at each
// call, so they can be replaced while the module is loaded (tests use a stand-in client).
//
// Deliberate choices:
//   - is_st_stock accepts one id given as text, like is_suspended (the client receives a
//     one-element list); both status methods read a one-shot iterator of ids into a list
//     first, so the request and the answer see the same ids.
//   - get_price_change_rate fills missing closes forward before taking the change (pandas
//     no longer does), so a suspended day's change is 0 and a column is NaN until its
//     first close.
//   - get_combined_index_components treats an absent (None) record list like an empty
//     one, and an absent member list of the start date as no members.
//   - The status methods take the client's short road when it offers one for its own
//     client object (`korvane._status_flags`, given the client's `execute`): the flags are
//     read from its status table instead of a {id: [days]} answer, which costs a list per
//     id (milliseconds for a market's pool, most of it the garbage collector's).  The
//     flags are those the answer gives; a client without that road, or with a replaced
//     client object, is asked through `execute`.
//   - Two module functions answer the analysis driver's per-date questions for many dates
//     at once, when the data source is an Almanac whose methods for them are this class's
//     own and the client offers the road (given its own functions, which it recognises):
//     `_status_bits(data_source, ids, dates)` what `is_st_stock` and `is_suspended` would
//     answer on each date, as bits (`korvane._status_bits`), and
//     `_industry_categories(data_source, ids, dates)` what `get_industry_tag` would name,
//     as positions in a tuple of names (`korvane._industry_names`).  Otherwise they answer
//     None and the driver asks the methods date by date.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/pyclass.h"
#include "common/pymodule.h"
#include "common/pyobj.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace py = pybind11;

using tavrik::ClassBuilder;
using tavrik::Globals;

namespace {

// `ids` as the client should receive it: one id given as text becomes a one-element list,
// a one-shot iterator becomes a list (it is walked twice), anything else passes unchanged.
py::object id_list(py::handle ids) {
    if (py::isinstance<py::str>(ids)) {
        py::list one;
        one.append(ids);
        return std::move(one);
    }
    if (PyIter_Check(ids.ptr())) return tavrik::to_list(ids);
    return py::reinterpret_borrow<py::object>(ids);
}

py::object client(const Globals& g) { return g["korvane"].attr("client").attr("get_client")(); }

// The client's own answer to execute(method, ids, day, day) as flags, one per id, or None
// when the client has no such road for `remote`.
py::object status_flags(const Globals& g, py::handle remote, const char* method, py::handle ids,
                        py::handle day) {
    py::object road = py::getattr(g["korvane"], "_status_flags", py::none());
    if (road.is_none()) return road;
    return road(remote.attr("execute"), method, ids, day, day);
}

// numpy bool array of `flags`.
py::array_t<bool> bool_array(const std::vector<bool>& flags) {
    py::array_t<bool> out(static_cast<py::ssize_t>(flags.size()));
    bool* p = out.mutable_data();
    for (std::size_t i = 0; i < flags.size(); ++i) p[i] = flags[i];
    return out;
}

using tavrik::truth;

constexpr const char* kIndustrySource = "citics_2019";

void define_almanac(py::module_& m, const Globals& g) {
    py::object almanac =
        ClassBuilder(m, "Almanac")
            .init([](py::object) {})
            .staticmethod(
                "get_trading_dates",
                [g](py::object start, py::object end) {
                    return g["pd"].attr("to_datetime")(
                        g["korvane"].attr("get_trading_dates")(start, end));
                },
                py::arg("start"), py::arg("end"))
            .staticmethod(
                "is_st_stock",
                [g](py::object order_book_ids, py::object date) {
                    py::object day = g["ensure_date_int"](date);
                    py::object ids = id_list(order_book_ids);
                    py::object remote = client(g);
                    py::object flags = status_flags(g, remote, "get_st_days", ids, day);
                    if (!flags.is_none()) return flags;
                    py::object answer = remote.attr("execute")("get_st_days", ids, day, day);
                    std::vector<bool> out;
                    for (py::handle id : ids) out.push_back(truth(tavrik::get_item(answer, id)));
                    return py::object(bool_array(out));
                },
                py::arg("order_book_ids"), py::arg("date"))
            .staticmethod(
                "get_close_price",
                [g](py::object order_book_ids, py::object start_date, py::object end_date) {
                    return g["korvane"].attr("get_price")(order_book_ids, start_date, end_date,
                                                          py::arg("fields") = "close",
                                                          py::arg("adjust_type") = "post");
                },
                py::arg("order_book_ids"), py::arg("start_date"), py::arg("end_date"))
            .staticmethod(
                "is_new_stock",
                [g](py::object order_book_id, py::object date) {
                    py::object listed = g["pd"].attr("Timestamp")(
                        g["korvane"].attr("instruments")(order_book_id).attr("listed_date"));
                    py::object days = (date - listed).attr("days");
                    return py::bool_(days < py::int_(180));
                },
                py::arg("order_book_id"), py::arg("date"))
            .staticmethod(
                "is_suspended",
                [g](py::object order_book_ids, py::object date) {
                    py::object ts = g["pd"].attr("Timestamp")(date);
                    py::int_ day(ts.attr("year").cast<long>() * 10000 +
                                 ts.attr("month").cast<long>() * 100 + ts.attr("day").cast<long>());
                    py::object ids = id_list(order_book_ids);
                    py::object remote = client(g);
                    py::object flags = status_flags(g, remote, "get_suspended_days", ids, day);
                    if (!flags.is_none()) return flags;
                    py::object answer = remote.attr("execute")("get_suspended_days", ids, day, day);
                    py::set suspended;
                    for (py::handle pair : answer.attr("items")()) {
                        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
                        if (truth(kv[1])) suspended.add(kv[0]);
                    }
                    std::vector<bool> out;
                    for (py::handle id : ids) out.push_back(suspended.contains(id));
                    return py::object(bool_array(out));
                },
                py::arg("order_book_ids"), py::arg("date"))
            .method(
                "get_industry_tag",
                [g](py::object, py::object order_book_ids, py::object date) {
                    py::object industry = g["korvane"].attr("get_instrument_industry")(
                        order_book_ids, py::arg("source") = kIndustrySource,
                        py::arg("date") = g["pd"].attr("Timestamp")(date));
                    return tavrik::get_item(industry, py::str("first_industry_name"));
                },
                py::arg("order_book_ids"), py::arg("date"))
            .staticmethod(
                "get_price_change_rate",
                [g](py::object stocks, py::object start_date, py::object end_date) {
                    if (py::isinstance<py::str>(stocks)) stocks = id_list(stocks);
                    py::object korvane = g["korvane"];
                    py::object seed = korvane.attr("get_previous_trading_date")(start_date);
                    py::object closes = korvane.attr("get_price")(stocks, seed, end_date,
                                                                  py::arg("fields") = "close",
                                                                  py::arg("adjust_type") = "post");
                    py::object change =
                        closes.attr("ffill")().attr("pct_change")(py::arg("axis") = 0);
                    return tavrik::get_item(change.attr("iloc"), py::slice(1, {}, {}));
                },
                py::arg("stocks"), py::arg("start_date"), py::arg("end_date"))
            .staticmethod(
                "get_combined_index_components",
                [g](py::object index_name, py::object start_date, py::object end_date) {
                    py::object korvane = g["korvane"];
                    py::object remote = client(g);
                    py::object start = g["ensure_date_int"](start_date);
                    py::object end = g["ensure_date_int"](end_date);
                    py::object data = remote.attr("execute")(
                        "__internal__index_components", py::arg("index_name") = index_name,
                        py::arg("start_date") = start, py::arg("end_date") = end);
                    const bool records = !data.is_none() && py::len(data) > 0;
                    bool fallback = !records;
                    if (records) {
                        py::object pd = g["pd"];
                        py::object first = tavrik::get_item(tavrik::get_item(data, py::int_(0)),
                                                            py::str("trade_date"));
                        fallback = pd.attr("Timestamp")(first) > pd.attr("Timestamp")(start_date);
                    }
                    py::set ids;
                    if (fallback) {
                        py::object members =
                            korvane.attr("index_components")(index_name, start_date);
                        if (!members.is_none()) {
                            for (py::handle id : members) ids.add(id);
                        }
                    }
                    if (records) {
                        for (py::handle record : data) {
                            for (py::handle id :
                                 tavrik::get_item(record, py::str("component_ids"))) {
                                ids.add(id);
                            }
                        }
                    }
                    py::list out = tavrik::to_list(ids);
                    if (PyList_Sort(out.ptr()) < 0) throw py::error_already_set();
                    return out;
                },
                py::arg("index_name"), py::arg("start_date"), py::arg("end_date"))
            .staticmethod(
                "get_style_factor",
                [g](py::object stocks, py::object date, py::object factors) {
                    py::object table =
                        g["korvane"].attr("get_style_factor_exposure")(stocks, date, date, factors);
                    if (table.is_none()) {
                        g["logging"].attr("warning")(
                            py::str("got none style factors at date: {}, ignore.").format(date));
                        return table;
                    }
                    // In place: the caller gets the client's very table, keyed by id alone.
                    table.attr("index") = table.attr("index").attr("droplevel")("date");
                    return table;
                },
                py::arg("stocks"), py::arg("date"), py::arg("factors"))
            .staticmethod(
                "get_market_cap",
                [g](py::object stocks, py::object date) {
                    return g["korvane"].attr("get_factor")(stocks, "market_cap", date, date);
                },
                py::arg("stocks"), py::arg("date"))
            .method(
                "__getattr__", [g](py::object, py::object item) { return g["korvane"].attr(item); },
                py::arg("item"))
            .finish();

    // The class's own methods, held by the functions below (not in a static).
    py::object own_tag = almanac.attr("__dict__")["get_industry_tag"].attr("__func__");
    py::object own_st = almanac.attr("__dict__")["is_st_stock"].attr("__func__");
    py::object own_suspended = almanac.attr("__dict__")["is_suspended"].attr("__func__");
    // Is `data_source`'s `name` the object `own` (a bound method's function, or a static one)?
    auto is_own = [](py::handle data_source, const char* name, py::handle own) {
        py::object found = py::getattr(data_source, name, py::none());
        return found.is(own) || py::getattr(found, "__func__", py::none()).is(own);
    };
    m.def(
        "_status_bits",
        [g, own_st, own_suspended, is_own](py::object data_source, py::object order_book_ids,
                                           py::object dates) {
            if (!is_own(data_source, "is_st_stock", own_st) ||
                !is_own(data_source, "is_suspended", own_suspended)) {
                return py::object(py::none());
            }
            py::object road = py::getattr(g["korvane"], "_status_bits", py::none());
            if (road.is_none()) return road;
            return road(client(g).attr("execute"), order_book_ids, dates);
        },
        py::arg("data_source"), py::arg("order_book_ids"), py::arg("dates"));
    m.def(
        "_industry_categories",
        [g, own_tag, is_own](py::object data_source, py::object order_book_ids, py::object dates) {
            if (!is_own(data_source, "get_industry_tag", own_tag)) return py::object(py::none());
            py::object road = py::getattr(g["korvane"], "_industry_names", py::none());
            if (road.is_none()) return road;
            py::list days;
            py::object timestamp = g["pd"].attr("Timestamp");
            for (py::handle d : dates) days.append(timestamp(d));
            return road(g["korvane"].attr("get_instrument_industry"), order_book_ids, days,
                        py::arg("source") = kIndustrySource);
        },
        py::arg("data_source"), py::arg("order_book_ids"), py::arg("dates"));
}

}  // namespace

TAVRIK_MODULE(almanac, m) {
    m.attr("__doc__") = py::none();
    py::options options;
    options.disable_function_signatures();

    // Imports, in the order the module body makes them.
    m.attr("korvane") = py::module_::import("korvane");
    m.attr("logging") = py::module_::import("logging");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    m.attr("ensure_date_int") = py::module_::import("korvane.validators").attr("ensure_date_int");

    define_almanac(m, Globals(m));
}
