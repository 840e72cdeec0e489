// tavrik.analysis.plot: the analysis charts.
//
// Every chart builder makes one bokeh figure through the module's `_figure`, fills its data
// sources, adds glyphs, tooltips and styling, and returns the figure; nothing is shown,
// saved or kept.  bokeh, numpy, pandas, the palettes and `korvane` are module attributes read
// at each call (tests and researchers may replace them).  The numeric bits that are ours
// (bar widths, axis bounds, the outlier scan, the normal density) run in C++; quantiles,
// rolling means, group means and histograms are pandas' and numpy's, whose results are the
// contract.
#include "common/ndarray.h"
#include "common/pymodule.h"
#include "common/pyobj.h"
#include "common/pyclass.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace py::literals;

namespace {

using tavrik::get_item;
using tavrik::Globals;
using tavrik::is_nan;
using tavrik::raise_with;
using tavrik::rich_compare;
using tavrik::truth;

// With a sizing mode that scales to the page width, these two numbers give the 2:1 shape of a
// chart rather than its final pixel size. The builders pass them explicitly, so a change here
// reaches each chart at once.
constexpr int kWidth = 600;
constexpr int kHeight = 300;
constexpr const char* kBackground = "#EFE8E2";

// --- figure construction ------------------------------------------------------------------

// bokeh 3 renamed the figure's size keywords; a caller still using the old names is served.
py::dict modern_size_keywords(const py::kwargs& kwargs) {
    // The keywords are copied into a new dict, so the caller's are left as they were. An old name
    // is translated only when the new one is absent: plot_width=500 alone becomes width=500, while
    // plot_width=500 with width=600 keeps both entries, so neither value silently replaces the
    // other.
    py::dict kw;
    for (auto item : kwargs) {
        std::string key = py::str(item.first);
        if (key == "plot_width" && !kwargs.contains("width")) {
            key = "width";
        } else if (key == "plot_height" && !kwargs.contains("height")) {
            key = "height";
        }
        kw[py::str(key)] = item.second;
    }
    return kw;
}

// The figure constructor with the one sizing keyword of its own.  A caller passing that
// keyword too gets the TypeError of a keyword given twice.
py::object make_figure(const Globals& g, const char* keyword, py::object value, py::args args,
                       const py::kwargs& kwargs) {
    // This check has to come before the merge below. There the caller's entries are written after
    // the module's own, so a second value for the same keyword would quietly win instead of
    // raising.
    if (kwargs.contains(keyword)) {
        raise_with(
            PyExc_TypeError,
            py::str("_figure() got multiple values for keyword argument '{}'").format(keyword));
    }
    py::dict kw;
    kw[keyword] = std::move(value);
    for (auto item : modern_size_keywords(kwargs)) {
        kw[item.first] = item.second;
    }
    // The constructor is looked up by name at the call, so a replaced `figure` attribute takes
    // effect on the next chart. Positional arguments pass through untouched.
    return g["figure"](*args, **kw);
}

// Attribute paths on a figure: set_path(fig, "xgrid.grid_line_color", "white").
void set_path(py::handle root, const std::string& path, py::handle value) {
    // The walk starts from a borrowed reference to the figure and moves to an owned one at each
    // attribute read. For "xgrid.grid_line_color" the loop finds the dot at 5, reads `xgrid` and
    // sets start to 6; the rest, "grid_line_color", is then assigned on that object. A path
    // without a dot, such as "background_fill_color", skips the loop and is set on the figure
    // itself.
    py::object target = py::reinterpret_borrow<py::object>(root);
    std::size_t start = 0;
    for (std::size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', start)) {
        target = target.attr(py::str(path.substr(start, dot - start)));
        start = dot + 1;
    }
    py::setattr(target, py::str(path.substr(start)), value);
}

// Applies the settings in the order given. Call it after the glyphs have been added: the legend
// comes into being with the first glyph that has a legend label, so an earlier call would find it
// empty and drop the legend settings without a word.
void style(py::handle fig, std::initializer_list<std::pair<const char*, py::object>> settings) {
    for (const auto& [path, value] : settings) {
        // A figure without lines has no legend to style (bokeh warns on the attempt).
        if (std::string(path).starts_with("legend.") && py::len(fig.attr("legend")) == 0) {
            continue;
        }
        set_path(fig, path, value);
    }
}

// Grid and background of the chart theme, legend of the top-left legend.
std::pair<const char*, py::object> xgrid_white() {
    return {"xgrid.grid_line_color", py::str("white")};
}
std::pair<const char*, py::object> ygrid_white() {
    return {"ygrid.grid_line_color", py::str("white")};
}
std::pair<const char*, py::object> background() {
    return {"background_fill_color", py::str(kBackground)};
}
std::pair<const char*, py::object> legend_top_left() {
    return {"legend.location", py::str("top_left")};
}
std::pair<const char*, py::object> legend_alpha() {
    return {"legend.background_fill_alpha", py::float_(0.4)};
}
std::pair<const char*, py::object> title_size() {
    return {"title.text_font_size", py::str("12pt")};
}

// `xaxis` stands for the list of the figure's x axes, and setting an attribute on it reaches each
// axis in it, so the figure must exist first. Only the month scale gets a pattern here; ticks at
// finer or coarser scales keep bokeh's default formats.
void date_axis(const Globals& g, py::handle fig) {
    fig.attr("xaxis").attr("formatter") = g["DatetimeTickFormatter"]("months"_a = "%Y-%m");
}

// Tooltip number formats are bokeh's (numbro) patterns: "{0.0000}" shows four decimals.
using Tooltips = std::vector<std::pair<py::object, py::object>>;

// Keeps the order of the pairs, which is the order of the lines in the tooltip. Each entry becomes
// a (label, field) tuple, the form bokeh's hover tool takes.
py::list tooltip_list(const Tooltips& pairs) {
    py::list out;
    for (const auto& [label, field] : pairs) {
        out.append(py::make_tuple(label, field));
    }
    return out;
}

// The hover tool that TOOLS puts on the figure; `date_field` (e.g. "@date") is formatted as a
// date when given.
void set_tooltips(const Globals& g, py::handle fig, const Tooltips& pairs,
                  const char* date_field = nullptr) {
    // The lookup expects exactly one hover tool on the figure, so the figure must have been built
    // with a tool string that includes "hover". With none, `select_one` gives None and the
    // assignments below fail; with several it raises. A chart without TOOLS has to add its own
    // hover tool, as the IC histogram does.
    py::object hover = fig.attr("select_one")(g["HoverTool"]);
    if (date_field != nullptr) {
        py::dict formatters;
        // The key must be the field exactly as the tooltip writes it, with its "@". Without this
        // entry a pattern such as {%Y-%m-%d} would be taken as a number format and applied to the
        // raw milliseconds of the axis.
        formatters[date_field] = "datetime";
        hover.attr("formatters") = formatters;
    }
    hover.attr("tooltips") = tooltip_list(pairs);
}

// palette[i], cycling through the palette when there are more series than colours.
py::object palette_colour(py::handle palette, std::size_t i) {
    // The length is checked first because the remainder by zero is undefined. With 20 colours,
    // series 20 gets colour 0 again and series 21 colour 1.
    const std::size_t n = py::len(palette);
    if (n == 0) {
        raise_with(PyExc_ValueError, py::str("empty colour palette"));
    }
    return get_item(palette, py::int_(i % n));
}

// span of an index in seconds: (index[-1] - index[0]).total_seconds()
double span_seconds(py::handle index) {
    // The index must hold at least one date and run in ascending order, since the difference is
    // taken between its ends and not between its extremes; a descending index gives a negative
    // span. One date gives 0.
    py::object last = get_item(index, py::int_(-1));
    py::object first = get_item(index, py::int_(0));
    return (last - first).attr("total_seconds")().cast<double>();
}

// Bar width on a datetime axis in milliseconds: share of the span, spread over n bars.
double bar_width_ms(py::handle index, double share) {
    // Five daily dates span 4 days, or 345600 seconds; with a share of 0.7 the width is 0.7 *
    // 345600 * 1000 / 5 = 48384000 ms, about 13.4 hours of each day. The span is divided by the
    // number of dates, not of gaps, so the bars come out a little narrower than the share of one
    // gap. Milliseconds are the unit of bokeh's datetime axis.
    const double seconds = span_seconds(index);
    const auto n = static_cast<double>(py::len(index));
    return share * seconds * 1000.0 / n;
}

// The range is half open: int_range(1, 4) gives 1, 2, 3, and a start at or past the stop gives an
// empty list.
py::list int_range(std::size_t start, std::size_t stop) {
    py::list out;
    for (std::size_t i = start; i < stop; ++i) {
        out.append(py::int_(i));
    }
    return out;
}

py::str fmt(const char* pattern, py::handle value) { return py::str(pattern).format(value); }

// A bound of a value axis: 1.1 times the extreme when it lies on that side of 0, else 0 (a
// missing extreme included), so that 0 always lies in the range.
double axis_bound(const py::object& extreme, bool upper) {
    // A maximum of 0.2 gives an upper bound of 0.22, and a minimum of 0.03 gives a lower bound of
    // 0, because 0.033 is not below 0. NaN fails both comparisons and so falls to 0 as well, which
    // keeps NaN out of the axis range.
    const double p = py::float_(extreme).cast<double>() * 1.1;
    return (upper ? p > 0.0 : p < 0.0) ? p : 0.0;
}

// Tells a quantile group's row from others by the first character of its label alone. The test is
// case-sensitive, and an empty label is not a group.
bool starts_with_q(const std::string& s) { return !s.empty() && s[0] == 'q'; }

// The mapping a ColumnDataSource makes of a frame: the row index under its name, then one
// column per frame column, keyed by its label as text.  Built here because bokeh's own
// conversion calls pandas' deprecated in-place reset_index.
py::dict frame_columns(py::object df) {
    // Columns are read by position, so each read gives one Series even when two columns carry the
    // same label; reading by label would then give a frame. The dict still has one entry per text,
    // so of two labels that read the same the later column's values remain. An unnamed index would
    // land under the key "None", which is why callers name it first.
    py::dict data;
    py::object index = df.attr("index");
    data[py::str(index.attr("name"))] = index.attr("values");
    py::object iloc = df.attr("iloc");
    const std::size_t n = py::len(df.attr("columns"));
    for (std::size_t j = 0; j < n; ++j) {
        py::object column = get_item(
            iloc, py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j)));
        data[py::str(column.attr("name"))] = column.attr("values");
    }
    return data;
}

