// The context's loading phase (runframe_phases.h): the client's calls and what their
// answers become.  Price leaves are shared out between at most two price calls, each
// korvane's `price_tables` for what the client's `get_price` answers: the parts tables
// are cut from (runframe_price_cut.cpp), or the long answer itself, placed here in
// date-by-instrument tables on the run's dates (a date the client leaves out holds 0,
// like a missing instrument-day).  A field's table is korvane's `factor_table`.
#include "common/ndarray.h"
#include "common/pyobj.h"
#include "core/long_to_wide.h"
#include "core/parallel.h"
#include "tavrik/engine_v2/runframe_phases.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tavrik::runframe {

using namespace pybind11::literals;

using tavrik::bind::out_span;
using tavrik::bind::span_as;

// The price leaves shared out between the post-adjusted and the unadjusted call, and the
// volume leaf whose table decides the trading days.
py::tuple allocate_price_call(const Globals& g, py::object factors) {
    py::object adjusted_set = g["ADJUSTED_PRICING_FACTORS"];
    py::object unadjusted_set = g["UNADJUSTED_PRICING_FACTORS"];
    py::object either_set = g["TURNOVER_NUM_TRADES"];
    py::list adjusted, unadjusted, either;
    for (py::handle f : factors) {
        if (contains(adjusted_set, f)) {
            adjusted.append(f);
        }
        if (contains(unadjusted_set, f)) {
            unadjusted.append(f);
        }
        if (contains(either_set, f)) {
            either.append(f);
        }
    }
    py::object volume = g["VOLUME_FACTOR"];
    py::object volume_unadjusted = g["VOLUME_UNADJUSTED_FACTOR"];
    auto chain = [](const py::list& a, const py::list& b) {
        py::list out;
        for (py::handle x : a) out.append(x);
        for (py::handle x : b) out.append(x);
        return out;
    };
    const bool has_adj = py::len(adjusted) > 0;
    const bool has_unadj = py::len(unadjusted) > 0;
    if (has_adj && !has_unadj) {
        for (py::handle x : either) adjusted.append(x);
        if (!contains(adjusted, volume)) adjusted.append(volume);
        return py::make_tuple(volume, adjusted, py::list());
    }
    if (has_unadj && !has_adj) {
        for (py::handle x : either) unadjusted.append(x);
        if (!contains(unadjusted, volume_unadjusted)) unadjusted.append(volume_unadjusted);
        return py::make_tuple(volume_unadjusted, py::list(), unadjusted);
    }
    if (contains(adjusted, volume)) {
        return py::make_tuple(volume, adjusted, chain(unadjusted, either));
    }
    if (!contains(unadjusted, volume_unadjusted)) unadjusted.append(volume_unadjusted);
    return py::make_tuple(volume_unadjusted, adjusted, chain(unadjusted, either));
}

// The client's `get_factor` answer for one field as a date-by-id table, or None: korvane's
// `factor_table` (a client call of its declared interface), asked for what the client's
// `get_factor` answers.  korvane cuts that table straight from its store for its own
// `get_factor` and asks any other (a replaced one, a stand-in client's) itself.
py::object ensure_data_frame_get_factor(const Globals& g, py::object order_book_ids,
                                        py::object factor, py::object start_date,
                                        py::object end_date, py::object universe) {
    py::object korvane = g["korvane"];
    return korvane.attr("factor_table")(order_book_ids, factor, start_date, end_date,
                                        "universe"_a = universe,
                                        "get_factor"_a = korvane.attr("get_factor"));
}

// The client's answer for one price call: korvane's `price_tables` (a client call of its
// declared interface), asked for what the client's `get_price` answers.  It gives the
// parts the tables are cut from for korvane's own `get_price`, else {"long": the answer of
// the client's `get_price`}, which a replaced or stand-in `get_price` is always asked for.
PriceCall fetch_prices(const Globals& g, py::list leaves, const char* adjust_type, bool mapped,
                       py::handle order_book_ids, py::handle start_date, py::handle end_date) {
    PriceCall call{leaves, py::list(), py::none()};
    py::object mapping = mapped ? g["UNADJUSTED_FIELD_MAPPING"] : py::object(py::none());
    for (py::handle leaf : leaves) {
        py::object name = leaf.attr("name");
        call.fields.append(mapped ? get_item(mapping, name) : name);
    }
    py::object korvane = g["korvane"];
    py::object answer =
        korvane.attr("price_tables")(order_book_ids, start_date, end_date, call.fields, adjust_type,
                                     "get_price"_a = korvane.attr("get_price"));
    PyObject* long_result =
        PyDict_Check(answer.ptr()) ? PyDict_GetItemString(answer.ptr(), "long") : nullptr;
    if (long_result != nullptr) {
        call.result = py::reinterpret_borrow<py::object>(long_result);
    } else {
        call.tables = answer;
    }
    return call;
}

