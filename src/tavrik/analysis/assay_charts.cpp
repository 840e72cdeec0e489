// Drawing and saving the five charts of a factor analysis result.  bokeh and
// tavrik.analysis.plot are imported at each call, never when the module loads.
#include "common/pyclass.h"
#include "common/pyerr.h"
#include "common/pystmt.h"
#include "tavrik/analysis/assay_internal.h"

#include <pybind11/pybind11.h>

#include <array>
#include <utility>

namespace py = pybind11;

namespace tavrik::assay {

namespace {

constexpr const char* kDrawDoc = R"(
    绘制因子检验结果

    @params mode: 绘制方式，支持 column（默认）, grid, split
    @params kwargs: bokeh layout 参数，仅 mode=column/grid 生效

    Example
    ----
    >>> # 显示每个图像为独立文件
    >>> result.show(mode='split')
    >>> # 显示一个按列分布的html图像
    >>> result.show(mode='column', sizing_mode='stretch_both')
    >>> # 显示一个按2列的栅格分布的html图像
    >>> result.show(mode='grid', ncols=2, sizing_mode='stretch_both')
    )";

constexpr const char* kSaveDoc = R"(
    保存因子检验结果

    @params mode: 绘制方式，支持 split（默认）, grid, column
    @params to: 图片文件名称，默认 factor_analysis，如果mode=split，filename将作为独立图片文件的前缀
    @params filetype: 保存的文件类型，默认html，目前仅支持html
    @params silent: 仅保存，不打开, 默认True
    @params kwargs: bokeh layout 参数，仅 mode=column/grid 生效

    Example
    ----
    >>> # 输出每个图像为独立文件
    >>> result.save_figs(mode='split', to='result.html', silent=True)
    >>> # 输出图像为一个html文件，按列分布，并使用浏览器打开
    >>> result.save_figs(mode='column', to='result.html', silent=False, sizing_mode='stretch_both')
    )";

// Both entry points call this before importing bokeh or touching its state, so a bad mode fails
// with no side effects.
void check_mode(const Globals& g, py::handle mode) {
    if (mode.not_equal(py::str("split")) && mode.not_equal(py::str("column")) &&
        mode.not_equal(py::str("grid"))) {
        raise_with(g["InvalidArgument"],
                   py::str("Invalid mode {}, support [split/column/grid] only.").format(mode));
    }
}

// The chart builders of tavrik.analysis.plot, imported by name (drawing's import order).
struct Builders {
    // These initialisers run whenever a `Builders` is created, in the order declared. Creating one
    // inside each call is what delays the import, and a failing import surfaces before any output
    // is reset.
    py::object ic_series = from_import("tavrik.analysis.plot", "ic_series");
    py::object ic_decay = from_import("tavrik.analysis.plot", "ic_decay");
    py::object ic_industry_distribute =
        from_import("tavrik.analysis.plot", "ic_industry_distribute");
    py::object quantile_turnover = from_import("tavrik.analysis.plot", "quantile_turnover");
    py::object quantile_factor_returns =
        from_import("tavrik.analysis.plot", "quantile_factor_returns");
};

// The five figures with their file-name suffixes, in chart order; every field is read just
// before its builder runs.
std::array<std::pair<const char*, py::object>, 5> build_figures(const Builders& b,
                                                                py::handle result) {
    // All five figures are built before the caller shows or saves the first, so a missing field or
    // a failing builder leaves no partial output. The suffixes matter only when saving in split
    // mode.
    std::array<std::pair<const char*, py::object>, 5> figures;
    figures[0] = {"_ic", b.ic_series(result.attr("ic"))};
    figures[1] = {"_ic_decay", b.ic_decay(result.attr("ic_decay"))};
    figures[2] = {"_ic_industry_distribute",
                  b.ic_industry_distribute(result.attr("ic_industry_distribute"), "IC 行业分布")};
    figures[3] = {"_quantile_factor_returns",
                  b.quantile_factor_returns(result.attr("quantile_factor_returns"),
                                            result.attr("benchmark_return"))};
    figures[4] = {"_quantile_turnover", b.quantile_turnover(result.attr("quantile_turnover"))};
    return figures;
}

py::list figure_list(const std::array<std::pair<const char*, py::object>, 5>& figures) {
    py::list out;
    for (const auto& f : figures) {
        out.append(f.second);
    }
    return out;
}

py::dict layout_config(const py::kwargs& kwargs) {
    py::dict config;
    config["sizing_mode"] = "stretch_both";
    // Applied after the default so that the caller wins: passing sizing_mode="fixed" replaces
    // "stretch_both". The dict is new on each call, so `layout_of` can add to it without changing
    // the caller's arguments.
    config.attr("update")(kwargs);
    return config;
}

// The column or grid layout of the figures, or None in split mode.
py::object layout_of(py::handle mode, const py::list& figures, py::dict& config, py::handle column,
                     py::handle gridplot) {
    if (mode.equal(py::str("column"))) {
        return column(figures, **config);
    }
    if (mode.equal(py::str("grid"))) {
        // A default only for the grid, because it is not added for a column layout. With two
        // columns, the five figures fill rows of 2, 2 and 1.
        if (!config.contains("ncols")) {
            config["ncols"] = 2;
        }
        return gridplot(figures, **config);
    }
    // None tells the caller to handle the figures one by one; the layout arguments then go unused.
    return py::none();
}

