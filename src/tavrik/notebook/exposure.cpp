// tavrik.notebook.exposure: the notebook entry points.
//
//   execute_factor   hands a factor to the engine (tavrik.engine_v2.execute_factor, imported
//                    anew on every call) and returns its table.
//   factor_analysis  one-call factor test: checks its inputs, evaluates a factor for the
//                    stock pool from the trading day before the window, aligns the table to
//                    the trading calendar and hands it to the analysis driver
//                    (tavrik.analysis.factor_analysis, imported on every call).
//
// Loading imports only pandas and the factor base class; the engine, the data source and the
// driver load on first use.  `pd`, `AbstractFactor`, `_almanac` and `execute_factor` are
// module globals read at each call, so they can be replaced while the module is loaded.
// `_almanac` holds the one `Almanac` of the process, created by the first `factor_analysis`.
//
// Deliberate choices:
//   - an empty stock pool is refused with a ValueError naming the universe and the window
//     (an empty pool cannot be analysed, and the driver would fail later without a message);
//     an index universe without members is refused the same way, before its instruments
//     are asked for;
//   - a range without a trading day raises IndexError (as taking the first day of an empty
//     calendar does) with a message that names the range.
//
// The signatures are given in the documentation strings in the form the interpreter reads
// for builtins ("name(...)\n--\n\n"), so help() and inspect.signature show the parameters
// and their defaults.
#include <pybind11/pybind11.h>

#include <utility>

#include "common/pyclass.h"
#include "common/pyerr.h"
#include "common/pyobj.h"
#include "common/pystmt.h"

namespace py = pybind11;

using tavrik::Globals;

