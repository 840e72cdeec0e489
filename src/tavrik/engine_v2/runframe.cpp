// tavrik.engine_v2.runframe: the execution context of one evaluation.
//
// `ThreadingRunframe(leaves, order_book_ids, start_date, end_date, universe=None)` starts
// loading every leaf's data through the market-data client:
//   - non-price fields and user-defined leaves as tasks on the class's shared pool of 4
//     threads (submitted first, so they overlap with everything below);
//   - price fields at once, in at most two `get_price` calls (post-adjusted and
//     unadjusted), one of which always carries the volume that decides the trading days;
//   - the trading calendar of the range (`index`);
//   - the universe mask, when a universe is given.
// The engine then reads values back with `get_mask_for`, `get_factor_value` and `update`;
// its compiled plans read the tables through `_plan_view()`, a typed view of them
// (compiled/context_view.h).
//
// Every table is served on the run's dates: price tables are reindexed to `index` when
// they are loaded (0 where the client has no row, like a missing instrument-day), and
// other tables when they are first served (NaN), after the missing-data check has looked
// at the dates the client delivered.  So a date the client leaves out can never move
// values onto another day.
//
// Reading back is cheap once a table is served: a table on the run's own dates is only
// checked for being empty; the price tables share one column index (kept across contexts
// for the same ids, so pandas hashes the labels once, see `shared_columns`), and other
// tables take it over when their labels are the same; an instrument's values come straight
// from the array a price table was cut into while the table in the context still holds it.
//
// The pool is a class attribute and lives for the process.  Its workers run only the load
// functions; they never touch a context.  A process forked after the import inherits the
// pool object without its threads: the first context made in the child replaces it with a
// fresh pool.  A context made on one of the pool's own threads (a user-defined leaf that
// evaluates another factor) runs its loads inline: waiting on the pool from inside it
// would deadlock once every worker waits.  Module globals (`korvane`, `pd`, `np`, the
// tables, ...) are looked up at each call.
#include "common/ndarray.h"
#include "common/pyclass.h"
#include "common/pyerr.h"
#include "common/pyint.h"
#include "common/pyobj.h"
#include "common/recent.h"
#include "common/recycled.h"
#include "compiled/context_view.h"
#include "core/day_masks.h"
#include "core/long_to_wide.h"
#include "core/parallel.h"
#include "core/price_tables.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

using tavrik::ClassBuilder;
using tavrik::contains;
using tavrik::get_item;
using tavrik::Globals;
using tavrik::raise_with;
using tavrik::to_list;