namespace {

// Where the rows of a long client result land in date-by-instrument tables: the same
// tables as unstacking a column at level "order_book_id" and reindexing the rows to the
// run's dates, built from the index codes instead.  Shared by all fields of one result.
struct WideLayout {
    std::vector<std::int64_t> cell;  // per long row: column * rows + row, or -1
    py::object rows;                 // the tables' row index
    py::object columns;              // ids with at least one row, in the level's order
    std::size_t nrows = 0;
    std::size_t ncols = 0;
};

// Calls f(span<const Code> date_codes, span<const Code> id_codes) with the codes in one
// integer type; false when they are not plain signed integer arrays.
template <class F>
bool with_codes(py::array date_codes, py::array id_codes, F&& f) {
    const bool same =
        date_codes.dtype().is(id_codes.dtype()) || date_codes.dtype().equal(id_codes.dtype());
    if (!same || date_codes.dtype().kind() != 'i') {
        date_codes =
            py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>(date_codes);
        id_codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>(id_codes);
    }
    if (!(date_codes.flags() & py::array::c_style)) {
        date_codes = py::array(date_codes.attr("copy")());
    }
    if (!(id_codes.flags() & py::array::c_style)) {
        id_codes = py::array(id_codes.attr("copy")());
    }
    switch (date_codes.itemsize()) {
        case 1: return f(span_as<std::int8_t>(date_codes), span_as<std::int8_t>(id_codes));
        case 2: return f(span_as<std::int16_t>(date_codes), span_as<std::int16_t>(id_codes));
        case 4: return f(span_as<std::int32_t>(date_codes), span_as<std::int32_t>(id_codes));
        case 8: return f(span_as<std::int64_t>(date_codes), span_as<std::int64_t>(id_codes));
        default: return false;
    }
}

// The layout of `result` on the run's dates `index`, or nothing when the result is not a
// non-empty table with a two-level (order_book_id, date) index whose codes place every row
// once; pandas then does the work and raises what it raises.
std::optional<WideLayout> wide_layout(const Globals& g, py::handle result, py::handle index) {
    py::object pd = g["pd"];
    if (!py::isinstance(result, pd.attr("DataFrame")) || py::len(result) == 0) {
        return std::nullopt;
    }
    py::object mi = result.attr("index");
    if (!py::isinstance(mi, pd.attr("MultiIndex")) || py::len(mi.attr("levels")) != 2) {
        return std::nullopt;
    }
    py::list names = to_list(mi.attr("names"));
    py::str ob_name("order_book_id");
    int ob = -1;
    for (int k = 0; k < 2; ++k) {
        py::object name = names[k];
        if (!name.is_none() && name.equal(ob_name)) {
            if (ob >= 0) return std::nullopt;  // ambiguous level
            ob = k;
        }
    }
    if (ob < 0) {
        return std::nullopt;
    }
    const int dl = 1 - ob;
    py::object id_level = mi.attr("levels")[py::int_(ob)];
    py::object date_level = mi.attr("levels")[py::int_(dl)];
    py::array id_codes = mi.attr("codes")[py::int_(ob)];
    py::array date_codes = mi.attr("codes")[py::int_(dl)];

    // reindexing: for each run date, the date code that supplies its row
    py::array_t<std::int64_t> source;
    try {
        source = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>(
            date_level.attr("get_indexer")(index));
    } catch (py::error_already_set&) {
        return std::nullopt;  // e.g. repeated dates in the level
    }
    WideLayout out;
    out.nrows = static_cast<std::size_t>(source.size());
    std::vector<std::int64_t> row_of_date(static_cast<std::size_t>(py::len(date_level)), -1);
    const std::int64_t* src = source.data();
    for (std::size_t r = 0; r < out.nrows; ++r) {
        if (src[r] < 0) continue;
        std::int64_t& row = row_of_date[static_cast<std::size_t>(src[r])];
        if (row >= 0) return std::nullopt;  // a run date listed twice
        row = static_cast<std::int64_t>(r);
    }

    // Columns as pandas' unstack orders them: the level's order when every id has rows,
    // else the order in which the ids first occur (the way it drops unused level entries).
    const std::size_t nids = static_cast<std::size_t>(py::len(id_level));
    std::vector<std::int64_t> col_of_id(nids, -1);
    std::vector<std::int64_t> order;
    out.cell.resize(static_cast<std::size_t>(id_codes.size()));
    if (date_codes.size() != id_codes.size()) {
        return std::nullopt;
    }
    const bool placed = with_codes(date_codes, id_codes, [&](auto dates, auto ids) {
        py::gil_scoped_release nogil;  // plain buffers only
        if (!tavrik::core::first_occurrences(ids, std::span<std::int64_t>{col_of_id}, order)) {
            return false;
        }
        if (order.size() == nids) {
            for (std::size_t c = 0; c < nids; ++c) col_of_id[c] = static_cast<std::int64_t>(c);
        }
        out.ncols = order.size();
        return tavrik::core::wide_cells(dates, ids, row_of_date, col_of_id, out.nrows, out.ncols,
                                        out.cell);
    });
    if (!placed) {
        return std::nullopt;
    }
    py::object columns = id_level;
    if (order.size() != nids) {
        py::array_t<std::int64_t> taken(static_cast<py::ssize_t>(order.size()));
        std::copy(order.begin(), order.end(), taken.mutable_data());
        columns = id_level.attr("take")(taken);
    }
    out.columns = columns.attr("rename")(names[ob]);
    out.rows = py::reinterpret_borrow<py::object>(index);  // what reindex gives
    return out;
}

// A column of the long result as plain float64 values, or an empty array when it is
// anything else (several columns of one name, another dtype).
py::array plain_float_column(const Globals& g, py::handle column, std::size_t rows) {
    if (!py::isinstance(column, g["pd"].attr("Series"))) return py::array();
    py::object dtype = column.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype) || !dtype.equal(py::dtype::of<double>())) {
        return py::array();
    }
    py::array values = tavrik::bind::as_f64(column.attr("to_numpy")());  // contiguous, aligned
    if (values.ndim() != 1 || static_cast<std::size_t>(values.size()) != rows) return py::array();
    return values;
}

}  // namespace