// --- the row-wise line charts --------------------------------------------------------------

// One line per row of `table` (rows are series, columns dates) on one shared source;
// `label_of(i, label)` gives the legend text and tooltip label of a row.  The source keys
// each row's values by its label as text, so a label repeated (as text) would draw every
// row of that label from the last one's values: it raises IndexError when its row is
// reached, after the row's legend lookup.
template <typename LabelOf>
void draw_row_lines(const Globals& g, py::handle fig, py::handle table, py::handle palette,
                    LabelOf label_of) {
    // The table is turned so that dates become the index and each row becomes a column of the
    // source. `_ensure_column` names that index "index", and both the x field of the lines and the
    // "@index" tooltip depend on that name. It is reached through the module attribute, not by a
    // direct C++ call, so a replacement is honoured here too.
    py::object source = g["ColumnDataSource"](frame_columns(g["_ensure_column"](table.attr("T"))));
    Tooltips tips{{py::str("日期"), py::str("@index{%Y-%m-%d}")}};
    py::set drawn;
    // Counts rows by position. It picks the colour and is handed to `label_of`, whose callers
    // derive group numbers from it, so it must advance once for each row drawn.
    std::size_t i = 0;
    for (py::handle label : table.attr("index")) {
        auto [legend, tip] = label_of(i, label);
        // Compared as text because the source is keyed by text: the number 1 and the string "1"
        // are different labels to pandas but the same column here.
        py::str key(label);
        if (drawn.contains(key)) {
            raise_with(PyExc_IndexError,
                       py::str("row label {!r} repeats an earlier row's: each line needs its own "
                               "row label")
                           .format(label));
        }
        drawn.add(key);
        fig.attr("line")("x"_a = "index", "y"_a = label, "legend_label"_a = legend,
                         "color"_a = palette_colour(palette, i), "line_width"_a = 2,
                         "source"_a = source);
        // The doubled braces survive `format` as single ones, so the label q1 gives "@q1{0.0000}".
        tips.emplace_back(tip, py::str("@{}{{0.0000}}").format(label));
        ++i;
    }
    // Done once, after the loop, because the tooltip list has one line for the date and then one
    // per row. Hovering over one line thus shows the values of the whole date.
    set_tooltips(g, fig, tips, "@index");
}