namespace {

using tavrik::slice_from;
using tavrik::bind::f64array;
using tavrik::bind::out_span;
using tavrik::bind::out_span_as;
using tavrik::bind::span_as;
using tavrik::bind::span_of;

// "factor {}@{} not available", named by the node's `name` (its repr for nodes without
// one) and dated by the run's last trading date.
[[noreturn]] void raise_unavailable(const Globals& g, py::handle factor, py::handle last_date) {
    py::object name =
        py::hasattr(factor, "name") ? factor.attr("name") : py::object(py::repr(factor));
    raise_with(g["TavrikDataUnavailable"],
               py::str("factor {}@{} not available").format(name, last_date.attr("date")()));
}

// pandas' to_datetime of the client's trading dates.  A plain DatetimeIndex of
// datetime64[ns] is what to_datetime hands back unchanged (the very object), after
// looking for repeated dates to cache; it is taken as it is.
py::object as_datetime_index(const Globals& g, py::object dates) {
    py::object pd = g["pd"];
    if (py::type::handle_of(dates).is(pd.attr("DatetimeIndex")) &&
        py::str(dates.attr("dtype")).equal(py::str("datetime64[ns]"))) {
        return dates;
    }
    return pd.attr("to_datetime")(dates);
}

// ---------------------------------------------------------------------------------------
// Price allocation
// ---------------------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------------------

// The client's `get_factor` answer for one field, unstacked at "order_book_id".  The
// package's own client cuts that table straight from whole columns for its own
// `get_factor` (`_factor_table`); any other client, or a replaced `get_factor`, is asked
// through `get_factor`.
py::object ensure_data_frame_get_factor(const Globals& g, py::object order_book_ids,
                                        py::object factor, py::object start_date,
                                        py::object end_date, py::object universe) {
    py::object korvane = g["korvane"];
    if (py::hasattr(korvane, "_factor_table")) {
        py::object table = korvane.attr("_factor_table")(korvane.attr("get_factor"), order_book_ids,
                                                         factor, start_date, end_date, universe);
        if (!table.is_none()) {
            return table;
        }
    }
    py::object df = korvane.attr("get_factor")(order_book_ids, factor, start_date, end_date,
                                               "universe"_a = universe, "expect_df"_a = true);
    if (df.is_none()) {
        return py::none();
    }
    return get_item(df, factor).attr("unstack")("order_book_id");
}

struct PriceCall {
    py::list leaves;
    py::list fields;  // the names requested from the client, in the order of `leaves`
    py::object result;
    // Date-by-id tables straight from the client: (ids, {field: table}), or None.
    py::object tables = py::none();
};

// The client's `get_price` answer, unstacked, without the long table: the package's own
// client offers it (`_price_tables`) for its own `get_price` only, so a client or a
// `get_price` replaced by a test or a researcher is always asked through `get_price`.
py::object client_price_tables(const Globals& g, const py::list& fields, const char* adjust_type,
                               py::handle order_book_ids, py::handle start_date,
                               py::handle end_date) {
    py::object korvane = g["korvane"];
    if (!py::hasattr(korvane, "_price_tables")) {
        return py::none();
    }
    return korvane.attr("_price_tables")(korvane.attr("get_price"), order_book_ids, start_date,
                                         end_date, fields, adjust_type);
}

PriceCall fetch_prices(const Globals& g, py::list leaves, const char* adjust_type, bool mapped,
                       py::handle order_book_ids, py::handle start_date, py::handle end_date) {
    PriceCall call{leaves, py::list(), py::none()};
    py::object mapping = mapped ? g["UNADJUSTED_FIELD_MAPPING"] : py::object(py::none());
    for (py::handle leaf : leaves) {
        py::object name = leaf.attr("name");
        call.fields.append(mapped ? get_item(mapping, name) : name);
    }
    call.tables =
        client_price_tables(g, call.fields, adjust_type, order_book_ids, start_date, end_date);
    if (call.tables.is_none()) {
        call.result = g["korvane"].attr("get_price")(
            order_book_ids, start_date, end_date, "frequency"_a = "1d",
            "adjust_type"_a = adjust_type, "fields"_a = call.fields, "expect_df"_a = true);
    }
    return call;
}

// `value` as a contiguous span of T (bool for std::uint8_t); empty when it is not an array of
// exactly `size` entries of T's kind.  The array is held in `keep` while the span is used.
template <class T>
std::span<const T> array_span(py::handle value, std::size_t size, std::vector<py::array>& keep) {
    if (!py::isinstance<py::array>(value)) return {};
    py::array a = py::reinterpret_borrow<py::array>(value);
    constexpr char kind = std::is_same_v<T, std::uint8_t> ? 'b' : std::is_integral_v<T> ? 'i' : 'f';
    if (a.dtype().kind() != kind || a.itemsize() != sizeof(T) ||
        !(a.flags() & py::array::c_style) || static_cast<std::size_t>(a.size()) != size) {
        return {};
    }
    keep.push_back(a);
    return span_as<T>(a);
}

// Column indexes shared by the context's tables and by the contexts that follow: pandas
// builds an index's hash table (for label lookups) once per index object, and the compiled
// evaluation recognises a table's columns by identity, so one object per set of ids spares
// both work per table and per call.  The module's `_shared_columns` keeps the latest few as
// [ids, index] pairs, newest first: `ids` is the list an index of the price tables was made
// from, or None for a loaded table's own index kept for the tables that follow.  An index
// whose name was changed meanwhile is not handed out again.
constexpr std::size_t kSharedColumns = 4;

// Whether `index` may be handed out: a plain index still named "order_book_id".
bool shareable(const Globals& g, py::handle index) {
    return py::type::handle_of(index).is(g["pd"].attr("Index")) &&
           py::object(index.attr("name")).equal(py::str("order_book_id"));
}

// The column index "order_book_id" of the price tables served for `ids`.
py::object shared_columns(const Globals& g, const py::list& ids) {
    py::list memo = tavrik::recent_entries(g, "_shared_columns");
    // a snapshot: the comparisons may run Python code, and another thread change the memo
    for (py::handle entry : to_list(memo)) {
        py::object seen = entry.cast<py::tuple>()[0];
        py::object index = entry.cast<py::tuple>()[1];
        if (!seen.is_none() && shareable(g, index) && (seen.is(ids) || seen.equal(ids))) {
            tavrik::move_first(memo, entry);
            return index;
        }
    }
    py::object index = g["pd"].attr("Index")(ids, "name"_a = "order_book_id");
    tavrik::remember_first(memo, py::make_tuple(to_list(ids), index), kSharedColumns);
    return index;
}

// `table` with a shared column index in place of its own when one holds the same labels
// (same dtype and name too); else `table` as it is, its index kept for the tables that
// follow.
py::object with_shared_columns(const Globals& g, py::object table) {
    py::object columns = table.attr("columns");
    if (!shareable(g, columns)) return table;
    py::list memo = tavrik::recent_entries(g, "_shared_columns");
    py::object dtype = columns.attr("dtype");
    for (py::handle entry : to_list(memo)) {
        py::object index = entry.cast<py::tuple>()[1];
        if (index.is(columns)) {
            tavrik::move_first(memo, entry);
            return table;
        }
        if (shareable(g, index) && py::len(index) == py::len(columns) &&
            py::object(index.attr("dtype")).equal(dtype) &&
            py::bool_(index.attr("equals")(columns))) {
            tavrik::move_first(memo, entry);
            return table.attr("set_axis")(index, "axis"_a = 1);
        }
    }
    tavrik::remember_first(memo, py::make_tuple(py::none(), columns), kSharedColumns);
    return table;
}

// The trading days of a column-major volume table, one bit per day (volume above 0):
// column c's days in words [c * w, (c + 1) * w) of a read-only uint64 array of shape
// (columns, w), w = ceil(days / 64), day r at bit r % 64 of word r / 64.  The compiled
// plans read them instead of the volume table (compiled/plan.h, Run::valid_bits).
py::object trading_day_bits(const py::array_t<double, py::array::f_style>& volume) {
    const auto ndays = static_cast<std::size_t>(volume.shape(0));
    const auto ncols = static_cast<std::size_t>(volume.shape(1));
    const std::size_t words = (ndays + 63) / 64;
    py::array_t<std::uint64_t> bits(
        {static_cast<py::ssize_t>(ncols), static_cast<py::ssize_t>(words)});
    const double* v = volume.data();
    std::uint64_t* out = bits.mutable_data();
    {
        py::gil_scoped_release nogil;  // plain buffers only
        tavrik::core::trading_day_bits({v, ndays * ncols}, ndays, {out, ncols * words});
    }
    bits.attr("setflags")("write"_a = false);
    return bits;
}

// The price tables a client lets the engine keep, for the contexts that follow over the
// same ids and days: its `_price_tables` parts may name a cache and the key of what the
// tables are cut from (`shared`, korvane's panel cache), under which each field's table
// is kept as (table, array, days): days are the trading-day bits of a volume table (see
// trading_day_bits), else None.  A kept table is never handed out itself: contexts take
// shallow copies and hold the kept table while they live, so pandas copies any of their
// tables before writing into it and a kept array never changes.
class SharedTables {
public:
    SharedTables(py::handle parts, std::size_t ndays, std::size_t ncols)
        : ndays_(ndays), ncols_(ncols) {
        if (!PyDict_Check(parts.ptr())) return;
        PyObject* shared = PyDict_GetItemString(parts.ptr(), "shared");  // borrowed
        if (shared == nullptr || !PyTuple_Check(shared) || PyTuple_GET_SIZE(shared) != 2 ||
            !PyTuple_Check(PyTuple_GET_ITEM(shared, 1))) {
            return;
        }
        cache_ = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(shared, 0));
        key_ = py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(shared, 1));
    }

    explicit operator bool() const { return static_cast<bool>(cache_); }

    // The kept (table, array, days) of `field`, or nothing.
    py::object find(py::handle field) const {
        if (!cache_) return {};
        py::object entry = cache_.attr("get")(key_of(field));
        if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 3) return {};
        py::handle array = PyTuple_GET_ITEM(entry.ptr(), 1);
        if (!py::isinstance<py::array_t<double>>(array)) return {};
        auto a = py::reinterpret_borrow<py::array>(array);
        if (a.ndim() != 2 || static_cast<std::size_t>(a.shape(0)) != ndays_ ||
            static_cast<std::size_t>(a.shape(1)) != ncols_) {
            return {};
        }
        return entry;
    }

    void keep(py::handle field, py::handle made) const {
        if (!cache_) return;
        const auto nbytes = static_cast<py::ssize_t>(ndays_ * ncols_ * sizeof(double));
        cache_.attr("put")(key_of(field), made, nbytes);
    }