namespace {

const char* const kExecuteFactorDoc =
    "execute_factor(factor, order_book_ids, start_date, end_date, universe=None)\n--\n\n"
    "因子计算\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : tavrik.interface.AbstractFactor\n"
    "    因子对象\n"
    "order_book_ids : list\n"
    "    股票列表\n"
    "start_date : date_like, str, int, float, datetime\n"
    "    开始日期\n"
    "end_date : date_like, str, int, float, datetime\n"
    "    结束日期\n"
    "universe : str, default None\n"
    "    股票池\n"
    "\n"
    "Returns\n"
    "-------\n"
    "pandas.DataFrame\n";

const char* const kFactorAnalysisDoc =
    "factor_analysis(f, period, start_date=None, end_date=None, frequency='D', universe=None, "
    "shift=1, rank_ic=True, quantile=5, ascending=True, winzorization='mad', "
    "normalization=True, neutralization='none', include_st=True, include_new=True, "
    "benchmark='000300.XSHG')\n--\n\n"
    "因子检验\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "f : pandas.DataFrame or tavrik.interface.AbstractFactor\n"
    "period : int\n"
    "    调仓周期\n"
    "frequency : string\n"
    "    调仓频率, 支持日 'D'、周 'W'、月 'M'\n"
    "start_date : date_like (str, int, float, datetime), default None\n"
    "    开始时间\n"
    "end_date : date_like (str, int, float, datetime), default None\n"
    "    结束时间\n"
    "universe : str, default None\n"
    "    股票池\n"
    "shift : int, default 1\n"
    "    因子的偏移量\n"
    "rank_ic : boolean, default True\n"
    "    True 为 Spearman 秩相关, False 为 Pearson 相关\n"
    "quantile : int, default 5\n"
    "    分组数\n"
    "ascending : boolean, default True\n"
    "    是否升序\n"
    "winzorization : {'mad', 'percentile', 'std', 'none'}, default 'mad'\n"
    "    去极值方法: 'mad' 保留中位数上下 3 倍绝对中位差之间的值; 'percentile' 保留 2.5% 到\n"
    "    97.5% 分位之间的值; 'std' 保留均值上下 3 倍标准差之间的值; 'none' 不做处理\n"
    "normalization : boolean, default True\n"
    "    是否标准化\n"
    "neutralization : {'none', 'industry', 'style', 'industry_style'}, default 'none'\n"
    "    中性化方法: 'none' 不做中性化; 'industry' 行业中性化; 'style' 风格因子中性化, 此时可传入\n"
    "    ('style', [风格因子名]) 形式的元组, 不指定名称时使用全部风格因子; 'industry_style'\n"
    "    行业和风格中性化, 元组形式同上. 风格因子名可选 beta, book_to_price, earnings_yield,\n"
    "    growth, leverage, liquidity, momentum, non_linear_size, residual_volatility, size\n"
    "include_st : boolean, default True\n"
    "    是否包含 ST 股票\n"
    "include_new : boolean, default True\n"
    "    是否包含新股 (上市不足 180 个自然日的股票)\n"
    "benchmark : str, default '000300.XSHG'\n"
    "    基准\n"
    "\n"
    "Returns\n"
    "-------\n"
    "tavrik.analysis.FactorAnalysisResult\n"
    "    调用其 show 或 draw 方法绘制 bokeh 图表, 默认显示在 Jupyter notebook 中, "
    "也可以直接输出到网页\n"
    "\n"
    "Examples\n"
    "--------\n"
    "进行因子检验并输出图表:\n"
    "\n"
    ">>> from tavrik import Factor\n"
    ">>> from tavrik.notebook import factor_analysis\n"
    ">>> factor = Factor('close')\n"
    ">>> result = factor_analysis(factor, period=5, start_date='20170101', end_date='20170601')\n"
    ">>> result.show()  # 打开浏览器显示图表\n";

// The module's shared data source, created on first use; every use reads the slot anew.
void ensure_almanac(const Globals& g) {
    if (g["_almanac"].is_none()) {
        g.dict()["_almanac"] = tavrik::from_import("tavrik.analysis.almanac", "Almanac")();
    }
}

py::object first(py::handle seq) { return tavrik::get_item(seq, py::int_(0)); }
py::object last(py::handle seq) { return tavrik::get_item(seq, py::int_(-1)); }

// seq[::step]
py::object every(py::handle seq, py::handle step) {
    return tavrik::get_item(seq, tavrik::steal_or_throw(PySlice_New(nullptr, nullptr, step.ptr())));
}

[[noreturn]] void value_error(const py::str& message) {
    tavrik::raise_with(PyExc_ValueError, message);
}

// Listed before the window's first trading day, and still listed or delisted after its last.
bool in_window(py::handle listed, py::handle delisted, const py::str& s_start,
               const py::str& s_end) {
    if (!tavrik::truth(tavrik::rich_compare(listed, s_start, Py_LT))) return false;
    if (tavrik::truth(tavrik::rich_compare(delisted, py::str("0000-00-00"), Py_EQ))) return true;
    return tavrik::truth(tavrik::rich_compare(delisted, s_end, Py_GT));
}

// The stock pool of an analysis: all common stocks (universe None) or the members of the
// index `universe` over the dates sampled every `period` trading days, listed over the window.
// A negative period samples backwards from the window's last day; the members are asked for
// over the sample's range in date order either way.
py::list stock_pool(const Globals& g, py::handle universe, py::handle period,
                    py::handle trading_dates, const py::str& s_start, const py::str& s_end) {
    if (universe.is_none()) {
        py::object stocks = g["_almanac"].attr("all_instruments")("CS");
        py::object ids = tavrik::get_item(stocks, py::str("order_book_id"));
        py::object listed =
            tavrik::rich_compare(tavrik::get_item(stocks, py::str("listed_date")), s_start, Py_LT);
        py::object delisted = tavrik::get_item(stocks, py::str("de_listed_date"));
        py::object alive = tavrik::rich_compare(delisted, py::str("0000-00-00"), Py_EQ) |
                           tavrik::rich_compare(delisted, s_end, Py_GT);
        return tavrik::to_list(tavrik::get_item(ids, listed & alive));
    }
    py::object dates = every(trading_dates, period);
    py::object from = first(dates), to = last(dates);
    if (tavrik::truth(tavrik::rich_compare(from, to, Py_GT))) std::swap(from, to);
    py::list members =
        tavrik::to_list(g["_almanac"].attr("get_combined_index_components")(universe, from, to));
    py::list pool;
    if (members.empty()) return pool;
    for (py::handle ins : g["_almanac"].attr("instruments")(members)) {
        if (in_window(ins.attr("listed_date"), ins.attr("de_listed_date"), s_start, s_end)) {
            pool.append(ins.attr("order_book_id"));
        }
    }
    return pool;
}

// The factor's table for the pool, from the trading day before the window to `end_date`.
py::object evaluate_factor(const Globals& g, py::handle factor, py::handle period,
                           py::handle start_date, py::handle end_date, py::handle universe) {
    if (start_date.is_none() || end_date.is_none()) {
        value_error(py::str("both start_date and end_date must not be None!"));
    }
    py::object trading_dates = g["_almanac"].attr("get_trading_dates")(start_date, end_date);
    if (py::len(trading_dates) == 0) {
        tavrik::raise_with(PyExc_IndexError,
                           py::str("no trading date from {} to {}").format(start_date, end_date));
    }
    py::object prev_start_date =
        g["_almanac"].attr("get_previous_trading_date")(first(trading_dates));
    py::str s_start(first(trading_dates).attr("strftime")("%Y-%m-%d"));
    py::str s_end(last(trading_dates).attr("strftime")("%Y-%m-%d"));
    py::list pool = stock_pool(g, universe, period, trading_dates, s_start, s_end);
    if (pool.empty()) {
        value_error(py::str("no stock listed from {} to {} in universe {!r}!")
                        .format(s_start, s_end, universe));
    }
    return g["execute_factor"](factor, pool, py::arg("start_date") = prev_start_date,
                               py::arg("end_date") = end_date, py::arg("universe") = universe);
}

struct Aligned {
    py::object table, start_date, end_date;
};

// Is `dates` a DatetimeIndex without a time zone (where a day is in another such index
// exactly when its value is)?
bool naive_dates(const Globals& g, py::handle dates) {
    return py::isinstance(dates, g["pd"].attr("DatetimeIndex")) && dates.attr("tz").is_none();
}

// The table reindexed to the trading days of its span, which must all have a row; the
// analysis runs from its second date to its last.  The caller's table gets the converted
// index.
Aligned align_to_calendar(const Globals& g, py::handle table) {
    py::object index;
    try {
        index = g["pd"].attr("to_datetime")(table.attr("index"));
        table.attr("index") = index;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        tavrik::raise_during(e, PyExc_ValueError, py::str("index must be datetime likely object"));
    }
    py::object dates = g["_almanac"].attr("get_trading_dates")(first(index), last(index));
    if (py::len(dates) > py::len(index)) {
        value_error(py::str("not enough trading dates!"));
    }
    py::list out_dates;
    if (naive_dates(g, index) && naive_dates(g, dates)) {
        // the days the index lacks, in one pass over both (a test per day costs a lookup)
        py::object lacking =
            tavrik::get_item(dates, dates.attr("isin")(index).attr("__invert__")());
        out_dates = tavrik::to_list(lacking);
    } else {
        for (py::handle day : dates) {
            if (!tavrik::contains(index, day)) out_dates.append(day);
        }
    }
    if (!out_dates.empty()) {
        value_error(py::str("Ambiguous index! dates {} is outside the index!").format(out_dates));
    }
    py::object aligned = table.attr("reindex")(dates);
    py::object new_index = aligned.attr("index");
    py::object start_date = tavrik::get_item(new_index, py::int_(1));
    return {aligned, start_date, last(new_index)};
}

py::object factor_analysis(const Globals& g, py::object f, py::object period, py::object start_date,
                           py::object end_date, py::object frequency, py::object universe,
                           py::object shift, py::object rank_ic, py::object quantile,
                           py::object ascending, py::object winzorization, py::object normalization,
                           py::object neutralization, py::object include_st, py::object include_new,
                           py::object benchmark) {
    ensure_almanac(g);
    py::object driver = tavrik::from_import("tavrik.analysis", "factor_analysis");
    if (benchmark.is_none()) {
        value_error(py::str("Benchmark required!"));
    }
    py::object frame_type = g["pd"].attr("DataFrame");
    auto is_frame = [&frame_type](py::handle obj) {
        const int r = PyObject_IsInstance(obj.ptr(), frame_type.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    const bool refused = f.is_none() || (is_frame(f) ? tavrik::truth(f.attr("empty"))
                                                     : !g.isinstance(f, "AbstractFactor"));
    if (refused) {
        value_error(py::str("non-empty dataframe or AbstractFactor object is required!"));
    }
    if (g.isinstance(f, "AbstractFactor")) {
        f = evaluate_factor(g, f, period, start_date, end_date, universe);
    }
    if (is_frame(f)) {
        Aligned a = align_to_calendar(g, f);
        f = a.table;
        start_date = a.start_date;
        end_date = a.end_date;
    }
    return driver(f, g["_almanac"], period, py::arg("frequency") = frequency,
                  py::arg("universe") = universe, py::arg("shift") = shift,
                  py::arg("start_date") = start_date, py::arg("end_date") = end_date,
                  py::arg("rank_ic") = rank_ic, py::arg("quantile") = quantile,
                  py::arg("ascending") = ascending, py::arg("winzorization") = winzorization,
                  py::arg("normalization") = normalization,
                  py::arg("neutralization") = neutralization, py::arg("include_st") = include_st,
                  py::arg("include_new") = include_new, py::arg("benchmark") = benchmark,
                  py::arg("update_class") = py::none());
}

}  // namespace

PYBIND11_MODULE(exposure, m) {
    m.attr("__doc__") = py::none();
    m.attr("pd") = py::module_::import("pandas");
    m.attr("AbstractFactor") = tavrik::from_import("tavrik.interface", "AbstractFactor");
    m.attr("_almanac") = py::none();
    Globals g(m);

    py::options options;
    options.disable_function_signatures();
    m.def(
        "factor_analysis",
        [g](py::object f, py::object period, py::object start_date, py::object end_date,
            py::object frequency, py::object universe, py::object shift, py::object rank_ic,
            py::object quantile, py::object ascending, py::object winzorization,
            py::object normalization, py::object neutralization, py::object include_st,
            py::object include_new, py::object benchmark) {
            return factor_analysis(g, f, period, start_date, end_date, frequency, universe, shift,
                                   rank_ic, quantile, ascending, winzorization, normalization,
                                   neutralization, include_st, include_new, benchmark);
        },
        py::arg("f"), py::arg("period"), py::arg("start_date") = py::none(),
        py::arg("end_date") = py::none(), py::arg("frequency") = "D",
        py::arg("universe") = py::none(), py::arg("shift") = 1, py::arg("rank_ic") = true,
        py::arg("quantile") = 5, py::arg("ascending") = true, py::arg("winzorization") = "mad",
        py::arg("normalization") = true, py::arg("neutralization") = "none",
        py::arg("include_st") = true, py::arg("include_new") = true,
        py::arg("benchmark") = "000300.XSHG", kFactorAnalysisDoc);
    m.def(
        "execute_factor",
        [](py::object factor, py::object order_book_ids, py::object start_date, py::object end_date,
           py::object universe) {
            py::object engine = tavrik::from_import("tavrik.engine_v2", "execute_factor");
            return engine(factor, order_book_ids, start_date, end_date,
                          py::arg("universe") = universe);
        },
        py::arg("factor"), py::arg("order_book_ids"), py::arg("start_date"), py::arg("end_date"),
        py::arg("universe") = py::none(), kExecuteFactorDoc);
}