// `tools_name` is the name of a module attribute, not a tool string; it is looked up at the call.
// The title may be any Python object that bokeh takes as one, which lets callers hand their own
// argument straight through.
py::object dated_figure(const Globals& g, py::object title, const char* tools_name = "TOOLS") {
    py::object fig = g["_figure"]("width"_a = kWidth, "height"_a = kHeight, "title"_a = title,
                                  "x_axis_type"_a = "datetime", "tools"_a = g[tools_name]);
    date_axis(g, fig);
    return fig;
}

// --- chart builders ----------------------------------------------------------------------

py::object factor_distribute(const Globals& g, py::object factors) {
    // Rows are dates and columns are stocks or the like, so axis 1 gives one quantile per date.
    // The three results share the table's row order, which the scan below relies on when it pairs
    // row r with bound r.
    py::object q1 = factors.attr("quantile")(0.25, "axis"_a = 1);
    py::object q2 = factors.attr("quantile")(0.5, "axis"_a = 1);
    py::object q3 = factors.attr("quantile")(0.75, "axis"_a = 1);
    py::object iqr = q3 - q1;
    py::object upper = q3 + py::float_(1.5) * iqr;
    py::object lower = q1 - py::float_(1.5) * iqr;

    // Values strictly beyond their date's bounds, row by row and within a row in column
    // order; NaN never compares beyond.
    py::object np = g["np"];
    // The `na_value` turns pandas' own missing marker into NaN, which a float64 array can hold.
    // The converted arrays are kept in locals so that the raw pointers taken below stay valid
    // during the scan.
    auto values = tavrik::bind::as_f64(
        factors.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan")));
    auto up = tavrik::bind::as_f64(
        upper.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan")));
    auto lo = tavrik::bind::as_f64(
        lower.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan")));
    // Anything but a two-dimensional table yields zero rows here, so the scan is skipped instead
    // of reading with a wrong shape.
    const auto rows = static_cast<std::size_t>(values.ndim() == 2 ? values.shape(0) : 0);
    const auto cols = static_cast<std::size_t>(values.ndim() == 2 ? values.shape(1) : 0);
    // Holds row numbers and plain doubles, because no Python object may be created while the
    // interpreter lock is released. The dates are looked up afterwards.
    std::vector<std::pair<std::size_t, double>> found;
    {
        const double* v = values.data();
        const double* u = up.data();
        const double* l = lo.data();
        py::gil_scoped_release nogil;  // raw doubles only below
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < cols; ++c) {
                const double x = v[r * cols + c];
                // With q1 = 1 and q3 = 3 the bounds are 3 + 1.5 * 2 = 6 and 1 - 1.5 * 2 = -2, so 7
                // is kept as an outlier and 6 is not. A date without values has NaN bounds and
                // contributes nothing.
                if (x > u[r] || x < l[r]) {
                    found.emplace_back(r, x);
                }
            }
        }
    }
    // Taken from the quantiles' index, which has the rows of the table in the same order, so a row
    // number from the scan picks its own date. One date may appear many times in the outlier
    // lists, once per value.
    py::list dates = q1.attr("index").attr("tolist")();
    py::list outliers_x;
    py::list outliers_y;
    for (const auto& [r, x] : found) {
        outliers_x.append(dates[r]);
        outliers_y.append(py::float_(x));
    }

    const double bar_width = bar_width_ms(q1.attr("index"), 0.7);
    // The caps at the whisker ends are half as wide as the boxes.
    const double line_width = 0.5 * bar_width;

    py::dict data;
    data["index"] = dates;
    data["upper"] = upper.attr("values");
    data["lower"] = lower.attr("values");
    data["q1"] = q1.attr("values");
    data["q2"] = q2.attr("values");
    data["q3"] = q3.attr("values");
    py::object source = g["ColumnDataSource"](data);

    py::object fig = g["_figure"]("width"_a = kWidth, "height"_a = kHeight,
                                  "title"_a = "因子分布箱形图", "x_axis_type"_a = "datetime");
    date_axis(g, fig);
    // The whiskers run from the box to the computed bounds, not to the last value inside them, so
    // they can reach past the data of a date.
    fig.attr("segment")("index", "upper", "index", "q3", "line_color"_a = "black",
                        "source"_a = source);
    fig.attr("segment")("index", "lower", "index", "q1", "line_color"_a = "black",
                        "source"_a = source);
    // The box is two bars that meet at the median: this one from q2 up to q3, the next from q1 up
    // to q2. Their shared edge is the median line, so no separate glyph draws it.
    fig.attr("vbar")("x"_a = "index", "top"_a = "q3", "bottom"_a = "q2", "width"_a = bar_width,
                     "fill_color"_a = "#E08E79", "line_color"_a = "black", "source"_a = source);
    fig.attr("vbar")("x"_a = "index", "top"_a = "q2", "bottom"_a = "q1", "width"_a = bar_width,
                     "fill_color"_a = "#3B8686", "line_color"_a = "black", "source"_a = source);
    // The cap is a thin rectangle centred on the bound. Its height of 0.01 is in units of the
    // factor value, so how thick it looks depends on the scale of the factor.
    fig.attr("rect")("x"_a = "index", "y"_a = "lower", "width"_a = line_width, "height"_a = 0.01,
                     "line_color"_a = "black", "source"_a = source);
    fig.attr("rect")("x"_a = "index", "y"_a = "upper", "width"_a = line_width, "height"_a = 0.01,
                     "line_color"_a = "black", "source"_a = source);
    fig.attr("scatter")(outliers_x, outliers_y, "marker"_a = "circle", "size"_a = 6,
                        "color"_a = "#F38630", "fill_alpha"_a = 0.6);
    style(fig, {background(), ygrid_white(), {"grid.grid_line_width", py::int_(2)}, title_size()});
    return fig;
}

py::object factor_correlation(const Globals& g, py::object corr) {
    py::object fig = g["_figure"]("width"_a = kWidth, "height"_a = kHeight, "tools"_a = g["TOOLS"],
                                  "y_range"_a = py::make_tuple(0, 1.1), "title"_a = "因子自相关性");
    py::dict data;
    // Bars are placed at 0, 1, 2 and so on by position, and the tooltip shows that position as the
    // lag, so the first value is read as lag 0. Any index the input carries is dropped by the
    // array conversion on the next line.
    data["index"] = int_range(0, py::len(corr));
    data["correlation"] = g["np"].attr("array")(corr);
    py::object source = g["ColumnDataSource"](data);
    fig.attr("vbar")("x"_a = "index", "top"_a = "correlation", "width"_a = 0.5,
                     "color"_a = "#3B8686", "alpha"_a = 0.7, "source"_a = source);
    set_tooltips(g, fig,
                 {{py::str("滞后期数"), py::str("@index")},
                  {py::str("自相关系数"), py::str("@correlation")}});
    style(fig, {ygrid_white(), background(), title_size()});
    return fig;
}

py::object factor_industry_distribute(const Globals& g, py::object distribute, py::object title) {
    // Averages each row over its columns, leaving one value per industry; missing values are
    // skipped by pandas. The industries stay in the table's order, and that order becomes the
    // order of the bars.
    py::object data = distribute.attr("mean")("axis"_a = 1);
    py::dict columns;
    columns["index"] = int_range(1, py::len(data) + 1);
    columns["industry"] = data.attr("index").attr("tolist")();
    columns["value"] = data.attr("values");
    py::object source = g["ColumnDataSource"](columns);
    py::object fig =
        g["_figure"]("width"_a = kWidth, "height"_a = kHeight, "title"_a = title,
                     "tools"_a = g["TOOLS"], "x_range"_a = data.attr("index").attr("tolist")());
    // Each bar stands on its own category of the x range.
    fig.attr("vbar")("x"_a = "industry", "top"_a = "value", "color"_a = "firebrick",
                     "width"_a = 0.4, "alpha"_a = 0.7, "source"_a = source);
    // A quarter turn, pi / 2, sets the category names upright so that long names do not run into
    // each other.
    fig.attr("xaxis").attr("major_label_orientation") =
        py::object(g["np"].attr("pi")) / py::int_(2);
    set_tooltips(g, fig,
                 {{py::str("申万一级"), py::str("@industry")},
                  {py::str("因子值"), py::str("@value{0.0000}")}});
    style(fig, {ygrid_white(), background(), title_size()});
    return fig;
}

py::object ensure_column(const Globals& g, py::object df) {
    py::object columns = df.attr("columns");
    // The frame is copied before its columns are replaced, so a frame with categorical columns is
    // not changed for its owner. Without categorical columns no copy is made: the new index is
    // then set on the very frame passed in. `draw_row_lines` passes a fresh transpose, so the
    // caller's table is not the one renamed.
    if (py::isinstance(columns, g["pd"].attr("CategoricalIndex"))) {
        df = df.attr("copy")();
        df.attr("columns") = tavrik::to_list(columns);
    }
    // A renamed index object rather than a name set on the shared one: the index of a
    // transposed table is the caller's column index.
    df.attr("index") = df.attr("index").attr("rename")("index");
    return df;
}

py::object factor_market_cap_distribute(const Globals& g, py::object distribute, py::object title) {
    py::object fig = dated_figure(g, title);
    py::object labels = g["MARKET_CAP_LABELS"];
    draw_row_lines(g, fig, distribute, g["Set1_5"], [&](std::size_t, py::handle key) {
        // Row labels must be keys of MARKET_CAP_LABELS, for example "small", which is shown as
        // "小型" in both legend and tooltip. The mapping is read at the call, so an added size class
        // needs an entry there.
        py::object label = get_item(labels, key);
        return std::pair{label, label};
    });
    style(fig, {xgrid_white(), ygrid_white(), background(), legend_top_left(), legend_alpha(),
                title_size()});
    return fig;
}

py::object ic_series(const Globals& g, py::object series) {
    py::object fig = dated_figure(g, py::str("IC 变化图"));
    py::dict data;
    data["date"] = series.attr("index");
    data["value"] = series.attr("values");
    // A window of 12 needs 12 present values, so the first 11 entries are NaN and the line begins
    // at the twelfth date. A missing value inside a window blanks the windows that contain it.
    data["rolling"] = series.attr("rolling")("window"_a = 12).attr("mean")().attr("values");
    py::object source = g["ColumnDataSource"](data);
    const double bar_width = bar_width_ms(series.attr("index"), 0.8);
    fig.attr("vbar")("x"_a = "date", "top"_a = "value", "bottom"_a = 0, "width"_a = bar_width,
                     "legend_label"_a = "IC", "source"_a = source);
    fig.attr("line")("x"_a = "date", "y"_a = "rolling", "legend_label"_a = "滚动IC(n=12)",
                     "color"_a = "firebrick", "line_width"_a = 2, "source"_a = source);
    set_tooltips(g, fig,
                 {{py::str("日期"), py::str("@date{%Y-%m-%d}")},
                  {py::str("IC"), py::str("@value{0.0000}")},
                  {py::str("滚动IC"), py::str("@rolling{0.0000}")}},
                 "@date");
    style(fig, {xgrid_white(), ygrid_white(), background(), legend_top_left(), legend_alpha(),
                title_size()});
    return fig;
}

// Distinct texts in first-seen order.
py::list distinct(const py::list& items) {
    // The set answers the membership question and the list keeps the order, so the items must be
    // hashable.
    py::list out;
    py::set seen;
    for (py::handle item : items) {
        if (!seen.contains(item)) {
            seen.add(item);
            out.append(item);
        }
    }
    return out;
}

py::object ic_heatmap(const Globals& g, py::object series) {
    // Monthly means, keyed by each date's first day of the month.
    py::list keys;
    // 2021-03-15 and 2021-03-31 both become 2021-03-01 and fall in one group. Only the day is
    // replaced, so any time of day stays part of the key, and dates of one month must agree in it
    // to be averaged together.
    for (py::handle d : series.attr("index")) {
        keys.append(d.attr("replace")("day"_a = 1));
    }
    // The keys are matched to the values by position, so the list must have one entry per row in
    // row order. groupby sorts its keys, which makes the first and last entries of `monthly` the
    // earliest and latest months; the title relies on that.
    py::object monthly = series.attr("groupby")(g["pd"].attr("Index")(keys)).attr("mean")();
    py::list years;
    py::list months;
    for (py::handle k : monthly.attr("index")) {
        // Years and months are stored as text because both axes are categorical, and the cells
        // find their place by matching these strings with the factors below.
        years.append(py::str(k.attr("year")));
        months.append(py::str(k.attr("month")));
    }
    py::dict data;
    data["year"] = years;
    data["month"] = months;
    data["ic"] = monthly.attr("values");
    py::object source = g["ColumnDataSource"](data);
    py::object colours = g["HEATMAP_COLORS"];
    // No low or high is given, so the mapper takes its ends from the values drawn: the same IC can
    // have a different colour in another chart.
    py::object mapper = g["LinearColorMapper"]("palette"_a = tavrik::to_list(colours));

    py::object by_number = py::module_::import("builtins").attr("int");
    py::object sorted = py::module_::import("builtins").attr("sorted");
    // Sorted by number because as text "10" would come before "2". The years can be sorted as text
    // since they have the same number of digits.
    py::list month_factors = sorted(distinct(months), "key"_a = by_number);
    py::list year_factors = sorted(distinct(years));

    py::object index = monthly.attr("index");
    // Reads the first and last month, so the series must not be empty. Months from 2019 to 2021
    // give the title "IC 热度图 (2019-2021)".
    py::str title = py::str("IC 热度图 ({}-{})")
                        .format(get_item(index, py::int_(0)).attr("year"),
                                get_item(index, py::int_(-1)).attr("year"));
    py::object fig = g["_figure"]("width"_a = kWidth, "height"_a = kHeight, "title"_a = title,
                                  "x_range"_a = month_factors, "y_range"_a = year_factors,
                                  "tools"_a = g["TOOLS"], "toolbar_location"_a = "above",
                                  "x_axis_location"_a = "below");
    // A field together with a transform tells bokeh to pass the `ic` column through the mapper for
    // each cell, in place of one fixed colour.
    py::dict fill;
    fill["field"] = "ic";
    fill["transform"] = mapper;
    // On categorical axes a width and height of 1 fill exactly one cell. A month without data has
    // no row in the source and stays empty.
    fig.attr("rect")("x"_a = "month", "y"_a = "year", "width"_a = 1, "height"_a = 1,
                     "source"_a = source, "fill_color"_a = fill, "line_color"_a = "white");
    // Tick labels show the mapped IC itself, as the cells' tooltips do (no percent sign:
    // the values are not percentages).
    py::object color_bar =
        g["ColorBar"]("color_mapper"_a = mapper,
                      "ticker"_a = g["BasicTicker"]("desired_num_ticks"_a = py::len(colours)),
                      "formatter"_a = g["PrintfTickFormatter"]("format"_a = "%.2f"),
                      "label_standoff"_a = 6, "major_label_text_font_size"_a = "5pt",
                      "border_line_color"_a = py::none(), "location"_a = py::make_tuple(0, 0));
    // The bar holds the same mapper object as the cells, so its scale follows theirs even though
    // the mapper has no fixed ends.
    fig.attr("add_layout")(color_bar, "right");
    // The braces around the field names mark where each name ends, since text follows it directly
    // with no space.
    set_tooltips(g, fig,
                 {{py::str("日期"), py::str("@{year}年@{month}月")},
                  {py::str("IC值"), py::str("@ic{0.00}")}});
    fig.attr("xaxis").attr("major_label_text_font_size") = "10pt";
    fig.attr("yaxis").attr("major_label_text_font_size") = "10pt";
    return fig;
}

// Normal density with mean mu and deviation sigma at x, written as the chart's formula
// reads: 1/(sigma*sqrt(2*pi)) * exp(-(x-mu)^2 / (2*sigma^2)).
py::array_t<double> normal_density(py::handle x_obj, double mu, double sigma) {
    auto x = tavrik::bind::as_f64(x_obj);
    // The result has one density per input point, in the same order, so it can be paired with `x`
    // in a column source.
    auto out = tavrik::bind::new_f64({x.size()});
    auto xs = tavrik::bind::span_of(x);
    auto ys = tavrik::bind::out_span(out);
    {
        py::gil_scoped_release nogil;  // raw doubles only below
        // The two factors that do not depend on x are computed once, outside the loop. For mu = 0
        // and sigma = 1 the scale is about 0.3989, so x = 0 gives 0.3989 and x = 1 gives 0.3989 *
        // exp(-0.5), about 0.2420. A sigma that is NaN or 0 makes the whole curve NaN rather than
        // raising.
        const double scale = 1.0 / (sigma * std::sqrt(2.0 * std::numbers::pi));
        const double denom = sigma * sigma * 2.0;
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const double d = xs[i] - mu;
            ys[i] = scale * std::exp(-(d * d) / denom);
        }
    }
    return out;
}