private:
    py::tuple key_of(py::handle field) const {
        py::object key =
            tavrik::steal_or_throw(PySequence_Concat(key_.ptr(), py::make_tuple(field).ptr()));
        return py::reinterpret_steal<py::tuple>(key.release());
    }

    py::object cache_;
    py::tuple key_;
    std::size_t ndays_, ncols_;
};

// Stores one table per leaf of the call, cut from the client's whole columns (its
// `_price_tables` parts) on the run's dates; false (nothing stored) when the parts do not
// cover exactly those dates or are not what they should be.
bool store_price_tables(const Globals& g, const PriceCall& call, py::dict& context,
                        py::dict& arrays, py::handle index) {
    py::handle parts = call.tables;
    const std::size_t ndays = static_cast<std::size_t>(py::len(index));
    const auto lo = get_item(parts, py::str("lo")).cast<std::size_t>();
    const auto hi = get_item(parts, py::str("hi")).cast<std::size_t>();
    py::list ids = to_list(get_item(parts, py::str("ids")));
    py::array has_row = get_item(parts, py::str("has_row"));
    if (hi < lo || hi - lo != ndays || has_row.ndim() != 2) {
        return false;
    }
    const std::size_t nall = static_cast<std::size_t>(has_row.shape(0));
    const std::size_t ncal = static_cast<std::size_t>(has_row.shape(1));
    const std::size_t ncols = ids.size();
    std::vector<py::array> keep;
    tavrik::core::PriceCut cut;
    cut.ncal = ncal;
    cut.lo = lo;
    cut.hi = hi;
    cut.rows = array_span<std::int64_t>(get_item(parts, py::str("rows")), ncols, keep);
    cut.has_row = array_span<std::uint8_t>(has_row, nall * ncal, keep);
    if (hi > ncal || cut.rows.size() != ncols || cut.has_row.size() != nall * ncal) {
        return false;
    }
    for (std::int64_t r : cut.rows) {
        if (r < 0 || static_cast<std::size_t>(r) >= nall) return false;
    }
    py::object factor = get_item(parts, py::str("factor"));
    if (!factor.is_none()) {
        cut.factor = array_span<double>(factor, nall * ncal, keep);
        if (cut.factor.size() != nall * ncal) return false;
    }
    py::object latest = get_item(parts, py::str("latest"));
    if (!latest.is_none()) {
        cut.latest = array_span<double>(latest, ncols, keep);
        if (cut.latest.size() != ncols) return false;
    }
    py::object values = get_item(parts, py::str("values"));
    py::object scale = get_item(parts, py::str("scale"));
    const std::size_t nfields = call.leaves.size();
    const SharedTables shared(parts, ndays, ncols);
    std::vector<py::object> made(nfields);  // per field: (table, array), kept or cut here
    std::vector<tavrik::core::PriceField> fields;
    std::vector<std::size_t> cut_fields;
    for (std::size_t i = 0; i < nfields; ++i) {
        made[i] = shared.find(call.fields[i]);
        if (made[i]) continue;
        tavrik::core::PriceField field;
        field.whole = array_span<double>(get_item(values, call.fields[i]), nall * ncal, keep);
        if (field.whole.size() != nall * ncal) return false;
        const int k = get_item(scale, call.fields[i]).cast<int>();
        field.adjust = k > 0   ? tavrik::core::Adjustment::times
                       : k < 0 ? tavrik::core::Adjustment::divided
                               : tavrik::core::Adjustment::none;
        fields.push_back(field);
        cut_fields.push_back(i);
    }
    std::vector<py::array_t<double, py::array::f_style>> tables(fields.size());
    for (std::size_t f = 0; f < fields.size(); ++f) {
        // every item is written below
        tables[f] = tavrik::bind::recycled_f64_f(static_cast<py::ssize_t>(ndays),
                                                 static_cast<py::ssize_t>(ncols));
        fields[f].out = out_span(tables[f]);
    }
    if (!fields.empty()) {
        py::gil_scoped_release nogil;  // plain buffers only
        // every field of a chunk of columns at once: each column's row flags and factors
        // are read once
        constexpr std::size_t kColumnsPerChunk = 32;
        const std::size_t nchunks = (ncols + kColumnsPerChunk - 1) / kColumnsPerChunk;
        const unsigned threads = static_cast<unsigned>(
            std::min<std::size_t>(nchunks, std::max(1u, std::thread::hardware_concurrency())));
        tavrik::core::parallel_for(nchunks, threads, [&](auto& claim) {
            std::vector<double> scratch(ndays);
            std::size_t c;
            while (claim(c)) {
                const std::size_t first = c * kColumnsPerChunk;
                const std::size_t last = std::min(ncols, first + kColumnsPerChunk);
                tavrik::core::cut_price_tables(cut, fields, first, last, scratch);
            }
        });
    }
    py::object pd = g["pd"];
    py::object columns = shared_columns(g, ids);
    for (std::size_t f = 0; f < fields.size(); ++f) {
        const std::size_t i = cut_fields[f];
        py::object table = pd.attr("DataFrame")(tables[f], "index"_a = index, "columns"_a = columns,
                                                "copy"_a = false);
        py::object days = py::none();
        if (shared) {
            if (py::str(call.fields[i]).equal(py::str("volume"))) {
                days = trading_day_bits(tables[f]);
            }
            tables[f].attr("setflags")("write"_a = false);  // the cache's: nobody writes it
        }
        made[i] = py::make_tuple(table, tables[f], days);
        shared.keep(call.fields[i], made[i]);
    }
    for (std::size_t i = 0; i < nfields; ++i) {
        py::object table = made[i][py::int_(0)];
        py::object array = made[i][py::int_(1)];
        if (shared) {
            // the kept table itself never leaves: a shallow copy, which pandas copies
            // before anything writes into it, on this run's own index and columns; the
            // context holds the kept table (so that copy is always made) and its days
            py::object kept = table;
            table = kept.attr("copy")("deep"_a = false);
            table.attr("index") = index;
            table.attr("columns") = columns;
            arrays[call.leaves[i]] = py::make_tuple(table, array, kept, made[i][py::int_(2)]);
        } else {
            arrays[call.leaves[i]] = py::make_tuple(table, array);
        }
        context[call.leaves[i]] = table;
    }
    return true;
}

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

