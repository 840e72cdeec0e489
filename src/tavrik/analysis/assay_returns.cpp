// Forward returns and rebalancing dates of tavrik.analysis.assay.
#include "common/ndarray.h"
#include "common/pyclass.h"
#include "common/pyerr.h"
#include "common/pyobj.h"
#include "common/pystmt.h"
#include "core/forward_returns.h"
#include "core/rebalancing_dates.h"
#include "tavrik/analysis/assay_internal.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace py = pybind11;

namespace tavrik::assay {

namespace {

// Raises "daily return @ {end_date} is missing!" unless `prices` reach `end_date`.  A
// missing or empty price answer has no date to reach it with.
void require_prices_until(const Globals& g, py::handle prices, py::handle end_date) {
    // The None and length tests come first because an empty index has no last label to read. The
    // comparison is strict, so prices whose last date equals `end_date` pass.
    const bool empty = prices.is_none() || py::len(prices.attr("index")) == 0;
    if (empty || compare(get_item(prices.attr("index"), py::int_(-1)), Py_LT,
                         g["pd"].attr("to_datetime")(end_date))
                     .cast<bool>()) {
        raise_with(g["TavrikUserException"],
                   py::str("daily return @ {} is missing!").format(end_date));
    }
}

// What the kernels read: with `rows` dates per instrument, column c occupies values[c * rows] up
// to values[(c + 1) * rows - 1]. A Series counts as one column, and `series` remembers to build a
// Series again from the result.
struct Table {
    bind::f64array values;  // instrument-major: each column's dates contiguous
    std::size_t rows = 0;
    std::size_t cols = 0;
    bool series = false;
};

// The values of a DataFrame (dates x instruments) or a Series (one instrument) as float64,
// each instrument's dates contiguous (pandas' own block layout, so usually without a copy).
Table table_of(const Globals& g, py::handle frame) {
    py::object values = frame.attr("to_numpy")(py::arg("dtype") = "float64",
                                               py::arg("na_value") = g["np"].attr("nan"));
    Table t;
    t.series = py::cast<py::array>(values).ndim() == 1;
    // A DataFrame gives dates x instruments, so its transpose puts instruments on axis 0 and dates
    // on axis 1. Three dates of two instruments become 2 x 3, and the second instrument starts at
    // offset 3. A Series stays one-dimensional, which is why the shapes below are read from
    // different axes.
    t.values = bind::as_f64(t.series ? values : values.attr("T"));
    t.cols = t.series ? 1 : static_cast<std::size_t>(t.values.shape(0));
    t.rows = static_cast<std::size_t>(t.values.shape(t.series ? 0 : 1));
    return t;
}

// A new instrument-major result array of `rows` dates.
py::array_t<double> new_table(const Table& t, std::size_t rows) {
    // The result has as many dimensions as the source had, because `like_table` hands a
    // one-dimensional array to Series and transposes a two-dimensional one for DataFrame.
    return t.series
               ? bind::new_f64({static_cast<py::ssize_t>(rows)})
               : bind::new_f64({static_cast<py::ssize_t>(t.cols), static_cast<py::ssize_t>(rows)});
}

// A new pandas object shaped like `like` (Series or DataFrame) holding `values`.
py::object like_table(const Globals& g, py::handle like, bool series, py::array_t<double> values,
                      py::object index) {
    py::object pd = g["pd"];
    if (series) {
        return pd.attr("Series")(values, py::arg("index") = index,
                                 py::arg("name") = like.attr("name"), py::arg("copy") = false);
    }
    // Transposing turns the instrument-major result back into dates x instruments, and
    // `copy=False` lets pandas take the buffer as it is. The length of `index` must equal the
    // result's `rows`.
    return pd.attr("DataFrame")(values.attr("T"), py::arg("index") = index,
                                py::arg("columns") = like.attr("columns"), py::arg("copy") = false);
}

py::object load_returns_v2(const Globals& g, py::object order_book_ids, py::object start_date,
                           py::object end_date, py::object index, py::object shift,
                           py::object data_source) {
    // A lone id is wrapped in a list for the data source; the flag is kept so that a one-column
    // table can be reduced to a series further down.
    const bool single_id = py::isinstance<py::str>(order_book_ids);
    if (single_id) {
        py::list ids;
        ids.append(order_book_ids);
        order_book_ids = ids;
    }
    if (data_source.is_none()) {
        raise_with(PyExc_TypeError,
                   py::str("load_returns_v2() needs a data_source with get_close_price"));
    }
    py::object close = data_source.attr("get_close_price")(order_book_ids, start_date, end_date);
    // None has no `reindex`, so it must be turned into the missing-return error before that call.
    if (close.is_none()) {
        require_prices_until(g, close, end_date);
    }
    if (single_id && py::isinstance(close, g["pd"].attr("DataFrame")) &&
        py::len(close.attr("columns")) == 1) {
        // One id answers as a one-column table from clients that keep lists as tables;
        // callers of a single id get its series, named after the id.
        close = get_item(close.attr("iloc"),
                         py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0));
    }
    // Dates of `index` without a price become NaN rows. The check that follows looks at `close`
    // and not at `reindexed`, whose last label comes from `index` whether or not a price exists
    // there.
    py::object reindexed = close.attr("reindex")(index);
    require_prices_until(g, close, end_date);