py::object ic_histogram(const Globals& g, py::object series) {
    py::object np = g["np"];
    py::object mu = series.attr("mean")();
    // pandas' sample deviation, which divides by n - 1, so a single value gives NaN. Missing
    // values are skipped here as they are in the mean.
    py::object sigma = series.attr("std")();
    py::tuple hist_edges =
        np.attr("histogram")(series.attr("dropna")(), "density"_a = true, "bins"_a = "auto");
    py::object hist = hist_edges[0];
    py::object edges = hist_edges[1];
    // The curve is drawn 0.05 beyond the smallest and largest IC on both sides so that its tails
    // show past the outer bars.
    py::object left = series.attr("min")() - py::float_(0.05);
    py::object right = series.attr("max")() + py::float_(0.05);
    py::object x = np.attr("linspace")(left, right, 1000);
    py::array_t<double> pdf =
        normal_density(x, py::float_(mu).cast<double>(), py::float_(sigma).cast<double>());

    py::object round = py::module_::import("builtins").attr("round");
    const std::size_t n_edges = py::len(edges);
    py::list interval;
    // n + 1 edges bound n bars, so the loop makes one (left, right) pair per bar. Writing the test
    // as i + 1 < n_edges avoids subtracting from an unsigned count. The rounding to three digits
    // is for the tooltip only; the bars use the unrounded edges.
    for (std::size_t i = 0; i + 1 < n_edges; ++i) {
        interval.append(py::make_tuple(round(py::float_(get_item(edges, py::int_(i))), 3),
                                       round(py::float_(get_item(edges, py::int_(i + 1))), 3)));
    }
    const std::size_t bins = py::len(hist);
    py::dict source_data;
    source_data["interval"] = interval;
    source_data["point"] =
        np.attr("linspace")(get_item(pdf, py::int_(0)), get_item(pdf, py::int_(-1)), bins);
    source_data["hist"] = hist;
    source_data["bottom"] = np.attr("zeros")(bins);
    // Edges [0, 0.1, 0.2] give left sides [0, 0.1] and right sides [0.1, 0.2], so bar i spans
    // edges i and i + 1. Both slices have the length of `hist`, as the columns of one source must.
    source_data["left"] = get_item(edges, py::slice(py::none(), py::int_(-1), py::none()));
    source_data["right"] = get_item(edges, py::slice(py::int_(1), py::none(), py::none()));
    py::dict curve_data;
    curve_data["x"] = x;
    curve_data["pdf"] = pdf;
    py::object source = g["ColumnDataSource"](source_data);
    // The curve needs a source of its own: it has 1000 points, while the columns of the other
    // source have one entry per bar. Since the histogram is a density with total area 1, bars and
    // curve can share the y axis.
    py::object curve_source = g["ColumnDataSource"](curve_data);

    py::object fig = g["_figure"](
        "width"_a = kWidth, "height"_a = kHeight,
        "title"_a = py::str("IC频率分布图(mu={:.2f}, sigma={:.2f})").format(mu, sigma));
    fig.attr("quad")("top"_a = "hist", "bottom"_a = "bottom", "left"_a = "left",
                     "right"_a = "right", "fill_color"_a = get_item(g["Spectral6"], py::int_(-2)),
                     "line_color"_a = "firebrick", "alpha"_a = 0.7, "source"_a = source);
    fig.attr("line")("x"_a = "x", "y"_a = "pdf", "line_color"_a = "purple", "line_width"_a = 2,
                     "alpha"_a = 0.7, "source"_a = curve_source);
    // The mean is NaN when the series has no values, and then there is no place to put the dashed
    // line.
    if (!is_nan(mu)) {
        py::object mean_ic_data =
            g["Span"]("location"_a = mu, "dimension"_a = "height", "line_color"_a = "white",
                      "line_dash"_a = "dashed", "line_width"_a = 3);
        fig.attr("add_layout")(mean_ic_data);
    }
    // This figure was made without TOOLS and so has no hover tool to look up; one is added here
    // with its tooltips already set.
    fig.attr("add_tools")(
        g["HoverTool"]("tooltips"_a = tooltip_list({{py::str("IC"), py::str("(@interval)")},
                                                    {py::str("PDF"), py::str("@point{0.000}")},
                                                    {py::str("频率"), py::str("@hist")}})));
    style(fig, {background(), ygrid_white(), title_size()});
    return fig;
}