// ---------------------------------------------------------------------------------------
// Universe mask
// ---------------------------------------------------------------------------------------

// 'YYYY-MM-DD' of a listing entry; other date objects are converted.
std::string date_text(const Globals& g, py::handle value) {
    if (py::isinstance<py::str>(value)) {
        return value.cast<std::string>();
    }
    return g["pd"].attr("Timestamp")(value).attr("strftime")("%Y-%m-%d").cast<std::string>();
}

// Universe "all": each requested common stock from its listing day up to the day before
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

// ---------------------------------------------------------------------------------------
// ThreadingRunframe
// ---------------------------------------------------------------------------------------

constexpr int kLoadingThreads = 4;

// Set on the loading pool's worker threads by the pool's initializer.
thread_local bool on_loading_thread = false;

py::object make_loading_pool(const Globals& g) {
    py::object pool = g["ThreadPool"](kLoadingThreads, "initializer"_a = g["_mark_loading_thread"]);
    py::dict globals = g.dict();
    globals["_pool"] = pool;
    globals["_pool_pid"] = py::int_(static_cast<long>(::getpid()));
    return pool;
}

// The pool the context submits to.  The shared pool made in another process (before a
// fork) has no threads here: it is replaced, for the class, by a new one.
py::object loading_pool(const Globals& g, py::handle self) {
    py::object pool = self.attr("pool");
    if (pool.is(g["_pool"]) && g["_pool_pid"].cast<long>() != static_cast<long>(::getpid())) {
        pool = make_loading_pool(g);
        g["ThreadingRunframe"].attr("pool") = pool;
    }
    return pool;
}