void draw_analysis_result(const Globals& g, py::object result, py::object mode,
                          const py::kwargs& kwargs) {
    check_mode(g, mode);
    py::object output_notebook = from_import("bokeh.io", "output_notebook");
    py::object reset_output = from_import("bokeh.io", "reset_output");
    py::object show = from_import("bokeh.plotting", "show");
    py::object gridplot = from_import("bokeh.layouts", "gridplot");
    py::object column = from_import("bokeh.layouts", "column");
    Builders builders;

    // Has to precede `output_notebook`, since a reset afterwards would switch the notebook output
    // off again.
    reset_output();
    if (py::bool_(g["USE_JUPYTER_NOTEBOOK"])) {
        output_notebook();
    }
    py::dict config = layout_config(kwargs);
    auto figures = build_figures(builders, result);
    py::list all = figure_list(figures);
    py::object layout = layout_of(mode, all, config, column, gridplot);
    if (layout.is_none()) {
        for (const auto& f : figures) {
            show(f.second);
        }
    } else {
        show(layout);
    }
}

// bokeh's output settings (file, notebook, default document) before a save, so that the
// save's own output file does not stay in force: a later plain show() would overwrite it.
class OutputState {
public:
    // `curstate` gives bokeh's shared state object, which the save goes on to change, so the
    // individual settings are read out here. An instance must therefore be created before the
    // first reset.
    OutputState()
        : state_(from_import("bokeh.io.state", "curstate")()),
          file_(state_.attr("file")),
          notebook_(state_.attr("notebook")),
          notebook_type_(state_.attr("notebook_type")),
          document_(state_.attr("document")) {}

    // The reset comes first because it clears the file and notebook settings and installs a new
    // document; the saved values are then put back on top. If no output file was set before, the
    // reset alone removes the one used by the save.
    void restore() const {
        state_.attr("reset")();
        state_.attr("document") = document_;
        if (!file_.is_none()) {
            py::object resources = file_.attr("resources");
            // `output_file` builds a new file setting from its arguments, so title, mode and root
            // directory are passed along; otherwise they would fall back to bokeh's defaults.
            state_.attr("output_file")(file_.attr("filename"),
                                       py::arg("title") = file_.attr("title"),
                                       py::arg("mode") = resources.attr("mode"),
                                       py::arg("root_dir") = resources.attr("root_dir"));
        }
        if (py::bool_(notebook_)) {
            state_.attr("output_notebook")(notebook_type_);
        }
    }

private:
    // `state_` must stay first: members are initialised in declaration order, and the others are
    // read from it.
    py::object state_, file_, notebook_, notebook_type_, document_;
};

void save_figures(const Globals& g, py::object result, py::object mode, py::object to,
                  py::object filetype, py::object silent, const py::kwargs& kwargs) {
    check_mode(g, mode);
    if (filetype.not_equal(py::str("html"))) {
        raise_with(g["InvalidArgument"],
                   py::str("Invalid filetype {}, support [html] only.").format(filetype));
    }
    py::object re = py::module_::import("re");
    py::object output_file = from_import("bokeh.io", "output_file");
    py::object reset_output = from_import("bokeh.io", "reset_output");
    py::object show = from_import("bokeh.plotting", "show");
    py::object gridplot = from_import("bokeh.layouts", "gridplot");
    py::object column = from_import("bokeh.layouts", "column");
    Builders builders;

    // Taken after the checks and imports, which leave the output settings alone, and before
    // `reset_output`, which would wipe what is to be kept.
    const OutputState before;
    try {
        reset_output();
        py::dict config = layout_config(kwargs);
        // bokeh takes the text "none" as "open no browser", while None means the default browser,
        // so the two must not be swapped.
        py::object browser = py::bool_(silent) ? py::object(py::str("none")) : py::none();
        py::object suffix = py::str(".") + filetype;
        // Removes the extension only at the end of the name, so it is not doubled later. In split
        // mode "result.html" becomes "result" and then "result_ic.html"; a name without the
        // extension is unchanged.
        py::object stem = re.attr("sub")(py::str("\\.{}$").format(filetype), "", to);
        auto save = [&](py::handle figure, py::handle filename) {
            // Sets the file that the following `show` writes, so it has to run again before each
            // figure; otherwise the split figures would all go to one file.
            output_file(filename + suffix);
            show(figure, py::arg("browser") = browser);
        };
        auto figures = build_figures(builders, result);
        py::list all = figure_list(figures);
        py::object layout = layout_of(mode, all, config, column, gridplot);
        if (layout.is_none()) {
            for (const auto& [name, fig] : figures) {
                save(fig, stem + py::str(name));
            }
        } else {
            save(layout, stem);
        }
    } catch (...) {
        // The user's settings come back on failure too, and the bare `throw` then passes the
        // original exception on unchanged.
        before.restore();
        throw;
    }
    before.restore();
}

}  // namespace

void register_charts(py::module_& m) {
    Globals g(m);
    py::options options;
    // Keeps pybind11 from putting its generated signature in front of the docstrings. The setting
    // lasts as long as `options` lives, so it covers both definitions here and ends with this
    // function.
    options.disable_function_signatures();
    m.def(
        "draw_analysis_result",
        [g](py::object result, py::object mode, const py::kwargs& kwargs) {
            draw_analysis_result(g, result, mode, kwargs);
        },
        py::arg("result"), py::arg("mode") = "column", kDrawDoc);
    m.def(
        "save_analysis_figs",
        [g](py::object result, py::object mode, py::object to, py::object filetype,
            py::object silent, const py::kwargs& kwargs) {
            save_figures(g, result, mode, to, filetype, silent, kwargs);
        },
        py::arg("result"), py::arg("mode") = "split", py::arg("to") = "factor_analysis",
        py::arg("filetype") = "html", py::arg("silent") = true, kSaveDoc);
}

}  // namespace tavrik::assay
