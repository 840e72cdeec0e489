// The context's price tables cut from the client's whole columns (runframe_phases.h):
// the parts of korvane's `price_tables` hold, for every instrument of the store, whole columns
// of each field over its calendar with a flag per row present; each table is cut on the
// run's days for the served ids and adjusted as `get_price` adjusts, in chunks of
// columns on every core (a column the client reads only when it is looked up, on its own,
// so that one at a time is held).  Tables a client lets the engine keep are shared with the
// contexts that follow, and the context's tables share one column index per set of ids.
#include "common/ndarray.h"
#include "common/pyobj.h"
#include "common/recent.h"
#include "common/recycled.h"
#include "core/day_masks.h"
#include "core/parallel.h"
#include "core/price_tables.h"
#include "tavrik/engine_v2/runframe_phases.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

namespace tavrik::runframe {

using namespace pybind11::literals;

using tavrik::get_item;
using tavrik::to_list;
using tavrik::bind::out_span;
using tavrik::bind::span_as;

namespace {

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

}  // namespace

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

namespace {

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
// same ids and days: its `price_tables` parts may name a cache and the key of what the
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

// Cuts `fields` for `ncols` columns of `ndays` days on every core: every field of a chunk
// of columns at once, so each column's row flags and factors are read once.  Plain
// buffers only (runs without the GIL).
void cut_in_chunks(const tavrik::core::PriceCut& cut,
                   std::span<const tavrik::core::PriceField> fields, std::size_t ndays,
                   std::size_t ncols) {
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

}  // namespace

// Stores one table per leaf of the call, cut from the client's whole columns (its
// `price_tables` parts) on the run's dates; false (nothing stored) when the parts do not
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
    // The fields to cut: together those whose whole column the client holds (`values` has
    // it), so that each column's row flags and factors are read once; then one at a time
    // those it reads only when they are looked up, so that no more than one such column
    // is held at once (it goes once its table is cut).
    std::vector<std::size_t> held, looked_up;
    for (std::size_t i = 0; i < nfields; ++i) {
        made[i] = shared.find(call.fields[i]);
        if (made[i]) continue;
        const int has =
            PyDict_Check(values.ptr()) ? PyDict_Contains(values.ptr(), call.fields[i].ptr()) : 0;
        if (has < 0) throw py::error_already_set();
        (has ? held : looked_up).push_back(i);
    }
    std::vector<py::array_t<double, py::array::f_style>> tables(nfields);
    auto cut_group = [&](std::span<const std::size_t> group) {
        std::vector<py::array> wholes;
        std::vector<tavrik::core::PriceField> fields;
        for (std::size_t i : group) {
            tavrik::core::PriceField field;
            field.whole = array_span<double>(get_item(values, call.fields[i]), nall * ncal, wholes);
            if (field.whole.size() != nall * ncal) return false;
            const int k = get_item(scale, call.fields[i]).cast<int>();
            field.adjust = k > 0   ? tavrik::core::Adjustment::times
                           : k < 0 ? tavrik::core::Adjustment::divided
                                   : tavrik::core::Adjustment::none;
            // every item is written below
            tables[i] = tavrik::bind::recycled_f64_f(static_cast<py::ssize_t>(ndays),
                                                     static_cast<py::ssize_t>(ncols));
            field.out = out_span(tables[i]);
            fields.push_back(field);
        }
        py::gil_scoped_release nogil;  // plain buffers only
        cut_in_chunks(cut, fields, ndays, ncols);
        return true;
    };
    if (!held.empty() && !cut_group(held)) return false;
    for (const std::size_t& i : looked_up) {
        if (!cut_group({&i, 1})) return false;
    }
    py::object pd = g["pd"];
    py::object columns = shared_columns(g, ids);
    for (std::size_t i = 0; i < nfields; ++i) {
        if (made[i]) continue;
        py::object table = pd.attr("DataFrame")(tables[i], "index"_a = index, "columns"_a = columns,
                                                "copy"_a = false);
        py::object days = py::none();
        if (shared) {
            if (py::str(call.fields[i]).equal(py::str("volume"))) {
                days = trading_day_bits(tables[i]);
            }
            tables[i].attr("setflags")("write"_a = false);  // the cache's: nobody writes it
        }
        made[i] = py::make_tuple(table, tables[i], days);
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

}  // namespace tavrik::runframe
