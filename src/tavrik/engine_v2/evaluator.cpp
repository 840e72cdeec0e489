// tavrik.engine_v2.evaluator: `execute_factor` and the reference tree walk.
//
// `execute_factor` clamps the end date, adds the warm-up, creates one execution context
// (tavrik.engine_v2.runframe) and walks the factor's tree; the result is a date-by-
// instrument table cut to the requested dates.
//
// The walk calls every node's kernel exactly as the expression tree says, one instrument
// at a time.  It is split into pieces that a compiled evaluation plan can reuse or be
// checked against:
//
//   eval_expr          (_exec_expr)   one instrument's expression tree -> its series;
//                                     the only place kernels are called
//   place_column                      puts one series (or number) onto the instrument's
//                                     valid days of one result column (core/engine)
//   evaluate_columns                  the per-instrument loop over a result matrix
//   store_dependencies                cross-sectional and fixed nodes a factor reads,
//                                     computed first and stored in the context (and
//                                     taken out again once it has its values)
//   exec_factor        (_exec_factor) dependencies, columns, then the table
//   exec_transverse    (_exec_transverse) sub-factor tables, universe mask, execute()
//   exec_fixed         (_exec_fixed)  a pinned instrument's values on the run's dates
//
// Module globals (`korvane`, `pd`, `np`, the node classes, the utilities, the context
// class) are looked up once at the start of each public call, so tests and users can
// replace them.
#include "compiled/compiler.h"
#include "common/cause.h"
#include "common/ndarray.h"
#include "common/pyclass.h"
#include "common/pyerr.h"
#include "common/pyint.h"
#include "common/pyobj.h"
#include "common/recursion.h"
#include "core/day_masks.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

using tavrik::get_item;
using tavrik::Globals;
using tavrik::raise_with;
using tavrik::to_list;

namespace {

constexpr int kWarmUpDays = 126;

using tavrik::bind::bool_bytes;
using tavrik::bind::contiguous;
using tavrik::bind::f64array;
using tavrik::bind::span_of;

// What one walk reads from the module namespace, looked up when the public call starts.
struct Walk {
    Globals g;
    py::object np, pd, real;
    py::object leaf_cls, transverse_cls, fixed_cls;
    // what the compiled plans of this walk have read from the context already
    mutable tavrik::compiled::Session session;
    // the columns Index made from a list of plain texts `columns_ids`, copied for each table
    mutable py::object columns_ids, columns_index;

    explicit Walk(const Globals& globals)
        : g(globals),
          np(g["np"]),
          pd(g["pd"]),
          real(g["numbers"].attr("Real")),
          leaf_cls(g["LeafFactor"]),
          transverse_cls(g["TransverseFactor"]),
          fixed_cls(g["FixedFactor"]) {}

    bool is_real(py::handle x) const {
        return PyFloat_Check(x.ptr()) || PyLong_Check(x.ptr()) || py::isinstance(x, real);
    }
    bool is_transverse_node(py::handle x) const { return py::isinstance(x, transverse_cls); }

    // An Index of the texts `ids` (a list of plain str).  The last one made is remembered in
    // the module's `_columns_memo`, with the texts and the pandas it was made by, since
    // calls in a row mostly ask for the same instruments: making an Index of thousands of
    // texts costs about a millisecond, comparing them against the remembered ones far less.
    py::object columns_index_of(py::handle ids) const {
        py::object memo = g.get("_columns_memo");
        if (memo && PyTuple_Check(memo.ptr()) && PyTuple_GET_SIZE(memo.ptr()) == 3 &&
            PyTuple_GET_ITEM(memo.ptr(), 0) == pd.ptr() &&
            same_texts(ids, PyTuple_GET_ITEM(memo.ptr(), 1))) {
            return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(memo.ptr(), 2));
        }
        py::tuple texts = py::reinterpret_steal<py::tuple>(PyList_AsTuple(ids.ptr()));
        if (!texts) throw py::error_already_set();
        py::object index = pd.attr("Index")(ids);
        g.dict()["_columns_memo"] = py::make_tuple(pd, texts, index);
        return index;
    }