py::object ic_industry_distribute(const Globals& g, py::object distribute, py::object title) {
    py::dict data;
    data["index"] = int_range(1, py::len(distribute) + 1);
    // The input is already one value per industry, so it is used as it stands, with no averaging
    // over dates. Its index supplies both the bar positions and the categories of the x range,
    // which have to match for a bar to be placed.
    data["industry"] = distribute.attr("index");
    data["value"] = distribute.attr("values");
    py::object source = g["ColumnDataSource"](data);
    py::object fig = g["_figure"]("width"_a = kWidth, "height"_a = kHeight, "title"_a = title,
                                  "x_range"_a = distribute.attr("index").attr("tolist")(),
                                  "tools"_a = g["TOOLS"]);
    // Each bar stands on its own category (a numeric position would sit between two).
    fig.attr("vbar")("x"_a = "industry", "top"_a = "value", "color"_a = "firebrick",
                     "width"_a = 0.4, "alpha"_a = 0.7, "source"_a = source);
    fig.attr("xaxis").attr("major_label_orientation") =
        py::object(g["np"].attr("pi")) / py::int_(2);
    set_tooltips(
        g, fig,
        {{py::str("申万一级"), py::str("@industry")}, {py::str("IC"), py::str("@value{0.0000}")}});
    style(fig, {xgrid_white(), ygrid_white(), background(), title_size()});
    return fig;
}

