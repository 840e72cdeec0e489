// The compiler's inputs phase (compiler_phases.h): the context's tables, read through the
// typed view it hands out (context_view.h), as date-by-instrument blocks of the run with no
// per-instrument pandas lookup.  Nodes are resolved through the context's own accessor
// (get_factor_value) once, so pending loads and missing data behave as in the walk.
#include "compiled/compiler_phases.h"

#include "common/ndarray.h"
#include "common/pyint.h"
#include "common/pyobj.h"
#include "common/recent.h"

#include <algorithm>

namespace tavrik::compiled {

namespace {

using namespace pybind11::literals;
using tavrik::bind::is_exact_ndarray;

// Positions of the texts of `ids` among the texts of `columns` (-1 when absent), when both
// are lists of plain str objects, the columns without repeats; nothing otherwise.  A dict
// of plain texts finds them as the Index would, for less than making one.
std::optional<py::array_t<std::int64_t>> text_positions(py::handle columns, py::handle ids) {
    if (!PyList_Check(columns.ptr()) || !(PyList_Check(ids.ptr()) || PyTuple_Check(ids.ptr()))) {
        return std::nullopt;
    }
    const Py_ssize_t ncols = PyList_GET_SIZE(columns.ptr());
    const Py_ssize_t nids = PySequence_Fast_GET_SIZE(ids.ptr());
    for (Py_ssize_t j = 0; j < nids; ++j) {
        if (!PyUnicode_CheckExact(PySequence_Fast_GET_ITEM(ids.ptr(), j))) return std::nullopt;
    }
    py::array_t<std::int64_t> positions(nids);
    std::int64_t* p = positions.mutable_data();
    bool same = ncols == nids;  // the same texts in the same order: no lookups
    for (Py_ssize_t i = 0; i < ncols; ++i) {
        PyObject* x = PyList_GET_ITEM(columns.ptr(), i);
        if (!PyUnicode_CheckExact(x)) return std::nullopt;
        if (same) {
            PyObject* y = PySequence_Fast_GET_ITEM(ids.ptr(), i);
            same = x == y || PyUnicode_Compare(x, y) == 0;
        }
    }
    py::dict where;
    for (Py_ssize_t i = 0; i < ncols; ++i) {
        if (PyDict_SetItem(where.ptr(), PyList_GET_ITEM(columns.ptr(), i), py::int_(i).ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    if (static_cast<Py_ssize_t>(py::len(where)) != ncols) return std::nullopt;  // repeats
    if (same) {
        for (Py_ssize_t j = 0; j < nids; ++j) p[j] = j;
        return positions;
    }
    for (Py_ssize_t j = 0; j < nids; ++j) {
        PyObject* found =
            PyDict_GetItemWithError(where.ptr(), PySequence_Fast_GET_ITEM(ids.ptr(), j));
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
        p[j] = found == nullptr ? -1 : PyLong_AsLongLong(found);
    }
    return positions;
}

// Positions found for a columns Index object under a list of requested ids, kept across
// evaluations in the engine's `_positions_memo` (the latest kPositionsKept as (columns, ids,
// positions) tuples): the execution context hands the same Index object to the contexts of
// calls in a row over the same instruments, and the engine gives its tables shallow copies
// of one Index, which share its immutable values array (found by that array's identity).
// The memo holds its objects, so an identity is not reused while it is there, and its ids
// are a copy that nobody changes.
constexpr std::size_t kPositionsKept = 4;

std::optional<py::array_t<std::int64_t>> remembered_positions(const Globals& g, py::handle columns,
                                                              py::handle ids) {
    py::object values;  // the values array of `columns`, read when first needed
    for (py::handle entry : tavrik::recent_entries(g, "_positions_memo")) {
        if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 3) continue;
        py::handle seen_columns = PyTuple_GET_ITEM(entry.ptr(), 0);
        if (!seen_columns.is(columns)) {
            if (!py::type::handle_of(seen_columns).is(py::type::handle_of(columns))) continue;
            if (!values) values = columns.attr("_values");
            if (!py::getattr(seen_columns, "_values", py::none()).is(values)) continue;
        }
        PyObject* seen = PyTuple_GET_ITEM(entry.ptr(), 1);
        const int same = PyObject_RichCompareBool(seen, ids.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same == 1) {
            PyObject* positions = PyTuple_GET_ITEM(entry.ptr(), 2);
            return py::reinterpret_borrow<py::array_t<std::int64_t>>(positions);
        }
    }
    return std::nullopt;
}

void remember_positions(const Globals& g, py::handle columns, py::handle ids,
                        py::array_t<std::int64_t> positions) {
    py::array_t<std::int64_t> own(positions.size());
    std::copy(positions.data(), positions.data() + positions.size(), own.mutable_data());
    own.attr("setflags")("write"_a = false);
    py::list recent = tavrik::recent_entries(g, "_positions_memo");
    tavrik::remember_first(recent, py::make_tuple(columns, to_list(ids), own), kPositionsKept);
}

// An entry of the context memo: a (key, value) tuple.
bool is_pair(py::handle entry) {
    return PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2;
}

// The context memo keeps the positions of this many columns objects.
constexpr std::size_t kContextColumnsKept = 8;

// For each requested id, its position among `columns` (-1 when absent).  The tables of one
// run mostly share their columns, and usually in the requested order; those of one
// evaluation too (the session keeps the positions found under the same requested ids), of
// calls on one context (its memo, for the same columns object and ids of the same texts),
// and of calls in a row (the engine's memo, for a plain Index and a list of ids).
py::array_t<std::int64_t> column_positions(const Globals& g, py::handle columns, Buffers& buf,
                                           const char* what, Session* session) {
    for (auto& [seen, positions] : buf.indexers) {
        if (seen.is(columns) || py::bool_(seen.attr("equals")(columns))) {
            return positions;
        }
    }
    if (buf.memo_columns) {
        for (py::handle entry : buf.memo_columns) {
            if (is_pair(entry) && PyTuple_GET_ITEM(entry.ptr(), 0) == columns.ptr()) {
                auto positions = py::reinterpret_borrow<py::array_t<std::int64_t>>(
                    PyTuple_GET_ITEM(entry.ptr(), 1));
                buf.indexers.emplace_back(py::reinterpret_borrow<py::object>(columns), positions);
                return positions;
            }
        }
    }
    if (session != nullptr) {
        for (const Session::Columns& c : session->columns) {
            if (c.ids.is(buf.source) &&
                (c.columns.is(columns) || py::bool_(c.columns.attr("equals")(columns)))) {
                auto positions = py::reinterpret_borrow<py::array_t<std::int64_t>>(c.positions);
                buf.indexers.emplace_back(py::reinterpret_borrow<py::object>(columns), positions);
                return positions;
            }
        }
    }
    const bool memo =
        py::type::handle_of(columns).is(g["pd"].attr("Index")) && PyList_Check(buf.source.ptr());
    bool found = false;
    py::array_t<std::int64_t> positions = or_no_plan(what, [&]() -> py::array_t<std::int64_t> {
        if (memo) {
            if (std::optional<py::array_t<std::int64_t>> p =
                    remembered_positions(g, columns, buf.source)) {
                found = true;
                return *p;
            }
        }
        if (std::optional<py::array_t<std::int64_t>> p =
                text_positions(columns.attr("tolist")(), buf.id_list)) {
            return *p;
        }
        if (!py::bool_(columns.attr("is_unique"))) {
            no_plan(std::string(what) + " has repeated columns");
        }
        if (py::bool_(columns.attr("equals")(buf.ids()))) {  // the same ids in the same order
            py::array_t<std::int64_t> same(py::len(buf.id_list));
            auto* p = same.mutable_data();
            for (py::ssize_t j = 0; j < same.size(); ++j) p[j] = j;
            return same;
        }
        return py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>(
            columns.attr("get_indexer")(buf.ids()));
    });
    if (memo && !found) remember_positions(g, columns, buf.source, positions);
    if (buf.memo_columns) {
        // read-only: the runs that take them up only read them
        positions.attr("setflags")("write"_a = false);
        py::list kept = py::reinterpret_borrow<py::list>(buf.memo_columns);
        tavrik::remember_first(kept, py::make_tuple(columns, positions), kContextColumnsKept);
    }
    buf.indexers.emplace_back(py::reinterpret_borrow<py::object>(columns), positions);
    if (session != nullptr) {
        session->columns.push_back(
            {py::reinterpret_borrow<py::object>(columns), buf.source, positions});
    }
    return positions;
}

// Whether a table's columns hold values of more than one dtype.  A plain DataFrame answers
// from its blocks, for far less than listing every column's dtype.
bool several_dtypes(const Globals& g, py::handle frame, const char* what) {
    return or_no_plan(what, [&] {
        if (py::type::handle_of(frame).is(g["pd"].attr("DataFrame"))) {
            py::object same = py::getattr(frame, "_is_homogeneous_type", py::none());
            if (PyBool_Check(same.ptr())) return same.ptr() == Py_False;
        }
        return py::len(frame.attr("dtypes").attr("unique")()) > 1;
    });
}

// A block of `rows` dates over `values` (kept for the run), a column `col_stride` bytes
// from the next (0: one column shared by every instrument).
Block block_over(const py::array& values, DType t, std::size_t rows, std::ptrdiff_t col_stride,
                 Buffers& buf) {
    buf.keep.push_back(values);
    Block b;
    b.dtype = t;
    b.base = static_cast<const std::byte*>(values.data());
    b.rows = rows;
    b.row_stride = values.strides(0);
    b.col_stride = col_stride;
    return b;
}

// A table the context stores as a block: its values, one column per requested id.  The
// values are the context's own array when it has it, else the DataFrame's.
Block table_block(const Globals& g, const TableView& table, std::size_t ndays, Buffers& buf,
                  const char* what, Session* session = nullptr) {
    py::handle frame = table.value;
    if (!py::isinstance(frame, g["pd"].attr("DataFrame"))) {
        no_plan(std::string(what) + " is a " + type_name(frame));
    }
    py::array values;
    if (table.values) {
        values = py::reinterpret_borrow<py::array>(table.values);
    } else {
        if (several_dtypes(g, frame, what)) {
            no_plan(std::string(what) + " has columns of several dtypes");
        }
        values = or_no_plan(what, [&] { return py::array(frame.attr("to_numpy")()); });
        if (!(values.flags() & tavrik::bind::aligned)) {
            values = py::array(values.attr("copy")());  // the plan reads items in place
        }
    }
    if (values.ndim() != 2 || static_cast<std::size_t>(values.shape(0)) != ndays) {
        no_plan(std::string(what) + " does not have one row per date of the run");
    }
    auto t = dtype_of(values.dtype());
    if (!t) no_plan(std::string(what) + " holds " + std::string(py::str(values.dtype())));
    py::array_t<std::int64_t> columns =
        column_positions(g, frame.attr("columns"), buf, what, session);
    buf.keep.push_back(columns);
    Block b = block_over(values, *t, ndays, values.strides(1), buf);
    b.columns = {columns.data(), static_cast<std::size_t>(columns.size())};
    return b;
}

// A fixed node's values: one array over the run's dates, the same for every instrument.
Block fixed_block(py::handle value, std::size_t days, Buffers& buf) {
    if (!is_exact_ndarray(value)) no_plan("a fixed node's values are a " + type_name(value));
    py::array arr = py::reinterpret_borrow<py::array>(value);
    if (!(arr.flags() & tavrik::bind::aligned)) {
        arr = py::array(arr.attr("copy")());  // the plan reads items in place
    }
    auto t = dtype_of(arr.dtype());
    if (arr.ndim() != 1 || static_cast<std::size_t>(arr.shape(0)) != days || !t) {
        no_plan("a fixed node's values do not fit the run's dates");
    }
    return block_over(arr, *t, days, 0, buf);
}

// Whether the list `ids` holds the very objects of the tuple `items`, in order.
bool same_items(py::handle ids, py::handle items) {
    if (!PyList_CheckExact(ids.ptr()) || !PyTuple_CheckExact(items.ptr())) return false;
    const Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
    if (PyTuple_GET_SIZE(items.ptr()) != n) return false;
    for (Py_ssize_t j = 0; j < n; ++j) {
        if (PyList_GET_ITEM(ids.ptr(), j) != PyTuple_GET_ITEM(items.ptr(), j)) return false;
    }
    return true;
}

}  // namespace

void context_memo(const ContextView& view, Buffers& buf) {
    const py::dict memo = view.memo();
    // the memo holds the ids' items, so an identity seen there is not reused while it holds
    // them; plain texts do not change
    py::object items = memo.attr("get")("ids");
    py::object columns = memo.attr("get")("columns");
    py::object resolved = memo.attr("get")("resolved");
    const bool kept = PyList_CheckExact(columns.ptr()) && PyList_CheckExact(resolved.ptr());
    if (kept && same_items(buf.source, items)) {
        buf.id_list = items;
    } else {
        py::list ids = to_list(buf.source);
        if (!kept || !same_items(ids, items)) {
            const Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
            for (Py_ssize_t j = 0; j < n; ++j) {
                if (!PyUnicode_CheckExact(PyList_GET_ITEM(ids.ptr(), j))) {
                    memo.attr("clear")();
                    buf.id_list = ids;
                    return;
                }
            }
            PyObject* snapshot = PyList_AsTuple(ids.ptr());
            if (snapshot == nullptr) throw py::error_already_set();
            items = py::reinterpret_steal<py::tuple>(snapshot);
            columns = py::list();
            resolved = py::list();
            memo["ids"] = items;
            memo["columns"] = columns;
            memo["resolved"] = resolved;
        }
        buf.id_list = items;
    }
    buf.memo_columns = columns;
    buf.memo_resolved = resolved;
}

namespace {

// Whether an earlier run on this context read `node` through the accessor while the
// context stored `value` for it (the same object).
bool resolved_before(const Buffers& buf, py::handle node, py::handle value) {
    if (!buf.memo_resolved) return false;
    for (py::handle entry : buf.memo_resolved) {
        if (is_pair(entry) && PyTuple_GET_ITEM(entry.ptr(), 0) == node.ptr()) {
            return PyTuple_GET_ITEM(entry.ptr(), 1) == value.ptr();
        }
    }
    return false;
}

// Remembers that `node` was read through the accessor while the context stored `value`.
void remember_resolved(const Buffers& buf, py::handle node, py::handle value) {
    if (!buf.memo_resolved) return;
    py::list resolved = py::reinterpret_borrow<py::list>(buf.memo_resolved);
    for (std::size_t k = 0; k < resolved.size(); ++k) {
        if (is_pair(resolved[k]) && PyTuple_GET_ITEM(resolved[k].ptr(), 0) == node.ptr()) {
            resolved[k] = py::make_tuple(node, value);
            return;
        }
    }
    resolved.append(py::make_tuple(node, value));
}

}  // namespace

const py::object& Buffers::ids() {
    if (!index) index = or_no_plan("ids", [&] { return make_index(id_list); });
    return index;
}

void bind_volume(const Globals& g, const ContextView& view, std::size_t days, Buffers& buf,
                 Session* session) {
    const TableView volume = view.volume();
    if (!volume.value) no_plan("the context holds no volume table");  // the walk's KeyError
    buf.volume = table_block(g, volume, days, buf, "the volume table", session);
    if (!volume.values || !volume.valid_bits) return;
    // one row of ceil(days / 64) words per column of the context's own values
    py::array bits = py::reinterpret_borrow<py::array>(volume.valid_bits);
    if (!py::isinstance<py::array_t<std::uint64_t>>(bits) || bits.ndim() != 2 ||
        bits.shape(0) != py::array(volume.values).shape(1) ||
        static_cast<std::size_t>(bits.shape(1)) != (days + 63) / 64 ||
        (bits.flags() & py::array::c_style) == 0) {
        return;
    }
    buf.keep.push_back(bits);
    buf.valid_bits = static_cast<const std::uint64_t*>(bits.data());
}

void bind_inputs(const Globals& g, const Skeleton& sk, py::handle runframe, const ContextView& view,
                 py::handle first_id, const Run& run, std::size_t shift, Buffers& buf,
                 Session* session) {
    py::object fixed_cls = g["FixedFactor"];
    py::object leaf_cls = g["LeafFactor"];
    const std::size_t days = run.ndays;
    for (std::size_t i = 0; i < py::len(sk.inputs); ++i) {
        py::object node = sk.inputs[i];
        const bool leaf = session != nullptr && py::isinstance(node, leaf_cls);
        if (leaf) {
            // a leaf's table is loaded once per context: one read through the accessor,
            // again only when the context stores another value for it (its table settled,
            // reading it again would find and check the same table)
            if (std::none_of(session->resolved.begin(), session->resolved.end(),
                             [&](const py::object& seen) { return seen.is(node); })) {
                const TableView stored = view.stored(node);
                if (!stored.settled || !resolved_before(buf, node, stored.value)) {
                    runframe.attr("get_factor_value")(node, first_id);
                    if (const TableView now = view.stored(node); now.settled) {
                        remember_resolved(buf, node, now.value);
                    }
                }
                session->resolved.push_back(node);
            }
        } else if (!view.stored(node).settled) {
            // a table the engine stored has nothing to wait for: asking the accessor would
            // only cut a column to throw away
            runframe.attr("get_factor_value")(node, first_id);
        }
        const TableView table = view.table(node);
        if (!table.value) no_plan("the context stores nothing for a node");
        const Py_ssize_t node_shift = tavrik::index_saturated(node.attr("shift"));
        if (node_shift < 0) no_plan("a node of negative shift");
        Block b;
        if (py::isinstance(node, fixed_cls)) {
            b = fixed_block(table.value, days, buf);
        } else {
            b = table_block(g, table, days, buf, "a node's table", session);
            if (b.dtype != DType::Float64) {
                for (std::size_t j = 0; j < run.instruments; ++j) {
                    if (b.columns[j] < 0 && valid_days(run, j) > shift) {
                        no_plan("a non-float table lacks a requested instrument");
                    }
                }
            }
        }
        b.drop = static_cast<std::size_t>(node_shift);
        buf.blocks.push_back(b);
        buf.dtypes.push_back(b.dtype);
    }
}

}  // namespace tavrik::compiled