    // Whether the list of plain texts `ids` holds the texts of the tuple `texts` (plain texts
    // too), in order: mostly the very same objects, those of the list the tuple was made from.
    static bool same_texts(py::handle ids, py::handle texts) {
        if (!PyTuple_Check(texts.ptr())) return false;
        const Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
        if (PyTuple_GET_SIZE(texts.ptr()) != n) return false;
        for (Py_ssize_t j = 0; j < n; ++j) {
            PyObject* a = PyList_GET_ITEM(ids.ptr(), j);
            PyObject* b = PyTuple_GET_ITEM(texts.ptr(), j);
            if (a == b) continue;
            if (!PyUnicode_CheckExact(b)) return false;
            const int same = PyObject_RichCompareBool(a, b, Py_EQ);  // two str: no Python code
            if (same < 0) throw py::error_already_set();
            if (same == 0) return false;
        }
        return true;
    }

    // The columns of a table over `ids`: for a list of plain texts, a shallow copy of one
    // Index made once per walk (its own object and name, sharing the immutable values and
    // the lookup engine), for less than making an Index of the texts for every table.
    py::object columns_of(py::handle ids) const {
        if (!PyList_Check(ids.ptr())) return py::reinterpret_borrow<py::object>(ids);
        if (!columns_ids || !columns_ids.is(ids)) {
            const Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
            for (Py_ssize_t j = 0; j < n; ++j) {
                if (!PyUnicode_CheckExact(PyList_GET_ITEM(ids.ptr(), j))) {
                    return py::reinterpret_borrow<py::object>(ids);
                }
            }
            columns_index = columns_index_of(ids);
            columns_ids = py::reinterpret_borrow<py::object>(ids);
        }
        return columns_index.attr("copy")();
    }
    bool is_fixed_node(py::handle x) const { return py::isinstance(x, fixed_cls); }
};

py::object exec_transverse(const Walk& w, py::handle factor, py::handle ids, py::handle runframe);
py::object transverse_values(const Walk& w, py::handle factor, py::handle ids, py::handle runframe);
py::object exec_fixed(const Walk& w, py::handle factor, py::handle ids, py::handle runframe);

// ---------------------------------------------------------------------------------------
// One instrument
// ---------------------------------------------------------------------------------------