    // Accepts whatever Python treats as an integer, and raises OverflowError instead of clipping a
    // huge one. Since -1 is both a valid shift (the default) and the error return, only
    // PyErr_Occurred tells them apart.
    const long long periods = PyNumber_AsSsize_t(shift.ptr(), PyExc_OverflowError);
    if (periods == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    Table t = table_of(g, reindexed);
    auto out = new_table(t, t.rows);
    {
        py::gil_scoped_release nogil;  // plain buffers only
        const double* in = t.values.data();
        double* dst = out.mutable_data();
        const std::size_t rows = t.rows;
        // Contiguous columns make a block [first, last) a single span. With 250 rows, columns 4 to
        // 7 start at offset 1000 and cover 1000 values, at the same place in input and output.
        for_column_blocks(t.cols, rows, [&](std::size_t first, std::size_t last) {
            core::forward_returns::pct_change_filled_shifted(
                {in + first * rows, (last - first) * rows}, rows, last - first, periods,
                {dst + first * rows, (last - first) * rows});
        });
    }
    return like_table(g, reindexed, t.series, out, reindexed.attr("index"));
}

py::object load_returns(const Globals& g, py::object data_source, py::object order_book_ids,
                        py::object start_date, py::object end_date, py::object interval) {
    py::object changes =
        data_source.attr("get_price_change_rate")(order_book_ids, start_date, end_date);
    require_prices_until(g, changes, end_date);

    // The sampled rows' labels; a zero step fails here with Python's own slicing error.
    py::object index = get_item(changes.attr("index"), py::slice(py::none(), py::none(), interval));
    const long long step = interval.cast<long long>();
    // A negative step slices the index without complaint, walking backwards, so it has to be
    // refused here, before the unsigned conversions below.
    if (step < 1) {
        raise_with(
            PyExc_ValueError,
            py::str("interval must be a positive number of trading days, got {}").format(interval));
    }
    Table t = table_of(g, changes);
    // Counts rows 0, step, 2 * step and so on, to match the labels in `index`: 11 rows at step 5
    // give 10 / 5 + 1 = 3, and 10 rows give 9 / 5 + 1 = 2. Zero rows are handled apart because the
    // unsigned `t.rows - 1` would wrap.
    const std::size_t sampled = t.rows == 0 ? 0 : (t.rows - 1) / static_cast<std::size_t>(step) + 1;
    auto out = new_table(t, sampled);
    {
        py::gil_scoped_release nogil;  // plain buffers only
        core::forward_returns::compound_every(bind::span_of(t.values), t.rows, t.cols,
                                              static_cast<std::size_t>(step), bind::out_span(out));
    }
    return like_table(g, changes, t.series, out, index);
}

py::object adjust_index_by_frequency(const Globals& g, py::object index, py::object interval,
                                     py::object frequency) {
    py::object pd = g["pd"];
    // Daily frequency simply takes every `interval`-th date from the first; unlike weeks and
    // months, it has no negative intervals.
    if (frequency.equal(py::str("D"))) {
        if (compare(interval, Py_LT, py::int_(1)).cast<bool>()) {
            raise_with(g["InvalidArgument"],
                       py::str("expect interval >= 1 for D frequency, got {}.").format(interval));
        }
        return get_item(index, py::slice(py::none(), py::none(), interval));
    }
    // The table holds the largest absolute interval per frequency and also decides which
    // frequencies are known, since `get` answers None for others.
    py::dict mx_itv;
    mx_itv["W"] = 5;
    mx_itv["M"] = 22;
    py::object mx = mx_itv.attr("get")(frequency);
    if (mx.is_none()) {
        raise_with(g["InvalidArgument"],
                   py::str("expect frequency D, W or M, got {!r}.").format(frequency));
    }
    // The sign is dropped for the range check only: for "W", 5 and -5 pass while 0 and 6 are
    // refused.
    py::object abs_interval = py::reinterpret_steal<py::object>(PyNumber_Absolute(interval.ptr()));
    if (!abs_interval) {
        throw py::error_already_set();
    }
    if (compare(abs_interval, Py_LT, py::int_(1)).cast<bool>() ||
        compare(abs_interval, Py_GT, mx).cast<bool>()) {
        raise_with(g["InvalidArgument"],
                   py::str("expect 1 <= abs(interval) <= {mx} for {freq} frequency.")
                       .format(py::arg("mx") = mx, py::arg("freq") = frequency));
    }
    // Remembered before the index may be extended, so that dates beyond the caller's own range can
    // be recognised at the end.
    py::object index_end = get_item(index, py::int_(-1));
    const long long itv = interval.cast<long long>();
    if (itv < 0) {
        // Complete the last period with its trading days still to come.
        py::object period = index_end.attr("to_period")(frequency);
        // Counting from a period's end needs its real end. If the index stops on a Wednesday,
        // interval -1 would otherwise take that Wednesday for the week's last trading day. The
        // answer covers the whole period, so `unique` removes the days already present.
        py::object days = g["korvane"].attr("get_trading_dates")(period.attr("start_time"),
                                                                 period.attr("end_time"));
        index = index.attr("append")(pd.attr("to_datetime")(days)).attr("unique")();
    }
    auto codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
        index.attr("to_period")(frequency).attr("asi8"));
    if (!codes) {
        throw py::error_already_set();
    }
    std::vector<std::size_t> picked;
    {
        py::gil_scoped_release nogil;  // plain buffers only
        // Days of one period share a code. The one-based interval becomes a zero-based position, 3
        // giving 2, while a negative one already counts from the end, as -1 does. A period needs
        // at least abs(interval) days to have such a day.
        picked = core::rebalancing_dates::pick_per_period(
            {codes.data(), static_cast<std::size_t>(codes.size())},
            static_cast<std::size_t>(std::llabs(itv)), itv > 0 ? itv - 1 : itv);
    }
    // Callers get None, not an empty index, when nothing is picked; reading the last date below
    // also relies on there being one.
    if (picked.empty()) {
        return py::none();
    }
    py::array_t<std::int64_t> positions(static_cast<py::ssize_t>(picked.size()));
    auto* pos = positions.mutable_data();
    for (std::size_t i = 0; i < picked.size(); ++i) {
        pos[i] = static_cast<std::int64_t>(picked[i]);
    }
    py::object dates = index.attr("take")(positions);
    // Only the last period was extended, so only its pick can lie after `index_end`. With the
    // index ending on a Wednesday of a full week, -1 picks Friday, which is dropped, while -3
    // picks Wednesday, which stays.
    if (compare(get_item(dates, py::int_(-1)), Py_GT, index_end).cast<bool>()) {
        dates = get_item(dates, py::slice(py::none(), py::int_(-1), py::none()));
    }
    return pd.attr("to_datetime")(dates.attr("values"));
}

}  // namespace