// func(*args) on the pool, or at once when this thread is one of the pool's own.
py::object submit_load(py::handle pool, py::handle func, py::tuple args) {
    if (on_loading_thread) {
        PyObject* r = PyObject_Call(func.ptr(), args.ptr(), nullptr);
        if (r == nullptr) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(r);
    }
    return pool.attr("apply_async")(func, "args"_a = args);
}

void construct(const Globals& g, py::object self, py::object leaves, py::object order_book_ids,
               py::object start_date, py::object end_date, py::object universe) {
    py::object pricing_factors = g["PRICING_FACTORS"];
    py::object user_leaf = g["UserDefinedLeafFactor"];
    py::object pool = loading_pool(g, self);

    py::list non_pricing, pricing;
    for (py::handle leaf : leaves) {
        (contains(pricing_factors, leaf) ? pricing : non_pricing).append(leaf);
    }

    py::dict context;
    self.attr("_context") = context;
    for (py::handle leaf : non_pricing) {
        if (py::isinstance(leaf, user_leaf)) {
            continue;
        }
        context[leaf] = submit_load(
            pool, g["_ensure_data_frame_get_factor"],
            py::make_tuple(order_book_ids, leaf.attr("name"), start_date, end_date, universe));
    }
    for (py::handle leaf : leaves) {
        if (py::isinstance(leaf, user_leaf)) {
            context[leaf] = submit_load(pool, leaf.attr("execute"),
                                        py::make_tuple(order_book_ids, start_date, end_date));
        }
    }

    py::tuple allocation = g["_allocate_price_call"](pricing);
    self.attr("_volume_factor") = allocation[0];
    py::list adjusted = allocation[1];
    py::list unadjusted = allocation[2];
    PriceCall adjusted_call{adjusted, py::list(), py::none()};
    PriceCall unadjusted_call{unadjusted, py::list(), py::none()};
    if (py::len(adjusted) > 0) {
        adjusted_call =
            fetch_prices(g, adjusted, "post_volume", false, order_book_ids, start_date, end_date);
    }
    if (py::len(unadjusted) > 0) {
        unadjusted_call =
            fetch_prices(g, unadjusted, "none", true, order_book_ids, start_date, end_date);
    }

    py::object index =
        as_datetime_index(g, g["korvane"].attr("get_trading_dates")(start_date, end_date));
    self.attr("index") = index;
    py::dict arrays;
    self.attr("_arrays") = arrays;
    store_prices(g, adjusted_call, context, arrays, index, order_book_ids, start_date, end_date,
                 "post_volume");
    store_prices(g, unadjusted_call, context, arrays, index, order_book_ids, start_date, end_date,
                 "none");

    self.attr("mask") = py::none();
    if (!universe.is_none()) {
        if (universe.equal(py::str("all"))) {
            self.attr("mask") = listing_universe(g, order_book_ids, index);
        } else {
            self.attr("mask") =
                index_universe(g, universe, order_book_ids, start_date, end_date, index);
        }
    }
    self.attr("_mask_ob") = py::none();
    self.attr("_mask") = py::none();
}