py::object ic_decay(const Globals& g, py::object decay) {
    py::object fig = g["_figure"]("width"_a = kWidth, "height"_a = kHeight, "tools"_a = g["TOOLS"],
                                  "title"_a = "IC衰减率");
    py::dict data;
    // `keys()` is the index of the series, and adding 1 shifts each label: an index of 0, 1, 2 is
    // drawn at periods 1, 2, 3. The index must therefore be numeric.
    data["period"] = decay.attr("keys")() + py::int_(1);
    data["value"] = decay.attr("values");
    py::object source = g["ColumnDataSource"](data);
    fig.attr("vbar")("x"_a = "period", "top"_a = "value", "bottom"_a = 0, "width"_a = 0.5,
                     "color"_a = "purple", "source"_a = source);
    set_tooltips(g, fig,
                 {{py::str("滞后期数"), py::str("@period")},
                  {py::str("衰减率"), py::str("@value{0.0000}")}});
    style(fig, {ygrid_white(), background(), title_size()});
    return fig;
}

py::object quantile_factor_returns(const Globals& g, py::object cumulative_returns,
                                   py::object benchmark) {
    py::object fig = dated_figure(g, py::str("分组累积收益分析"));
    // The labels become plain text so that the group test and the appended benchmark row work with
    // the same kind of label. The new index is set on the object passed in, so the caller's table
    // carries text labels afterwards.
    cumulative_returns.attr("index") =
        cumulative_returns.attr("index").attr("astype")(py::str("str"));
    py::object working = cumulative_returns;
    const bool has_benchmark = !benchmark.is_none();
    py::object display_name;
    if (has_benchmark) {
        py::object name = benchmark.attr("name");
        py::object answer = g["korvane"].attr("instruments")(name);
        py::str fallback = py::str(name).attr("replace")(".", "_");
        // The attribute is read through the C API so that a missing one can be told from other
        // failures. The call returns a new reference, which is why it is stolen below. An answer
        // without `symbol`, None included, falls back to the name with dots replaced, "A.B"
        // becoming "A_B"; other errors go on to the caller.
        PyObject* symbol = PyObject_GetAttrString(answer.ptr(), "symbol");
        if (symbol != nullptr) {
            display_name = py::reinterpret_steal<py::object>(symbol);
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            // The pending error must be cleared before further Python calls are made, or they
            // would run with an exception already set.
            PyErr_Clear();
            display_name = fallback;
        } else {
            throw py::error_already_set();
        }
        // The benchmark row is a renamed copy: the caller's Series keeps its name.  Dates
        // are matched by label, one side's missing dates becoming NaN.
        py::object row = benchmark.attr("rename")("benchmark").attr("to_frame")().attr("T");
        // The benchmark has to be the last row: the legend code below recognises it by position.
        // `sort` is off so that the dates keep the order of the caller's table.
        working = g["pd"].attr("concat")(py::make_tuple(cumulative_returns, row), "sort"_a = false);
    }
    const std::size_t rows = py::len(working.attr("index"));
    draw_row_lines(g, fig, working, g["Category20_20"], [&](std::size_t i, py::handle label) {
        const std::string text = py::str(label);
        if (starts_with_q(text)) {
            // The group number comes from the row's position, not from the digits in its label, so
            // the rows must be in group order for q1 to be shown as group 1.
            py::str group = fmt("分组{}", py::int_(i + 1));
            return std::pair<py::object, py::object>{group, group};
        }
        // Reached only by labels that do not begin with "q". The appended row is labelled
        // "benchmark", so it passes the group test above and is caught here. Its legend carries
        // the display name while the tooltip keeps the short word.
        if (has_benchmark && i + 1 == rows) {
            return std::pair<py::object, py::object>{
                py::str("基准（{}）").format(py::str(display_name)), py::str("基准")};
        }
        // A row of the caller's own that is neither a group nor the benchmark goes by its label.
        return std::pair<py::object, py::object>{py::str(label), py::str(label)};
    });
    style(fig, {xgrid_white(), ygrid_white(), background(), legend_top_left(), legend_alpha(),
                title_size()});
    return fig;
}