// The value of an expression tree for one instrument: a number or plain argument as it
// stands, a self-standing node's series from the context, or a kernel called with its
// evaluated arguments in tuple order.
py::object eval_expr(const Walk& w, py::handle expr, py::handle order_book_id,
                     py::handle runframe) {
    const tavrik::RecursionGuard guard(" while evaluating a factor");
    if (w.is_real(expr)) {
        return py::reinterpret_borrow<py::object>(expr);
    }
    if (py::isinstance(expr, w.leaf_cls) || w.is_transverse_node(expr) || w.is_fixed_node(expr)) {
        return runframe.attr("get_factor_value")(expr, order_book_id);
    }
    if (!PyTuple_Check(expr.ptr())) {
        return py::reinterpret_borrow<py::object>(expr);
    }
    const Py_ssize_t size = PyTuple_GET_SIZE(expr.ptr());
    if (size > 2) {
        raise_with(PyExc_ValueError, py::str("too many values to unpack (expected 2)"));
    }
    if (size < 2) {
        raise_with(PyExc_ValueError,
                   py::str("not enough values to unpack (expected 2, got {})").format(size));
    }
    py::handle func = PyTuple_GET_ITEM(expr.ptr(), 0);
    py::handle args = PyTuple_GET_ITEM(expr.ptr(), 1);
    py::list evaluated;
    for (py::handle arg : py::iter(args)) {
        evaluated.append(eval_expr(w, arg, order_book_id, runframe));
    }
    PyObject* r = PyObject_Call(func.ptr(), py::tuple(evaluated).ptr(), nullptr);
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// Evaluates `expr` (a factor of shift `shift`) for one instrument and writes it into
// `column`, which holds one entry per date of the run: a series goes right-aligned onto
// the instrument's last valid days, a number fills the whole column.  An instrument with
// no more valid days than the shift is skipped before any kernel runs.
void place_column(const Walk& w, py::handle expr, Py_ssize_t shift, py::handle order_book_id,
                  py::handle runframe, std::span<double> column) {
    contiguous<bool> mask =
        w.np.attr("asarray")(runframe.attr("get_mask_for")(order_book_id), "dtype"_a = "bool");
    const std::span<const std::uint8_t> valid_days = bool_bytes(mask);
    if (valid_days.size() > column.size()) {
        raise_with(PyExc_IndexError,
                   py::str("trading-day mask of {} has {} entries, the run has {} dates")
                       .format(order_book_id, valid_days.size(), column.size()));
    }
    const std::size_t nvalid = tavrik::core::count_true(valid_days);
    if (static_cast<Py_ssize_t>(nvalid) <= shift) {
        return;
    }
    py::object s = eval_expr(w, expr, order_book_id, runframe);
    if (w.is_real(s)) {
        const double value = py::float_(s);
        for (double& x : column) x = value;
        return;
    }
    const Py_ssize_t length = py::len(s);  // TypeError for an unsized result
    if (length == 0) {
        return;
    }
    f64array series = w.np.attr("asarray")(s, "dtype"_a = "float64");  // booleans -> 1.0/0.0
    if (series.ndim() != 1 || static_cast<std::size_t>(length) > nvalid) {
        raise_with(PyExc_ValueError,
                   py::str("could not broadcast input array from shape {} into shape ({},)")
                       .format(series.attr("shape"), std::min<std::size_t>(length, nvalid)));
    }
    const std::span<const double> values = span_of(series);
    py::gil_scoped_release nogil;  // raw buffers only
    tavrik::core::place_right_aligned(valid_days, values, column);
}

// ---------------------------------------------------------------------------------------
// Whole tables
// ---------------------------------------------------------------------------------------

// The context's table of values by node, when it is a dict (the package's own context).
py::object context_dict(py::handle runframe) {
    py::object context = py::getattr(runframe, "_context", py::none());
    return PyDict_Check(context.ptr()) ? context : py::object();
}

// Computes the cross-sectional and fixed nodes among `dependencies` (each once) and stores
// them in the context, where get_factor_value serves them like leaves.  Returns the nodes
// the context did not hold before (see forget_dependencies).
py::list store_dependencies(const Walk& w, py::handle dependencies, py::handle ids,
                            py::handle runframe) {
    const py::object context = context_dict(runframe);
    py::list added;
    py::set seen;
    for (py::handle node : py::iter(dependencies)) {
        // leaves, most of them, are the context's own: no need to hash them
        const bool transverse = w.is_transverse_node(node);
        if ((!transverse && !w.is_fixed_node(node)) || seen.contains(node)) {
            continue;
        }
        seen.add(node);
        int held = 1;
        if (context && (held = PyDict_Contains(context.ptr(), node.ptr())) < 0) {
            throw py::error_already_set();
        }
        runframe.attr("update")(node, transverse ? exec_transverse(w, node, ids, runframe)
                                                 : exec_fixed(w, node, ids, runframe));
        if (held == 0) {
            added.append(node);
        }
    }
    return added;
}

// Takes the nodes that store_dependencies added back out of the context once the factor
// reading them has its values.  Nothing reads them after that (a factor that needs one
// again computes it again), so their tables, a date-by-instrument matrix each, are freed
// for the nodes that follow instead of living as long as the context.  Nodes the context
// held before stay.
void forget_dependencies(py::handle runframe, const py::list& added) {
    const py::object context = context_dict(runframe);
    if (!context) return;
    for (py::handle node : added) {
        if (PyDict_DelItem(context.ptr(), node.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();  // taken out meanwhile
        }
    }
}

// A NaN-filled matrix of ndays x len(ids), one column per instrument: column-major, or
// row-major when a compiled plan (compiled/compiler.h), which does the same work natively
// when it can, is asked for that (`row_major`, for a cross-sectional kernel's input).
py::object evaluate_columns(const Walk& w, py::handle expr, Py_ssize_t shift, py::handle ids,
                            Py_ssize_t ndays, py::handle runframe, bool row_major = false,
                            const std::function<void(py::handle)>& alongside = {}) {
    py::object compiled = tavrik::compiled::evaluate_columns({w.g, &w.session}, expr, shift, ids,
                                                             ndays, runframe, row_major, alongside);
    if (!compiled.is_none()) {
        return compiled;
    }
    py::list id_list = to_list(ids);
    const Py_ssize_t n = static_cast<Py_ssize_t>(id_list.size());
    py::array_t<double, py::array::f_style> result({ndays, n});
    double* data = result.mutable_data();
    std::fill(data, data + ndays * n, std::numeric_limits<double>::quiet_NaN());
    for (Py_ssize_t i = 0; i < n; ++i) {
        place_column(w, expr, shift, id_list[static_cast<std::size_t>(i)], runframe,
                     {data + i * ndays, static_cast<std::size_t>(ndays)});
    }
    return result;
}

// A factor's table as the walk hands it on: a date-by-instrument DataFrame of the run.
py::object run_frame(const Walk& w, py::object values, py::handle ids, py::handle runframe) {
    return w.pd.attr("DataFrame")("index"_a = runframe.attr("index"),
                                  "columns"_a = w.columns_of(ids), "data"_a = values,
                                  "copy"_a = false);  // a new array: no copy
}

// The ndays x len(ids) float64 matrix of a factor that is not cross-sectional, with the
// cross-sectional and fixed nodes it reads computed first (column-major; row-major when
// asked and compiled).
py::object factor_columns(const Walk& w, py::handle factor, py::handle ids, py::handle runframe,
                          bool row_major = false,
                          const std::function<void(py::handle)>& alongside = {}) {
    const py::list added = store_dependencies(w, factor.attr("dependencies"), ids, runframe);
    const Py_ssize_t ndays = py::int_(runframe.attr("ndays"));
    py::object expr = factor.attr("expr");
    const Py_ssize_t shift = tavrik::index_saturated(factor.attr("shift"));
    py::object values =
        evaluate_columns(w, expr, shift, ids, ndays, runframe, row_major, alongside);
    forget_dependencies(runframe, added);
    return values;
}

py::object exec_factor(const Walk& w, py::handle factor, py::handle ids, py::handle runframe) {
    if (w.is_transverse_node(factor)) {
        return exec_transverse(w, factor, ids, runframe);
    }
    // A compiled run's table is made around its result while the run's other threads
    // compute it (making it reads no values); it is taken when that result is the one
    // returned, not when the run fell back to the walk.
    py::object result, frame;
    auto make_frame = [&](py::handle values) {
        result = py::reinterpret_borrow<py::object>(values);
        frame = run_frame(w, result, ids, runframe);
    };
    py::object values = factor_columns(w, factor, ids, runframe, false, make_frame);
    if (frame && values.is(result)) {
        return frame;
    }
    return run_frame(w, values, ids, runframe);
}

// ---------------------------------------------------------------------------------------
// Cross-sectional nodes
// ---------------------------------------------------------------------------------------
//
// A cross-sectional node whose kernel is the package's own runs it natively on its
// sub-factors' matrices, without pandas tables in between (compiled/compiler.h:
// cross_section); any other node, or one that cannot finish natively, takes the walk's
// road: its sub-factors' tables, masked by the universe, handed to its execute().

// A cross-sectional node's values: a matrix (float64, or int64 for top and bottom; in the
// memory order its kernel reads fastest, mostly row-major) when it ran natively, otherwise
// the DataFrame its execute() returned.
py::object transverse_values(const Walk& w, py::handle factor, py::handle ids,
                             py::handle runframe) {
    const std::optional<tavrik::compiled::CrossSection> native =
        tavrik::compiled::cross_section({w.g, &w.session}, factor);
    py::list subs = to_list(factor.attr("sub_factors"));
    py::list tables;
    // the sub-factors' plans write the memory order the kernel reads fastest
    const bool row_major =
        native && native->kernel->table.layout == tavrik::core::cs::Layout::row_major;
    for (py::handle sub : subs) {
        if (native) {
            tables.append(w.is_transverse_node(sub)
                              ? transverse_values(w, sub, ids, runframe)
                              : factor_columns(w, sub, ids, runframe, row_major));
        } else {
            tables.append(exec_factor(w, sub, ids, runframe));
        }
    }
    py::object mask = runframe.attr("mask");
    if (native) {
        const Py_ssize_t ndays = py::int_(runframe.attr("ndays"));
        const auto frame = [&](py::handle values) {
            return run_frame(w, py::reinterpret_borrow<py::object>(values), ids, runframe);
        };
        if (std::optional<py::object> values = tavrik::compiled::run_cross_section(
                *native, tables, ndays, static_cast<Py_ssize_t>(py::len(ids)), mask, frame)) {
            return *values;
        }
        // the tables the walk would hold
        for (std::size_t i = 0; i < tables.size(); ++i) {
            if (!py::isinstance(tables[i], w.pd.attr("DataFrame"))) {
                tables[i] = run_frame(w, tables[i], ids, runframe);
            }
        }
    }
    if (!mask.is_none()) {
        py::list masked;
        for (py::handle table : tables) {
            // label-aligned: a date or instrument the mask lacks is outside the universe
            py::object aligned =
                mask.attr("reindex")("index"_a = table.attr("index"),
                                     "columns"_a = table.attr("columns"), "fill_value"_a = false);
            masked.append(table.attr("where")(aligned));
        }
        tables = masked;
    }
    PyObject* r = PyObject_Call(factor.attr("execute").ptr(), py::tuple(tables).ptr(), nullptr);
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

py::object exec_transverse(const Walk& w, py::handle factor, py::handle ids, py::handle runframe) {
    py::object values = transverse_values(w, factor, ids, runframe);
    if (py::isinstance<py::array>(values)) {
        return run_frame(w, values, ids, runframe);
    }
    return values;
}

py::object exec_fixed(const Walk& w, py::handle factor, py::handle ids, py::handle runframe) {
    py::object inner = factor.attr("factor");
    py::object pinned = factor.attr("order_book_id");
    py::object index = runframe.attr("index");
    if (py::bool_(w.g["is_transverse"](inner))) {
        py::object column = get_item(exec_transverse(w, inner, ids, runframe), pinned);
        if (!py::bool_(column.attr("index").attr("equals")(index))) {
            column = column.attr("reindex")(index);
        }
        // served like every other node: a float64 array on the run's dates
        return column.attr("to_numpy")("dtype"_a = "float64",
                                       "na_value"_a = std::numeric_limits<double>::quiet_NaN());
    }
    // The inner factor may itself read cross-sectional or fixed nodes: compute them first,
    // as exec_factor does for its own.
    const py::list added = store_dependencies(w, inner.attr("dependencies"), ids, runframe);
    const Py_ssize_t ndays = py::int_(runframe.attr("ndays"));
    py::array_t<double> value(ndays);
    double* data = value.mutable_data();
    std::fill(data, data + ndays, std::numeric_limits<double>::quiet_NaN());
    place_column(w, inner.attr("expr"), tavrik::index_saturated(inner.attr("shift")), pinned,
                 runframe, {data, static_cast<std::size_t>(ndays)});
    forget_dependencies(runframe, added);
    return value;
}

// ---------------------------------------------------------------------------------------
// Entry
// ---------------------------------------------------------------------------------------

// Whether a common stock listed on `date` has a bar on it: korvane's `listed_bars_on` (a
// client call of its declared interface), asked for what the client's `all_instruments`
// and `get_price` answer (one request for the day's volumes of all listed stocks).
// korvane answers directly, and remembers it, for its own functions.
bool listed_bars_on(py::handle korvane, py::handle date) {
    return py::bool_(
        korvane.attr("listed_bars_on")(date, "all_instruments"_a = korvane.attr("all_instruments"),
                                       "get_price"_a = korvane.attr("get_price")));
}

// The latest trading day stays when any common stock listed on it has a bar on it.
py::object ensure_end_date(const Globals& g, py::object end_date) {
    py::object korvane = g["korvane"];
    py::object date = g["pd"].attr("Timestamp")(korvane.attr("get_latest_trading_date")());
    if (!py::bool_(end_date >= date)) {
        return end_date;
    }
    py::object warn = g["warnings"].attr("warn");
    if (!listed_bars_on(korvane, date)) {
        py::object prev_date = korvane.attr("get_previous_trading_date")(date);
        warn(py::str("volumes at {} is not available currently! fallback to date: {}!")
                 .format(end_date, prev_date));
        return prev_date;
    }
    if (py::bool_(end_date > date)) {
        warn(py::str("volumes after {} is not available currently! fallback to date: {}!")
                 .format(date, date));
    }
    return date;
}

// df.loc[start_date:end_date].  For a table on the run's own dates (the context's index
// object, a DatetimeIndex of datetime64[ns]) in strictly ascending order, as trading days
// are, and plain timestamps, the same rows are found by position, for far less than
// pandas' label lookup.
py::object rows_between(const Globals& g, py::object df, py::handle dates, py::handle start_date,
                        py::handle end_date) {
    py::object pd = g["pd"];
    py::object timestamp = pd.attr("Timestamp");
    const bool plain = py::type::handle_of(df).is(pd.attr("DataFrame")) &&
                       py::object(df.attr("index")).is(dates) &&
                       py::type::handle_of(dates).is(pd.attr("DatetimeIndex")) &&
                       py::str(dates.attr("dtype")).equal(py::str("datetime64[ns]")) &&
                       py::type::handle_of(start_date).is(timestamp) &&
                       py::type::handle_of(end_date).is(timestamp) &&
                       py::object(start_date.attr("tz")).is_none() &&
                       py::object(end_date.attr("tz")).is_none();
    if (plain) {
        // nanoseconds since the epoch, as Timestamp.value counts them
        auto days = py::array_t<std::int64_t, py::array::c_style>::ensure(dates.attr("asi8"));
        if (days) {
            const std::span<const std::int64_t> d(days.data(),
                                                  static_cast<std::size_t>(days.size()));
            if (std::adjacent_find(d.begin(), d.end(), std::greater_equal<>()) == d.end()) {
                const auto first = start_date.attr("value").cast<std::int64_t>();
                const auto last = end_date.attr("value").cast<std::int64_t>();
                const auto lo = std::lower_bound(d.begin(), d.end(), first) - d.begin();
                const auto hi = std::upper_bound(d.begin(), d.end(), last) - d.begin();
                return tavrik::slice(df.attr("iloc"), py::int_(lo), py::int_(hi));
            }
        }
    }
    return tavrik::slice(df.attr("loc"), start_date, end_date);
}

// A date as the client reads it (YYYYMMDD integers, texts, dates, timestamps), at midnight.
py::object client_date(const Globals& g, py::handle value, const char* name) {
    return g["korvane"].attr("validators").attr("ensure_date")(value, name);
}

py::object run_factor(const Globals& g, py::object factor, py::object order_book_ids,
                      py::object start_date, py::object end_date, py::object universe,
                      py::object runframe_class) {
    py::object korvane = g["korvane"];
    py::object pd = g["pd"];
    if (py::isinstance(factor, g["_Factor"]) && !g["PRICING_FACTORS"].contains(factor)) {
        py::object name = factor.attr("name");
        py::object df = korvane.attr("get_factor")(order_book_ids, name, start_date, end_date,
                                                   "universe"_a = universe, "expect_df"_a = true);
        if (df.is_none()) {
            raise_with(g["TavrikDataUnavailable"],
                       py::str("factor {}@{} not available")
                           .format(name, client_date(g, end_date, "end_date").attr("date")()));
        }
        return get_item(df, name).attr("unstack")("order_book_id");
    }

    start_date = client_date(g, start_date, "start_date");
    end_date = client_date(g, end_date, "end_date");
    py::object leaves = g["get_leaves"](factor);
    py::object leaf_start_date = start_date;
    if (py::object(factor.attr("shift")) > py::int_(0) || py::bool_(g["use_dma"](factor))) {
        // the shift is read again for the offset
        py::object offset = py::int_(0) - factor.attr("shift") - py::int_(kWarmUpDays);
        leaf_start_date = korvane.attr("trading_date_offset")(start_date, offset);
    }
    end_date = g["ensure_end_date"](end_date);
    if (runframe_class.is_none()) {
        runframe_class = g["ThreadingRunframe"];
    }
    py::object runframe =
        runframe_class(leaves, order_book_ids, leaf_start_date, end_date, "universe"_a = universe);
    const Walk w(g);
    py::object df = exec_factor(w, factor, order_book_ids, runframe);
    return rows_between(g, df, runframe.attr("index"), start_date, end_date);
}

// The run; data found missing because the client knows none of the ids asked for says so.
py::object execute_factor(const Globals& g, py::object factor, py::object order_book_ids,
                          py::object start_date, py::object end_date, py::object universe,
                          py::object runframe_class) {
    // read once: an iterator of ids would be empty the second time
    if (!py::isinstance<py::str>(order_book_ids)) {
        order_book_ids = to_list(order_book_ids);
    }
    try {
        return run_factor(g, factor, order_book_ids, start_date, end_date, universe,
                          runframe_class);
    } catch (py::error_already_set& e) {
        if (e.matches(g["TavrikDataUnavailable"])) {
            tavrik::add_cause(e, tavrik::unknown_instruments(g["korvane"], order_book_ids));
        }
        throw;
    }
}

}  // namespace

PYBIND11_MODULE(evaluator, m) {
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("numbers") = py::module_::import("numbers");
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("korvane") = py::module_::import("korvane");
    m.attr("LeafFactor") = py::module_::import("tavrik.interface").attr("LeafFactor");
    m.attr("TransverseFactor") = py::module_::import("tavrik.transverse").attr("TransverseFactor");
    m.attr("UnaryTransverseFactor") =
        py::module_::import("tavrik.transverse").attr("UnaryTransverseFactor");
    m.attr("CombinedTransverseFactor") =
        py::module_::import("tavrik.transverse").attr("CombinedTransverseFactor");
    m.attr("FixedFactor") = py::module_::import("tavrik.fix").attr("FixedFactor");
    m.attr("_Factor") = py::module_::import("tavrik.leaf").attr("_Factor");
    m.attr("TavrikDataUnavailable") =
        py::module_::import("tavrik.exception").attr("TavrikDataUnavailable");
    py::module_ utils = py::module_::import("tavrik.utils");
    m.attr("get_leaves") = utils.attr("get_leaves");
    m.attr("use_dma") = utils.attr("use_dma");
    m.attr("is_transverse") = utils.attr("is_transverse");
    py::module_ runframe = py::module_::import("tavrik.engine_v2.runframe");
    m.attr("PRICING_FACTORS") = runframe.attr("PRICING_FACTORS");
    m.attr("ThreadingRunframe") = runframe.attr("ThreadingRunframe");
    // Compiled evaluation (compiled/compiler.h): True, False (always the tree walk) or "require"
    // (RuntimeError when a factor has no plan); threads: None for one per core; profile:
    // None or a list that collects the timings of each compiled run.
    m.attr("_compiled") = py::bool_(true);
    m.attr("_compiled_threads") = py::none();
    m.attr("_compiled_profile") = py::none();
    const Globals g(m);

    m.def(
        "ensure_end_date", [g](py::object end_date) { return ensure_end_date(g, end_date); },
        py::arg("end_date"), py::pos_only(),
        "把结束日期限制在数据可用的最新交易日\n\n"
        ":param end_date: pandas.Timestamp\n"
        ":return: 可用的结束日期\n");
    m.def(
        "execute_factor",
        [g](py::object factor, py::object order_book_ids, py::object start_date,
            py::object end_date, py::object universe, py::object runframe_class) {
            return execute_factor(g, factor, order_book_ids, start_date, end_date, universe,
                                  runframe_class);
        },
        py::arg("factor"), py::arg("order_book_ids"), py::arg("start_date"), py::arg("end_date"),
        py::arg("universe") = py::none(), py::arg("runframe_class") = py::none(),
        "计算因子值\n\n"
        ":param factor: 因子对象\n"
        ":param order_book_ids: 股票列表\n"
        ":param start_date: 开始日期\n"
        ":param end_date: 结束日期\n"
        ":param universe: 股票池, None, 'all' 或指数代码 (如 '000300.XSHG'), 只作用于横截面算子\n"
        ":return: pandas.DataFrame, index 为交易日, columns 为股票\n\n"
        ":example:\n\n"
        ">>> from tavrik import Factor\n"
        ">>> execute_factor(Factor('close') / Factor('open'), ['000001.XSHE'], '2018-01-02', "
        "'2018-06-29')\n");
    m.def(
        "_exec_factor",
        [g](py::object factor, py::object order_book_ids, py::object runframe) {
            return exec_factor(Walk(g), factor, order_book_ids, runframe);
        },
        py::arg("factor"), py::arg("order_book_ids"), py::arg("runframe"));
    m.def(
        "_compiled_plan", [g](py::object expr) { return tavrik::compiled::describe({g}, expr); },
        py::arg("expr"));
    m.def(
        "_exec_expr",
        [g](py::object expr, py::object order_book_id, py::object runframe) {
            return eval_expr(Walk(g), expr, order_book_id, runframe);
        },
        py::arg("expr"), py::arg("order_book_id"), py::arg("runframe"));
    m.def(
        "_exec_transverse",
        [g](py::object factor, py::object order_book_ids, py::object runframe) {
            return exec_transverse(Walk(g), factor, order_book_ids, runframe);
        },
        py::arg("factor"), py::arg("order_book_ids"), py::arg("runframe"));
    m.def(
        "_exec_fixed",
        [g](py::object factor, py::object order_book_ids, py::object runframe) {
            return exec_fixed(Walk(g), factor, order_book_ids, runframe);
        },
        py::arg("factor"), py::arg("order_book_ids"), py::arg("runframe"));
}