// The array the context cut its stored table of `factor` into, while `frame` (that stored
// table) still holds it, and the trading-day bits kept with it (None when there are none);
// nothing when the table is not one the context made or no longer holds that array.
struct OwnArray {
    py::array array;
    py::object days;
};

std::optional<OwnArray> own_array(py::handle self, py::handle factor, py::handle frame) {
    py::object arrays = py::getattr(self, "_arrays", py::none());
    if (!PyDict_Check(arrays.ptr())) return std::nullopt;
    PyObject* entry = PyDict_GetItemWithError(arrays.ptr(), factor.ptr());  // borrowed
    if (entry == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
    }
    py::tuple made = py::reinterpret_borrow<py::tuple>(entry);
    if (!frame.is(py::object(made[0]))) return std::nullopt;
    py::array own = made[1];
    py::array values = frame.attr("to_numpy")();  // a view of its one block, or a copy
    if (values.data() != own.data() || values.ndim() != 2 || values.shape(0) != own.shape(0) ||
        values.shape(1) != own.shape(1) || values.strides(0) != own.strides(0) ||
        values.strides(1) != own.strides(1)) {
        return std::nullopt;
    }
    return OwnArray{own, made.size() == 4 ? py::object(made[3]) : py::object(py::none())};
}

// Column `order_book_id` of `frame`, the context's stored table of `factor`, as a view of
// the array the context cut it into; nothing when the table is not one the context made
// (or no longer holds that array), or the id is not a single plain label of its columns.
// Spares pandas' column lookup, which the first time on each table indexes its blocks.
py::object own_column(py::handle self, py::handle factor, py::handle frame,
                      py::handle order_book_id) {
    if (!PyUnicode_CheckExact(order_book_id.ptr())) return {};
    const std::optional<OwnArray> made = own_array(self, factor, frame);
    if (!made) return {};
    const py::array& own = made->array;
    py::object position;
    try {
        position = frame.attr("columns").attr("get_loc")(order_book_id);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        return {};
    }
    if (!PyLong_CheckExact(position.ptr())) return {};  // a repeated label
    const py::ssize_t j = position.cast<py::ssize_t>();
    if (j < 0 || j >= own.shape(1)) return {};
    const auto* base = static_cast<const char*>(own.data()) + j * own.strides(1);
    py::array column(own.dtype(), {own.shape(0)}, {own.strides(0)}, base, own);
    column.attr("setflags")("write"_a = false);  // as pandas hands its columns out
    return column;
}

// The typed view compiled plans read the context through (compiled/context_view.h).
class PlanView final : public tavrik::compiled::ContextView {
public:
    PlanView(Globals g, py::object self) : g_(std::move(g)), self_(std::move(self)) {}

    py::object dates() const override { return self_.attr("index"); }

    tavrik::compiled::TableView volume() const override {
        return table(self_.attr("_volume_factor"));
    }

    tavrik::compiled::TableView stored(py::handle node) const override {
        tavrik::compiled::TableView v;
        py::object context = self_.attr("_context");
        if (!PyDict_Check(context.ptr())) return v;
        PyObject* value = PyDict_GetItemWithError(context.ptr(), node.ptr());  // borrowed
        if (value == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return v;
        }
        v.value = py::reinterpret_borrow<py::object>(value);
        if (py::type::handle_of(v.value).is(g_["pd"].attr("DataFrame"))) {
            py::object index = self_.attr("index");
            v.settled = py::len(index) > 0 && py::object(v.value.attr("index")).is(index) &&
                        py::len(v.value.attr("columns")) > 0;
        }
        return v;
    }

    tavrik::compiled::TableView table(py::handle node) const override {
        tavrik::compiled::TableView v = stored(node);
        if (!v.value) return v;
        if (const std::optional<OwnArray> own = own_array(self_, node, v.value)) {
            v.values = own->array;
            if (!own->days.is_none()) v.valid_bits = own->days;
        }
        return v;
    }

private:
    Globals g_;
    py::object self_;
};

py::capsule plan_view(const Globals& g, py::object self) {
    return py::capsule(static_cast<tavrik::compiled::ContextView*>(new PlanView(g, self)),
                       tavrik::compiled::kContextViewCapsule, [](PyObject* capsule) {
                           delete static_cast<tavrik::compiled::ContextView*>(PyCapsule_GetPointer(
                               capsule, tavrik::compiled::kContextViewCapsule));
                       });
}