// Stores one date-by-instrument table per leaf of the call, on the run's dates: the
// result's column unstacked at "order_book_id" with 0 where an instrument-day has no row,
// reindexed to `index` (0 again).  Plain float64 results are placed straight from the
// index codes into column-major tables, every field on its own thread; anything else goes
// through pandas.
void store_prices(const Globals& g, PriceCall& call, py::dict& context, py::dict& arrays,
                  py::handle index, py::handle order_book_ids, py::handle start_date,
                  py::handle end_date, const char* adjust_type) {
    if (py::len(call.leaves) == 0) {
        return;
    }
    if (!call.tables.is_none()) {
        if (store_price_tables(g, call, context, arrays, index)) {
            return;
        }
        // parts that do not fit the run's dates (a calendar other than the store's)
        call.result = g["korvane"].attr("get_price")(
            order_book_ids, start_date, end_date, "frequency"_a = "1d",
            "adjust_type"_a = adjust_type, "fields"_a = call.fields, "expect_df"_a = true);
    }
    if (call.result.is_none()) {
        py::object last = py::len(index) > 0 ? py::object(index[py::int_(-1)])
                                             : g["pd"].attr("Timestamp")(end_date);
        raise_unavailable(g, call.leaves[0], last);
    }
    const std::size_t nfields = call.leaves.size();
    std::vector<py::object> columns(nfields);
    for (std::size_t i = 0; i < nfields; ++i) {
        columns[i] = get_item(call.result, call.fields[i]);
    }
    std::optional<WideLayout> layout = wide_layout(g, call.result, index);

    std::vector<py::array> values(nfields);
    std::vector<py::array_t<double, py::array::f_style>> tables(nfields);
    if (layout) {
        for (std::size_t i = 0; i < nfields; ++i) {
            values[i] = plain_float_column(g, columns[i], layout->cell.size());
            if (values[i].size() > 0) {
                tables[i] = py::array_t<double, py::array::f_style>(
                    {static_cast<py::ssize_t>(layout->nrows),
                     static_cast<py::ssize_t>(layout->ncols)});
            }
        }
        std::vector<std::pair<std::span<const double>, std::span<double>>> jobs;
        for (std::size_t i = 0; i < nfields; ++i) {
            if (values[i].size() == 0) continue;
            jobs.emplace_back(span_as<double>(values[i]), out_span(tables[i]));
        }
        {
            py::gil_scoped_release nogil;  // plain buffers only
            const std::span<const std::int64_t> cell{layout->cell};
            // one field per thread
            tavrik::core::parallel_for(
                jobs.size(), static_cast<unsigned>(jobs.size()), [&](auto& claim) {
                    std::size_t k;
                    while (claim(k)) {
                        std::fill(jobs[k].second.begin(), jobs[k].second.end(), 0.0);
                        tavrik::core::scatter_cells(cell, jobs[k].first, jobs[k].second);
                    }
                });
        }
    }
    for (std::size_t i = 0; i < nfields; ++i) {
        if (layout && values[i].size() > 0) {
            values[i] = py::array();
            context[call.leaves[i]] =
                g["pd"].attr("DataFrame")(tables[i], "index"_a = layout->rows,
                                          "columns"_a = layout->columns, "copy"_a = false);
        } else {
            py::object table = columns[i].attr("unstack")("order_book_id", "fill_value"_a = 0);
            context[call.leaves[i]] = table.attr("reindex")(index, "fill_value"_a = 0);
        }
    }
}

}  // namespace tavrik::runframe
