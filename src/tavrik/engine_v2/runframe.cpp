// tavrik.engine_v2.runframe: the execution context of one evaluation.
//
// `ThreadingRunframe(leaves, order_book_ids, start_date, end_date, universe=None)` starts
// loading every leaf's data through the market-data client:
//   - non-price fields and user-defined leaves as tasks on the class's shared pool of 4
//     threads (submitted first, so they overlap with everything below);
//   - price fields at once, in at most two price calls (post-adjusted and unadjusted),
//     one of which always carries the volume that decides the trading days;
//   - the trading calendar of the range (`index`);
//   - the universe mask, when a universe is given.
// The engine then reads values back with `get_mask_for`, `get_factor_value` and `update`;
// its compiled plans read the tables through `_plan_view()`, a typed view of them
// (compiled/context_view.h).
//
// The client is reached through calls of its declared interface: korvane's `price_tables`
// and `factor_table` give what the client's `get_price` and `get_factor` answer as
// date-by-id tables (or the parts they are cut from), whichever functions the client has.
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
//
// This file holds the construction, the pool and the bindings; the phases it calls
// (loading, price cut, universe, serving) are listed in runframe_phases.h.
#include "common/pyclass.h"
#include "common/pyobj.h"
#include "tavrik/engine_v2/runframe_phases.h"

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <unistd.h>

using namespace pybind11::literals;

namespace tavrik::runframe {

// "factor {}@{} not available", named by the node's `name` (its repr for nodes without
// one) and dated by the run's last trading date.
[[noreturn]] void raise_unavailable(const Globals& g, py::handle factor, py::handle last_date) {
    py::object name =
        py::hasattr(factor, "name") ? factor.attr("name") : py::object(py::repr(factor));
    raise_with(g["TavrikDataUnavailable"],
               py::str("factor {}@{} not available").format(name, last_date.attr("date")()));
}

namespace {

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
// The loading pool and the construction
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

}  // namespace tavrik::runframe

using tavrik::Globals;
using namespace tavrik::runframe;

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