py::object get_mask_for(const Globals& g, py::object self, py::object order_book_id) {
    if (py::object(self.attr("_mask_ob")).equal(order_book_id)) {
        return self.attr("_mask");
    }
    py::object volume_factor = self.attr("_volume_factor");
    py::object frame = get_item(self.attr("_context"), volume_factor);
    py::object column;
    py::object values = own_column(self, volume_factor, frame, order_book_id);
    if (!values) {
        try {
            column = get_item(frame, order_book_id);
            values = column.attr("values");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyError)) {
                throw;
            }
        }
    }
    py::object mask;
    if (!values) {
        mask = g["np"].attr("repeat")(false, py::len(frame.attr("index")));
    } else {
        f64array volume = g["np"].attr("asarray")(values, "dtype"_a = "float64");
        py::array out(py::dtype::of<bool>(), std::vector<py::ssize_t>{volume.size()});
        std::span<std::uint8_t> bytes = out_span_as<std::uint8_t>(out);
        std::span<const double> values = span_of(volume);
        {
            py::gil_scoped_release nogil;  // raw buffers only
            tavrik::core::traded_mask(values, bytes);
        }
        mask = out;
    }
    self.attr("_mask_ob") = order_book_id;
    self.attr("_mask") = mask;
    return mask;
}

py::object get_factor_value(const Globals& g, py::object self, py::object factor,
                            py::object order_book_id) {
    py::object pd = g["pd"];
    py::object np = g["np"];
    py::object context = self.attr("_context");
    py::object value = get_item(context, factor);
    if (py::isinstance(value, g["AsyncResult"])) {
        value = value.attr("get")();
        context[factor] = value;
    }
    py::object index = self.attr("index");
    const bool is_frame = py::isinstance(value, pd.attr("DataFrame"));
    if (value.is_none()) {
        raise_unavailable(g, factor, index[py::int_(-1)]);
    }
    if (is_frame) {
        py::object frame_index = value.attr("index");
        // A table already on the run's own dates (the context's price tables, and every
        // table once served) has nothing to compare but its size.
        const bool own_dates = frame_index.is(index) && !py::bool_(index.attr("hasnans"));
        if (py::bool_(value.attr("empty")) ||
            (!own_dates && py::bool_(frame_index[py::int_(-1)].not_equal(index[py::int_(-1)])))) {
            raise_unavailable(g, factor, index[py::int_(-1)]);
        }
        if (!frame_index.is(index)) {
            // A date the client left out becomes NaN instead of shifting later values.  The
            // stored table then carries the run's own index, so later requests skip this.
            value = py::bool_(frame_index.attr("equals")(index))
                        ? value.attr("set_axis")(index, "axis"_a = 0)
                        : value.attr("reindex")(index);
            value = with_shared_columns(g, value);
            context[factor] = value;
        }
    }

    py::object mask = self.attr("get_mask_for")(order_book_id);
    py::object v;
    const bool series_value = py::isinstance(value, pd.attr("Series"));
    py::object own;
    if (py::isinstance(factor, g["FixedFactor"])) {
        v = get_item(value, mask);
    } else if (is_frame && (own = own_column(self, factor, value, order_book_id))) {
        v = get_item(own, mask);
    } else if (contains(value, order_book_id)) {
        v = get_item(get_item(value, order_book_id).attr("values"), mask);
    } else {
        v = np.attr("full")(np.attr("sum")(mask), np.attr("nan"));
    }
    const Py_ssize_t shift = tavrik::index_saturated(factor.attr("shift"));
    if (shift == 0) {
        return v;
    }
    if (series_value && py::isinstance(v, pd.attr("Series"))) {
        return slice_from(v.attr("iloc"), shift);
    }
    return slice_from(v, shift);
}

