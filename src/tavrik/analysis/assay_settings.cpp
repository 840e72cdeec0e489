// The analysis driver's run settings: the opening message and the arguments' checks, the
// IC routine, the neutralisation option and its style factors, the quantile as the cut
// takes it, the native preparation, the data source's roads and the tables as arrays.
#include "common/pyerr.h"
#include "common/pyobj.h"
#include "common/pystmt.h"
#include "core/sample_moments.h"
#include "core/winsorize.h"
#include "tavrik/analysis/assay_phases.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tavrik::assay::driver {

bool is_text(py::handle obj, const char* text) {
    return py::isinstance<py::str>(obj) &&
           py::reinterpret_borrow<py::str>(obj).equal(py::str(text));
}

py::object strftime_ymd(py::handle date) { return date.attr("strftime")("%Y-%m-%d"); }

void log_warning(const Globals& g, py::handle message) { g["logging"].attr("warning")(message); }

// Is `current` the very function `name` of module `module`?  (False when that module or
// name cannot be had.)
bool is_own(py::handle current, const char* module, const char* name) {
    try {
        return current.is(py::module_::import(module).attr(name));
    } catch (py::error_already_set&) {
        return false;
    }
}

[[noreturn]] void user_error(const Globals& g, py::str message) {
    raise_with(g["TavrikUserException"], message);
}

void NativePrep::apply(std::vector<double>& f) const {
    namespace winsor = tavrik::core::winsor;
    std::vector<double> out(f.size());
    if (rule != Rule::none) {
        winsor::Bounds b{};
        // the arguments the rules' defaults give them
        if (rule == Rule::mad) b = winsor::mad_bounds(f, 3.0);
        if (rule == Rule::std) b = winsor::std_bounds(f, 3.0);
        if (rule == Rule::percentile)
            b = winsor::percentile_bounds(f, 0.025 * 100.0, 0.975 * 100.0);
        winsor::clip(f, b, out);
        f.swap(out);
    }
    if (normalize) {
        tavrik::core::sample_moments::standard_scores(f, out);
        f.swap(out);
    }
}

namespace {

bool is_regression(py::handle method) {
    for (const char* m : {"market", "industry_market", "industry", "style", "industry_style"}) {
        if (is_text(method, m)) return true;
    }
    return false;
}

// `how` names a rule of `winsorize` whose entry in WINSORIZE_METHODS is that module's own
// function, `winsorize` itself is the package's, and `normalize` (when the run normalises)
// is the module's own: then the preparation can run here.
NativePrep native_prep(const Globals& g, py::handle how, bool normalization,
                       py::handle own_normalize) {
    NativePrep p;
    if (!is_own(g["winsorize"], "tavrik.analysis.winsorize", "winsorize")) return p;
    if (normalization && !g["normalize"].is(own_normalize)) return p;
    p.normalize = normalization;
    if (is_text(how, "none")) {
        p.usable = true;  // the identity, as the module defines it
        return p;
    }
    py::module_ module = py::module_::import("tavrik.analysis.winsorize");
    py::object methods = module.attr("WINSORIZE_METHODS");
    for (auto [name, rule] :
         {std::pair{"mad", NativePrep::Rule::mad}, std::pair{"std", NativePrep::Rule::std},
          std::pair{"percentile", NativePrep::Rule::percentile}}) {
        if (!is_text(how, name)) continue;
        const std::string own = std::string("winsorize_") + name;
        if (!PyDict_Check(methods.ptr())) return p;
        PyObject* entry = PyDict_GetItemWithError(methods.ptr(), how.ptr());  // borrowed
        if (entry == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return p;
        }
        p.rule = rule;
        p.usable = py::handle(entry).is(module.attr(own.c_str()));
        return p;
    }
    return p;
}

// Style factors named in the neutralisation option that the client does not serve are
// refused: it would leave them out of the regression, or leave every date without data
// (an empty analysis), with nothing but log warnings.
void check_style_names(const Globals& g, py::handle styles) {
    py::list names;
    if (py::isinstance<py::str>(styles)) {
        names.append(styles);
    } else if (py::isinstance<py::list>(styles) || py::isinstance<py::tuple>(styles)) {
        names = to_list(styles);
    } else {
        return;  // None (all of them), or a value the data source judges
    }
    py::object known = py::module_::import("korvane.schema").attr("STYLE_FACTORS");
    py::list unknown;
    for (py::handle name : names) {
        if (!contains(known, name)) unknown.append(name);
    }
    if (!unknown.empty()) {
        raise_with(g["InvalidArgument"],
                   py::str("invalid style factors in neutralization: {}. valid style factors: {}")
                       .format(unknown, to_list(known)));
    }
}

// Would logging.info(...) drop its message?  The same test logging.info makes (the root
// logger's handlers set up and INFO disabled), so a message nobody sees is not formatted:
// the table's text alone takes longer than many of the run's steps.
bool info_dropped(const Globals& g) {
    py::object logging = g["logging"];
    if (!py::hasattr(logging, "root") || !py::hasattr(logging, "INFO")) return false;
    py::object root = logging.attr("root");
    if (!py::hasattr(root, "handlers") || py::len(root.attr("handlers")) == 0) return false;
    return !truth(root.attr("isEnabledFor")(logging.attr("INFO")));
}

void log_opening(const Globals& g, const Args& a) {
    if (info_dropped(g)) return;
    py::dict fields;
    fields["full_factor_value"] = a.full_factor_value;
    fields["interval"] = a.interval;
    fields["frequency"] = a.frequency;
    fields["universe"] = a.universe;
    fields["start_date"] = a.start_date;
    fields["end_date"] = a.end_date;
    fields["rank_ic"] = a.rank_ic;
    fields["quantile"] = a.quantile;
    fields["ascending"] = a.ascending;
    fields["winzorization"] = a.winzorization;
    fields["normalization"] = a.normalization;
    fields["neutralization"] = a.neutralization;
    fields["include_st"] = a.include_st;
    fields["include_new"] = a.include_new;
    py::str text(
        "Begin factor analysis: \nfactor: {full_factor_value}\ninterval: {interval}\n"
        "frequency={frequency}\npool: {universe}\nstart_date: {start_date}, \n"
        "end_data: {end_date}\nrank_ic: {rank_ic}\nquantile: {quantile}, \n"
        "ascending: {ascending}\nwinzorization: {winzorization}, \n"
        "normalization: {normalization}\nneutralization: {neutralization}, \n"
        "include_st: {include_st}\ninclude_new: {include_new}");
    g["logging"].attr("info")(text.attr("format")(**fields));
}

// Is the Python correlation routine scipy's own?  Which one?
int native_kind(py::handle corr) {
    try {
        py::module_ stats = py::module_::import("scipy.stats");
        if (corr.is(stats.attr("spearmanr"))) return 1;
        if (corr.is(stats.attr("pearsonr"))) return 2;
    } catch (py::error_already_set&) {
    }
    return 0;
}

}  // namespace

