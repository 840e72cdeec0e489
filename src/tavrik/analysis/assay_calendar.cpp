// The analysis driver's rebalancing calendar: the factor table cleaned of infinities and
// lagged, the rebalancing dates the frequency and interval give inside the data source's
// trading dates, the factor values on them, and the forward returns between them.
#include "common/cause.h"
#include "common/pyerr.h"
#include "common/pyobj.h"
#include "common/pystmt.h"
#include "tavrik/analysis/assay_phases.h"

#include <pybind11/pybind11.h>

#include <cstddef>

namespace tavrik::assay::driver {

namespace {

// The rebalancing dates of the lagged table `shifted`, and its values on them.
Calendar calendar_of(const Globals& g, const Args& a, py::handle shifted) {
    auto no_dates = [&]() {
        user_error(
            g,
            py::str(
                "No valid dates for factor analysis from {} to {} with interval {} @ {} frequency")
                .format(a.start_date, a.end_date, a.interval, a.frequency));
    };
    py::object index = shifted.attr("index");
    if (py::len(index) == 0) no_dates();
    py::object first = get_item(index, py::int_(0));
    py::object date_start = first;
    py::object today = g["datetime"].attr("date").attr("today")();
    py::object date_end = g["korvane"].attr("get_previous_trading_date")(today);
    if (is_text(a.frequency, "W")) {
        date_start = date_start.attr("to_period")("W").attr("start_time");
    } else if (is_text(a.frequency, "M")) {
        date_start = date_start.attr("to_period")("M").attr("start_time");
    }
    Calendar cal;
    cal.ori_index = a.data_source.attr("get_trading_dates")(date_start, date_end);
    py::object value_index = g["adjust_index_by_frequency"](cal.ori_index, a.interval, a.frequency);
    if (value_index.is_none() || py::len(value_index) == 0) no_dates();
    if (truth(compare(get_item(value_index, py::int_(0)), Py_LT, first))) {
        value_index = get_item(value_index, py::slice(1, py::len(value_index), 1));
        if (py::len(value_index) == 0) no_dates();
    }
    py::object last = get_item(index, py::int_(-1));
    std::size_t end_pos =
        value_index.attr("searchsorted")(last, py::arg("side") = "right").cast<std::size_t>();
    const std::size_t n = py::len(value_index);
    if (end_pos >= n) end_pos -= 1;
    cal.more_index = get_item(value_index, py::slice(0, static_cast<py::ssize_t>(end_pos + 1), 1));
    value_index = get_item(value_index, py::slice(0, static_cast<py::ssize_t>(end_pos), 1));
    cal.target_value = shifted.attr("reindex")(value_index);
    cal.end_date = get_item(cal.more_index, py::int_(-1));
    if (py::len(cal.target_value) == 0) {
        user_error(g,
                   py::str("Not enough trading days from {} to {} for period {} @ {} frequency. ")
                       .format(g["date2str"](a.start_date), g["date2str"](cal.end_date), a.interval,
                               a.frequency));
    }
    return cal;
}

// The forward returns of the table's instruments between the rebalancing dates, one row per
// rebalancing date.
py::object forward_returns(const Globals& g, const Args& a, const Calendar& cal,
                           py::handle order_book_ids) {
    g["logging"].attr("info")(py::str("load_returns from {} to {} with interval={}, frequency={}")
                                  .format(a.start_date, cal.end_date, a.interval, a.frequency));
    py::object returns;
    try {
        returns = g["load_returns_v2"](order_book_ids, a.start_date, cal.end_date, cal.more_index,
                                       py::arg("data_source") = a.data_source);
    } catch (py::error_already_set& e) {
        // no close at all: say so when the client knows none of the table's instruments
        if (e.matches(g["TavrikUserException"])) {
            add_cause(e, unknown_instruments(a.data_source, order_book_ids));
        }
        throw;
    }
    return get_item(returns.attr("iloc"), py::slice(0, -1, 1));
}

}  // namespace

Calendar rebalancing_calendar(const Globals& g, const Args& a) {
    py::object table = a.full_factor_value;
    py::list order_book_ids = items_of(table.attr("columns"));
    g["_filter_inf_inplace"](table);
    py::object shifted =
        get_item(table.attr("shift")(a.shift).attr("iloc"),
                 py::reinterpret_steal<py::object>(PySlice_New(a.shift.ptr(), Py_None, Py_None)));
    Calendar cal = calendar_of(g, a, shifted);
    cal.returns = forward_returns(g, a, cal, order_book_ids);
    return cal;
}

}  // namespace tavrik::assay::driver