void define_threading_runframe(py::module_& m, const Globals& g) {
    ClassBuilder(m, "ThreadingRunframe", {},
                 "一次因子计算的执行上下文: 加载叶子因子数据, 生成交易日掩码与股票池掩码\n\n"
                 ":param leaves: 叶子因子列表\n"
                 ":param order_book_ids: 股票列表\n"
                 ":param start_date: 数据开始日期\n"
                 ":param end_date: 数据结束日期\n"
                 ":param universe: None, 'all' 或指数代码\n")
        .attr("pool", make_loading_pool(g))
        .init(
            [g](py::object self, py::object leaves, py::object order_book_ids,
                py::object start_date, py::object end_date, py::object universe) {
                construct(g, self, leaves, order_book_ids, start_date, end_date, universe);
            },
            py::arg("leaves"), py::arg("order_book_ids"), py::arg("start_date"),
            py::arg("end_date"), py::arg("universe") = py::none())
        .property("ndays", [](py::object self) { return py::len(self.attr("index")); })
        .method(
            "update",
            [](py::object self, py::object factor, py::object value) {
                self.attr("_context")[factor] = value;
                // a replaced price table's array is no longer read (nor kept) through it
                py::object arrays = py::getattr(self, "_arrays", py::none());
                if (PyDict_Check(arrays.ptr())) {
                    arrays.attr("pop")(factor, py::none());
                }
            },
            py::arg("factor"), py::arg("value"))
        .method(
            "get_mask_for",
            [g](py::object self, py::object order_book_id) {
                return get_mask_for(g, self, order_book_id);
            },
            py::arg("order_book_id"))
        .method(
            "get_factor_value",
            [g](py::object self, py::object factor, py::object order_book_id) {
                return get_factor_value(g, self, factor, order_book_id);
            },
            py::arg("factor"), py::arg("order_book_id"))
        .method("_plan_view", [g](py::object self) { return plan_view(g, self); })
        .finish();
}

py::set leaf_set(py::handle factor_fn, std::initializer_list<const char*> names) {
    py::set out;
    for (const char* name : names) {
        out.add(factor_fn(name));
    }
    return out;
}

// The leaf sets and the field mapping the price allocation reads (module attributes, so
// a test or a researcher may replace them).
void define_price_leaves(py::module_& m, const Globals& g) {
    py::object factor = g["Factor"];
    m.attr("VOLUME_FACTOR") = factor("volume");
    m.attr("ADJUSTED_PRICING_FACTORS") =
        leaf_set(factor, {"open", "close", "high", "low", "volume"});
    m.attr("TURNOVER_NUM_TRADES") = leaf_set(factor, {"total_turnover", "num_trades"});
    m.attr("VOLUME_UNADJUSTED_FACTOR") = factor("volume_unadjusted");
    m.attr("UNADJUSTED_PRICING_FACTORS") =
        leaf_set(factor, {"open_unadjusted", "close_unadjusted", "high_unadjusted",
                          "low_unadjusted", "volume_unadjusted"});
    m.attr("PRICING_FACTORS") = m.attr("ADJUSTED_PRICING_FACTORS")
                                    .attr("union")(m.attr("UNADJUSTED_PRICING_FACTORS"))
                                    .attr("union")(m.attr("TURNOVER_NUM_TRADES"));
    py::dict mapping;
    mapping["open_unadjusted"] = "open";
    mapping["close_unadjusted"] = "close";
    mapping["high_unadjusted"] = "high";
    mapping["low_unadjusted"] = "low";
    mapping["volume_unadjusted"] = "volume";
    mapping["total_turnover"] = "total_turnover";
    mapping["num_trades"] = "num_trades";
    m.attr("UNADJUSTED_FIELD_MAPPING") = mapping;
}

}  // namespace

PYBIND11_MODULE(runframe, m) {
    py::module_ pool = py::module_::import("multiprocessing.pool");
    m.attr("ThreadPool") = pool.attr("ThreadPool");
    m.attr("AsyncResult") = pool.attr("AsyncResult");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    m.attr("korvane") = py::module_::import("korvane");
    m.attr("Factor") = py::module_::import("tavrik.leaf").attr("Factor");
    m.attr("UserDefinedLeafFactor") =
        py::module_::import("tavrik.interface").attr("UserDefinedLeafFactor");
    m.attr("FixedFactor") = py::module_::import("tavrik.fix").attr("FixedFactor");
    m.attr("TavrikDataUnavailable") =
        py::module_::import("tavrik.exception").attr("TavrikDataUnavailable");
    m.def(
        "_mark_loading_thread", [] { on_loading_thread = true; },
        "标记当前线程为加载线程池的工作线程 (线程池的 initializer)\n");
    const Globals g(m);

    define_price_leaves(m, g);
    m.def(
        "_allocate_price_call", [g](py::object factors) { return allocate_price_call(g, factors); },
        py::arg("factors"),
        "把价格类叶子因子分配到复权与不复权两次 get_price 调用\n\n"
        ":return: (volume_factor, adjusted, unadjusted)\n");
    m.def(
        "_ensure_data_frame_get_factor",
        [g](py::object order_book_ids, py::object factor, py::object start_date,
            py::object end_date, py::object universe) {
            return ensure_data_frame_get_factor(g, order_book_ids, factor, start_date, end_date,
                                                universe);
        },
        py::arg("order_book_ids"), py::arg("factor"), py::arg("start_date"), py::arg("end_date"),
        py::arg("universe") = py::none(),
        "通过 korvane.get_factor 获取一个非价格字段, 返回日期 x 股票的 DataFrame 或 None\n");

    define_threading_runframe(m, g);
}
