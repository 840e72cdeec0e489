// tavrik.transverse's table kernels (core/transverse.h) and their operators, in the order
// the module defines them.  A kernel takes date-by-instrument tables and typed options;
// its operator checks the options and builds UnaryTransverseFactor(kernel, factor,
// **options) (the industry source positionally), or for regression
// CombinedTransverseFactor(partial(regression, add_const=...), Y, *X).
#include "compiled/kernel_rows.h"

#include "core/transverse.h"

namespace tavrik::compiled::rows {

namespace {

namespace cs = tavrik::core::cs;
using A = ArgRule;
using K = OptionKind;

// Each run function in this file unpacks the call's typed options by hand into the core kernel's
// arguments, so an option added to a row has no effect until its run function passes it on.
std::size_t run_rank(const TableCall& c) {
    // The literal true is fixed here: the rank row exposes only method and ascending, so no caller
    // can change this argument.
    cs::rank(c.x, c.t, c.options.method, c.options.ascending, true, c.out);
    // no_row means there is no date to report. Every run function here except run_quantile returns
    // it unconditionally.
    return cs::no_row;
}

// The row's default for the target is the integer 1, but the result table is Float64 whichever
// number type the caller gives.
std::size_t run_scale(const TableCall& c) {
    cs::scale(c.x, c.t, c.options.to, c.out);
    return cs::no_row;
}

std::size_t run_demean(const TableCall& c) {
    cs::demean(c.x, c.t, c.out);
    return cs::no_row;
}

// The zscore row is the only one that names a layout, Layout::col_major, after its run function.
// Keep this call and that entry in step when changing either.
std::size_t run_zscore(const TableCall& c) {
    cs::zscore(c.x, c.t, c.out);
    return cs::no_row;
}

// the first date whose bin edges repeat, if any
std::size_t run_quantile(const TableCall& c) {
    // The kernel's own result is handed back instead of no_row, because this is the one run that
    // can name a date. The output goes to c.out as usual, so a caller has to look at the returned
    // value before relying on the table.
    return cs::quantile(c.x, c.t, c.options.bins, c.options.ascending, c.out);
}

// Writes through c.out_int, not c.out, which is why the row declares DType::Int64. The two must
// change together, as the row's dtype tells the rest of the program what kind of result this run
// produces.
std::size_t run_top(const TableCall& c) {
    cs::top(c.x, c.t, c.options.threshold, c.options.pct, c.out_int);
    return cs::no_row;
}

// Takes the same options in the same order as run_top, both rows sharing kCut, and likewise fills
// the integer output.
std::size_t run_bottom(const TableCall& c) {
    cs::bottom(c.x, c.t, c.options.threshold, c.options.pct, c.out_int);
    return cs::no_row;
}

// The source option is not read here: the grouping arrives already worked out in c.group and
// c.groups, so the kernel never sees a source name such as 'citics_2019'.
std::size_t run_industry_neutralize(const TableCall& c) {
    cs::industry_neutralize(c.x, c.t, c.group, c.groups, c.out);
    return cs::no_row;
}

// Uses the industry grouping just as run_industry_neutralize does. It is unrelated to the fillna_*
// kernels of tavrik.func, which work on one series at a time.
std::size_t run_fillna(const TableCall& c) {
    cs::fillna(c.x, c.t, c.group, c.groups, c.out);
    return cs::no_row;
}

// The only run that reads c.more, as regression is the only row with a parameter of kind Tables
// (X) beside its single table Y. add_const comes from the options, although the operator binds it
// through partial.
std::size_t run_regression(const TableCall& c) {
    cs::regression(c.x, c.more, c.t, c.options.add_const, c.out);
    return cs::no_row;
}

// These texts are shared between rows. kDf describes a kernel's argument and kFactor an
// operator's, since the kernel receives a DataFrame while the operator wraps a factor in a node.
constexpr std::string_view kDf = "df: pandas.DataFrame";
constexpr std::string_view kFactor = "factor: tavrik.interface.AbstractFactor";
constexpr std::string_view kFrame = "pandas.DataFrame";
constexpr std::string_view kUnaryNode = "tavrik.transverse.UnaryTransverseFactor";
// Serves both the scale kernel and the SCALE operator. The default of 1 is stated here as text and
// again as {Default::Int, 1} in the row, so a change needs both.
constexpr std::string_view kTo = "to: float or int, 默认 1, 缩放系数";
// The 5 repeats the {Default::Int, 5} of the quantile row; nothing ties the two together.
constexpr std::string_view kBins = "bins: int, 默认 5, 分组数，10 表示分为 10 组，以此类推";
// For descending order with bins = 5, the text promises group numbers 5, 4, 3, 2, 1.
constexpr std::string_view kBinsAscending =
    "ascending: bool, 默认 True, 升序或降序；降序时组号依次为 bins, bins-1, ..., 1";
// Goes with the defaults in kCut: 50 here is {Default::Int, 50} there, and False in kPct is
// {Default::Bool, 0}.
constexpr std::string_view kThreshold = "threshold: int or float, 默认 50(%), 截取阈值";
constexpr std::string_view kPct = "pct: bool, 默认 False, 是否按百分比截取";
// Used by the kernels' docs only. INDUSTRY_NEUTRALIZE and CS_FILLNA spell out their own source
// text with a different list of names, so an edit here does not reach them.
constexpr std::string_view kKernelSource =
    "source: 'sws', 'citics', 'citics_2019' 或 'gildata', 默认 'citics_2019'。"
    "sws: 申万, citics: 中信, gildata: 聚源；其他取值参考 korvane.get_instrument_industry 的文档";

// kTable, kSource and kCut must stay above kRows: its initialiser reads them, and objects in one
// source file are initialised in the order they are defined.
const std::vector<Param> kTable{{"df", A::Table}};
// A Text default carries its value in the third field and leaves 0 in the second, whereas Int and
// Bool defaults use the second, as in kCut below.
const Option kSource{"source", K::IndustrySource, {Default::Text, 0, "citics_2019"}};
// One list for both top and bottom, so the pair cannot drift apart in option names or defaults.
const std::vector<Option> kCut{{"threshold", K::Threshold, {Default::Int, 50}},
                               {"pct", K::ThresholdPct, {Default::Bool, 0}}};

// One row describes both a kernel and its operator, whose names may differ: zscore becomes
// CS_ZSCORE, regression becomes CS_REGRESSION_RESIDUAL. The .table entry gives the call form, the
// result dtype and the run function, and the dtype has to match the output that run writes. Rows
// keep the module's definition order, so add new ones with that in mind. The skeleton phase skips
// table kernels when identifying callables, so a row here does not make its kernel usable as a
// call inside a series expression.
const Kernel kRows[] = {
    {.module = "tavrik.transverse",
     .name = "rank",
     .params = kTable,
     .options = {{"method", K::RankMethod, {Default::Text, 0, "average"}},
                 {"ascending", K::RankOrder, {Default::Bool, 1}}},
     .doc = {"截面排序函数",
             {kDf,
              "kwargs: 可包含 method（'average', 'min', 'max', 'first', 'dense' 之一，含义同 "
              "RANK）和 ascending（布尔值，是否升序排序）"},
             kFrame},
     .op = {.name = "RANK",
            .doc = {"截面排序",
                    {kFactor,
                     "method: str, 默认 'average', 可选值:\n"
                     "    average: 相同值的一组取该组的平均排名\n"
                     "    min: 相同值的一组取该组的最低排名\n"
                     "    max: 相同值的一组取该组的最高排名\n"
                     "    first: 相同值按其在数据中出现的顺序排名\n"
                     "    dense: 同 min, 但组与组之间的排名总是只增加 1",
                     "ascending: bool, 默认 True, 是否升序排序"},
                    kUnaryNode}},
     .table = {TableForm::Keywords, DType::Float64, run_rank}},
    {.module = "tavrik.transverse",
     .name = "scale",
     .params = kTable,
     .options = {{"to", K::ScaleTarget, {Default::Int, 1}}},
     .doc = {"截面缩放函数", {kDf, kTo}, kFrame},
     .op = {.name = "SCALE", .doc = {"截面缩放", {kFactor, kTo}, kUnaryNode}},
     .table = {TableForm::Table, DType::Float64, run_scale}},
    {.module = "tavrik.transverse",
     .name = "demean",
     .params = kTable,
     .doc = {"截面去均值函数", {kDf}, kFrame},
     .op = {.name = "DEMEAN", .doc = {"截面去均值", {kFactor}, kUnaryNode}},
     .table = {TableForm::Table, DType::Float64, run_demean}},
    {.module = "tavrik.transverse",
     .name = "zscore",
     .params = kTable,
     .doc = {"截面 z-score 函数", {kDf}, kFrame},
     .op = {.name = "CS_ZSCORE", .doc = {"截面 z-score", {kFactor}, kUnaryNode}},
     .table = {TableForm::Table, DType::Float64, run_zscore, cs::Layout::col_major}},
    {.module = "tavrik.transverse",
     .name = "quantile",
     .params = kTable,
     .options = {{"bins", K::Bins, {Default::Int, 5}},
                 {"ascending", K::BinOrder, {Default::Bool, 1}}},
     .doc = {"截面分位数函数", {kDf, kBins, kBinsAscending}, kFrame},
     .op = {.name = "QUANTILE",
            .doc = {"截面分位数", {kFactor, kBins, kBinsAscending}, kUnaryNode}},
     .table = {TableForm::Table, DType::Float64, run_quantile}},
    {.module = "tavrik.transverse",
     .name = "top",
     .params = kTable,
     .options = kCut,
     .doc = {"截面截取头部函数", {kDf, kThreshold, kPct}, kFrame},
     .op = {.name = "TOP",
            .doc = {"截面截取头部: 截面排序后, 排名靠前的值设为 1, 其余设为 0",
                    {kFactor, kThreshold, kPct},
                    kUnaryNode,
                    "\n\n另见 BOTTOM: 截取尾部 N(%)"},
            .after_next = true},
     .table = {TableForm::Table, DType::Int64, run_top}},
    {.module = "tavrik.transverse",
     .name = "bottom",
     .params = kTable,
     .options = kCut,
     .doc = {"截面截取尾部函数", {kDf, kThreshold, kPct}, kFrame},
     .op = {.name = "BOTTOM",
            .doc = {"截面截取尾部: 截面排序后, 排名靠后的值设为 1, 其余设为 0",
                    {kFactor, kThreshold, kPct},
                    kUnaryNode,
                    "\n\n另见 TOP: 截取头部 N(%)"}},
     .table = {TableForm::Table, DType::Int64, run_bottom}},
    {.module = "tavrik.transverse",
     .name = "industry_neutralize",
     .params = kTable,
     .options = {kSource},
     .doc = {"截面行业中性化函数", {kDf, kKernelSource}, kFrame},
     .op = {.name = "INDUSTRY_NEUTRALIZE",
            .doc = {"截面行业中性化",
                    {kFactor,
                     "source: 'sws', 'citics', 'citics_2019' 或 'jy', 默认 'citics_2019'。"
                     "sws: 申万行业分类, citics: 中信行业分类, jy: 聚源行业分类"},
                    kUnaryNode},
            // researchers' notebooks show it and scripts match its text, so it is printed as
            // it always was, misspelling and fixed source name included
            .notice = ">>> industry nuetralize with source = citics 2019"},
     .table = {TableForm::Table, DType::Float64, run_industry_neutralize}},
    {.module = "tavrik.transverse",
     .name = "regression",
     .params = {{"Y", A::Table}, {"X", A::Tables}},
     .options = {{"add_const", K::AddConst, {Default::Bool, 1}}},
     .doc = {"截面回归拟合函数",
             {"Y: pandas.DataFrame, 拟合目标", "X: pandas.DataFrame, 回归变量 Xi",
              "add_const: bool, 默认 True, 是否添加常数项"},
             kFrame},
     .op = {.name = "CS_REGRESSION_RESIDUAL",
            .doc = {"截面回归拟合",
                    {"Y: tavrik.interface.AbstractFactor, 拟合目标",
                     "X: tavrik.interface.AbstractFactor, 回归变量 Xi",
                     "add_const: bool, 默认 True, 是否添加常数部分, 即问题为 X·θ = Y 还是 X·θ + "
                     "常数 = Y"},
                    "tavrik.transverse.CombinedTransverseFactor",
                    "\n\n"
                    ":example:\n\n"
                    ">>> from tavrik import Factor\n"
                    ">>> Y = Factor('close')\n"
                    ">>> X1 = Factor('open')\n"
                    ">>> CS_REGRESSION_RESIDUAL(Y, X1)\n"}},
     .table = {TableForm::Regressors, DType::Float64, run_regression}},
    {.module = "tavrik.transverse",
     .name = "fillna",
     .params = kTable,
     .options = {kSource},
     .doc = {"截面用行业组均值填充 NaN 值", {kDf, kKernelSource}, kFrame},
     .op = {.name = "CS_FILLNA",
            .doc = {"截面用行业组均值填充 NaN 值",
                    {kFactor,
                     "source: 'sws', 'citics', 'citics_2019' 或 'jy', 默认 'citics_2019'。"
                     "sws: 申万行业分类, citics 与 citics_2019: 中信行业分类, jy: 聚源行业分类"},
                    kUnaryNode}},
     .table = {TableForm::Table, DType::Float64, run_fillna}},
};

}  // namespace

// The span points into kRows, which lives as long as the program, so callers may keep it, and its
// length follows the array. The rows are built during static initialisation, so a static
// initialiser in another source file must not count on finding them filled.
std::span<const Kernel> cross_section() { return kRows; }

}  // namespace tavrik::compiled::rows