py::object top_bottom_spread_returns(const Globals& g, py::object returns) {
    py::object fig = g["_figure"]("width"_a = kWidth, "height"_a = kHeight,
                                  "title"_a = "高低分组收益分析", "x_axis_type"_a = "datetime",
                                  "tools"_a = g["TOOLS"], "toolbar_location"_a = "above");
    date_axis(g, fig);
    py::object iloc = returns.attr("iloc");
    // Rows are groups and columns are dates. The spread is the first row minus the last, so the
    // order of the rows decides its sign.
    py::object diff = get_item(iloc, py::int_(0)) - get_item(iloc, py::int_(-1));
    // Compounds the daily spread: differences of 0.1 and 0.1 give 1.1 * 1.1 - 1 = 0.21, not 0.2.
    py::object cumulative = (diff + py::int_(1)).attr("cumprod")() - py::int_(1);
    // The two axes get separate bounds because the accumulated return can be far larger than a
    // single period's spread; on one scale the bars could shrink to nothing. Both ranges contain
    // 0, though it may lie at different heights.
    const double left_ymin = axis_bound(diff.attr("min")(), false);
    const double left_ymax = axis_bound(diff.attr("max")(), true);
    const double right_ymin = axis_bound(cumulative.attr("min")(), false);
    const double right_ymax = axis_bound(cumulative.attr("max")(), true);
    py::dict data;
    data["date"] = diff.attr("index");
    data["diff"] = diff.attr("values");
    data["cumulative"] = cumulative.attr("values");
    py::object source = g["ColumnDataSource"](data);
    const double width = bar_width_ms(diff.attr("index"), 0.7);
    fig.attr("vbar")("x"_a = "date", "top"_a = "diff", "width"_a = width, "bottom"_a = 0,
                     "color"_a = get_item(g["Spectral6"], py::int_(-1)), "alpha"_a = 0.7,
                     "legend_label"_a = "高低分组收益差值", "source"_a = source);
    fig.attr("y_range") = g["Range1d"](left_ymin, left_ymax);
    py::dict extra;
    // The key is the name by which the right-hand axis and the cumulative line below refer to this
    // range; the three strings have to stay the same, or the line would lose its scale.
    extra["Cumulative Returns"] = g["Range1d"](right_ymin, right_ymax);
    fig.attr("extra_y_ranges") = extra;
    fig.attr("add_layout")(g["LinearAxis"]("y_range_name"_a = "Cumulative Returns"), "right");
    fig.attr("line")("x"_a = "date", "y"_a = "cumulative", "y_range_name"_a = "Cumulative Returns",
                     "legend_label"_a = "高低分组累积收益", "color"_a = "navy", "line_width"_a = 2,
                     "source"_a = source);
    set_tooltips(g, fig,
                 {{py::str("日期"), py::str("@date{%Y-%m-%d}")},
                  {py::str("高低分组收益差值"), py::str("@diff{0.0000}")},
                  {py::str("高低分组累积收益"), py::str("@cumulative{0.0000}")}},
                 "@date");
    style(fig, {background(), ygrid_white(), xgrid_white(), legend_top_left(), legend_alpha(),
                title_size()});
    return fig;
}