void register_returns(py::module_& m) {
    Globals g(m);
    // The lambda holds its own copy of `g`, because the local one ends when registration returns.
    m.def(
        "load_returns",
        [g](py::object data_source, py::object order_book_ids, py::object start_date,
            py::object end_date, py::object interval) {
            return load_returns(g, data_source, order_book_ids, start_date, end_date, interval);
        },
        py::arg("data_source"), py::arg("order_book_ids"), py::arg("start_date"),
        py::arg("end_date"), py::arg("interval"));
    // The argument order differs from `load_returns`: `data_source` comes last and may be omitted
    // here, but the function then raises TypeError.
    m.def(
        "load_returns_v2",
        [g](py::object order_book_ids, py::object start_date, py::object end_date, py::object index,
            py::object shift, py::object data_source) {
            return load_returns_v2(g, order_book_ids, start_date, end_date, index, shift,
                                   data_source);
        },
        py::arg("order_book_ids"), py::arg("start_date"), py::arg("end_date"), py::arg("index"),
        py::arg("shift") = -1, py::arg("data_source") = py::none());
}

void register_rebalancing(py::module_& m) {
    Globals g(m);
    // With both defaults, interval 1 at daily frequency, the index comes back with all its dates.
    m.def(
        "adjust_index_by_frequency",
        [g](py::object index, py::object interval, py::object frequency) {
            return adjust_index_by_frequency(g, index, interval, frequency);
        },
        py::arg("index"), py::arg("interval") = 1, py::arg("frequency") = "D");
}

}  // namespace tavrik::assay