py::object open_run(const Globals& g, const Args& a) {
    log_opening(g, a);
    if (!(is_text(a.frequency, "D") || is_text(a.frequency, "W") || is_text(a.frequency, "M"))) {
        raise_with(g["InvalidArgument"], py::str("frequency only support D/W/M"));
    }
    if (a.benchmark.is_none()) {
        raise_with(g["InvalidArgument"], py::str("benchmark is required"));
    }
    py::object progress = a.update_class;
    if (progress.is_none() || !truth(progress)) progress = g["ProgressBar"]();
    return progress;
}

namespace {

// The quantile as the groups' label range takes it ("q0" ... for the groups that have
// members); one beyond the integers here is beyond any cut.
long long quantile_stop(py::handle quantile) {
    py::object stop = py::module_::import("builtins").attr("range")(quantile).attr("stop");
    int overflow = 0;
    const long long q = PyLong_AsLongLongAndOverflow(stop.ptr(), &overflow);
    if (q == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow > 0   ? std::numeric_limits<long long>::max()
           : overflow < 0 ? std::numeric_limits<long long>::min()
                          : q;
}

// The data source's roads to the status and industry questions of many dates at once (an
// Almanac of the package on its own client offers them); the industries only where no
// `neutralize` needs the tags.
void open_roads(Settings& s) {
    py::object loaded =
        py::module_::import("sys").attr("modules").attr("get")("tavrik.analysis.almanac");
    if (!loaded.is_none()) {
        s.status_window.set_road(py::getattr(loaded, "_status_bits", py::none()));
        if (s.prep_only)
            s.industry_window.set_road(py::getattr(loaded, "_industry_categories", py::none()));
    }
}

// The factor values and the forward returns as arrays, and the listing's columns in them.
void read_tables(Settings& s, const Calendar& cal) {
    s.factor = table_values(cal.target_value);
    s.ret = table_values(cal.returns);
    s.fcols = py::len(cal.target_value.attr("columns"));
    s.rrows = py::len(cal.returns);
    s.fcol = columns_of(s.listing, cal.target_value.attr("columns"));
    s.rcol = columns_of(s.listing, cal.returns.attr("columns"));
    s.dates = items_of(cal.target_value.attr("index"));
    if (s.rrows != s.n_dates) {
        raise_with(PyExc_ValueError,
                   py::str("forward returns have {} rows for {} rebalancing dates")
                       .format(s.rrows, s.n_dates));
    }
}

}  // namespace

Settings run_settings(const Globals& g, const Args& a, const Calendar& cal, py::object progress,
                      py::handle own_normalize) {
    Settings s;
    s.progress = progress;
    const bool rank_ic = truth(a.rank_ic);
    py::object corr = rank_ic ? g["stats"].attr("spearmanr") : g["stats"].attr("pearsonr");
    s.ic_func = g["wrapped_ic_func"](corr);
    const int kind = native_kind(corr);
    s.native = kind != 0;

    // progress start and step
    progress.attr("more")(0.01 + 0.03 * g["random"].attr("random")().cast<double>());
    py::object p_end = progress.attr("end");
    py::object p_current = progress.attr("current");
    s.n_dates = py::len(cal.target_value);
    s.update_interval = (p_end - p_current - py::float_(0.02)) / py::int_(s.n_dates);

    auto split = unpack<2>(g["_parse_neutralization"](a.neutralization));
    s.method = split[0];
    s.style_factors = split[1];
    check_style_names(g, s.style_factors);
    s.universe = is_text(a.universe, "all") ? py::object(py::none()) : a.universe;
    s.listing = load_listing(g);
    const long long quantile = quantile_stop(a.quantile);

    s.k.spearman = kind != 2;
    s.k.ascending = truth(a.ascending);
    s.k.quantile_refused = PyBool_Check(a.quantile.ptr());
    s.k.quantile = quantile;
    s.include_st = truth(a.include_st);
    s.include_new = truth(a.include_new);
    s.normalization = truth(a.normalization);
    s.prep = native_prep(g, a.winzorization, s.normalization, own_normalize);
    s.prep_only = s.prep.usable && !is_regression(s.method) &&
                  is_own(g["neutralize"], "tavrik.analysis.neutralize", "neutralize");
    open_roads(s);
    s.style_method = is_text(s.method, "style") || is_text(s.method, "industry_style");
    s.market_method = is_text(s.method, "market") || is_text(s.method, "industry_market");

    read_tables(s, cal);
    return s;
}

}  // namespace tavrik::assay::driver