py::object quantile_turnover(const Globals& g, py::object turnover) {
    py::object fig = dated_figure(g, py::str("分组换手率"));
    // As with the quantile returns, the text index is set on the table passed in and remains there
    // after the call.
    turnover.attr("index") = turnover.attr("index").attr("astype")(py::str("str"));
    // The label itself is ignored: each row is taken as a group and numbered from 1 by position.
    // Labels must still differ as text, or `draw_row_lines` raises.
    draw_row_lines(g, fig, turnover, g["Category20_20"], [](std::size_t i, py::handle) {
        py::str group = fmt("分组{}", py::int_(i + 1));
        return std::pair<py::object, py::object>{group, group};
    });
    style(fig, {background(), ygrid_white(), xgrid_white(), legend_top_left(), legend_alpha(),
                title_size()});
    return fig;
}

// True when `version` is 0.12.10 or later (release candidates and development builds of a
// later release included), by the packaging library's version rules; a text it cannot read
// raises its InvalidVersion, a ValueError.
bool sizes_by_width(py::module_& m) {
    // Comparing versions as plain text would put "0.9.0" after "0.12.10", since "9" sorts after
    // "1"; Version compares the parts as numbers. Both attributes read here must already be set on
    // the module.
    py::object Version = m.attr("Version");
    py::object installed = Version(m.attr("bokeh").attr("__version__"));
    return truth(rich_compare(installed, Version("0.12.10"), Py_GE));
}

}  // namespace

TAVRIK_MODULE(plot, m) {
    m.attr("__doc__") = py::none();
    py::options options;
    // The setting lasts as long as this object lives and applies to functions defined meanwhile,
    // so it must stay in scope until the last `def` below.
    options.disable_function_signatures();

    // Imports, in the order the module body makes them.
    tavrik::import_from(m, "packaging.version", {"Version"});
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("korvane") = py::module_::import("korvane");
    tavrik::import_from(m, "bokeh.plotting", {"figure"});
    tavrik::import_from(m, "bokeh.models",
                        {"ColumnDataSource", "HoverTool", "DatetimeTickFormatter", "Span",
                         "Range1d", "LinearAxis"});
    tavrik::import_from(m, "bokeh.models",
                        {"LinearColorMapper", "ColorBar", "BasicTicker", "PrintfTickFormatter"});
    tavrik::import_from(m, "bokeh.palettes", {"Set1_5", "Spectral6", "Category20_20"});
    m.attr("bokeh") = py::module_::import("bokeh");

    const Globals g(m);

    // Decided once, at import: changing the `bokeh` attribute later does not switch the keyword.
    // Both branches define the same Python name, `_figure`, which the builders look up through the
    // module, and differ only in the keyword that makes a chart fit the page width.
    if (sizes_by_width(m)) {
        m.def("_figure", [g](py::args args, py::kwargs kwargs) {
            return make_figure(g, "sizing_mode", py::str("scale_width"), std::move(args), kwargs);
        });
    } else {
        m.def("_figure", [g](py::args args, py::kwargs kwargs) {
            return make_figure(g, "responsive", py::bool_(true), std::move(args), kwargs);
        });
    }

    m.def(
        "factor_distribute", [g](py::object factors) { return factor_distribute(g, factors); },
        py::arg("factors"));
    // Must contain "hover", because `set_tooltips` looks for that tool on figures built from this
    // string.
    m.attr("TOOLS") = "hover, save, pan, box_zoom, reset, wheel_zoom";
    m.def(
        "factor_correlation", [g](py::object corr) { return factor_correlation(g, corr); },
        py::arg("corr"));
    m.def(
        "factor_industry_distribute",
        [g](py::object distribute, py::object title) {
            return factor_industry_distribute(g, distribute, title);
        },
        py::arg("distribute"), py::arg("title"));

    // The keys are the row labels expected in the market cap table and the values are the text
    // shown. The five entries match the five colours of Set1_5, the palette used with them.
    py::dict labels;
    labels["smallest"] = "超小型";
    labels["small"] = "小型";
    labels["medium"] = "中型";
    labels["large"] = "大型";
    labels["largest"] = "超大型";
    m.attr("MARKET_CAP_LABELS") = labels;

    // Exported under this name because `draw_row_lines` calls it through the module.
    m.def("_ensure_column", [g](py::object df) { return ensure_column(g, df); }, py::arg("df"));
    m.def(
        "factor_market_cap_distribute",
        [g](py::object distribute, py::object title) {
            return factor_market_cap_distribute(g, distribute, title);
        },
        py::arg("distribute"), py::arg("title"));
    m.def("ic_series", [g](py::object series) { return ic_series(g, series); }, py::arg("series"));

    // Ordered from the lowest IC to the highest: the mapper splits its range into equal bands, one
    // per colour, so 11 colours give 11 bands. The number of ticks asked for on the colour bar
    // follows this length too.
    py::list heatmap;
    for (const char* c : {"#313695", "#4575b4", "#74add1", "#abd9e9", "#e0f3f8", "#ffffbf",
                          "#fee090", "#fdae61", "#f46d43", "#d73027", "#a50026"}) {
        heatmap.append(c);
    }
    m.attr("HEATMAP_COLORS") = heatmap;

    m.def(
        "ic_heatmap", [g](py::object series) { return ic_heatmap(g, series); }, py::arg("series"));
    m.def(
        "ic_histogram", [g](py::object series) { return ic_histogram(g, series); },
        py::arg("series"));
    m.def(
        "ic_industry_distribute",
        [g](py::object distribute, py::object title) {
            return ic_industry_distribute(g, distribute, title);
        },
        py::arg("distribute"), py::arg("title"));
    m.def("ic_decay", [g](py::object decay) { return ic_decay(g, decay); }, py::arg("decay"));
    m.def(
        "quantile_factor_returns",
        [g](py::object cumulative_returns, py::object benchmark) {
            // The benchmark is optional; with None the chart shows only the caller's rows and no
            // instrument lookup is made.
            return quantile_factor_returns(g, cumulative_returns, benchmark);
        },
        py::arg("cumulative_returns"), py::arg("benchmark") = py::none());
    m.def(
        "top_bottom_spread_returns",
        [g](py::object returns) { return top_bottom_spread_returns(g, returns); },
        py::arg("returns"));
    m.def(
        "quantile_turnover", [g](py::object turnover) { return quantile_turnover(g, turnover); },
        py::arg("turnover"));
}
