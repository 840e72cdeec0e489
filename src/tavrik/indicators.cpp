// tavrik.indicators: the technical indicator builders.
//
// Each builder composes one classic indicator from the module's price leaves and the
// operators of tavrik.rolling, tavrik.tecnik and tavrik.func, and returns one factor or a
// named tuple with one factor per line.  Nothing is computed until the engine evaluates
// the factors.
//
// The builders are kept below as tables of statements in the notation researchers read
// them in, and run by the formula reader (common/formula.h): on each call a statement's
// names resolve first among the builder's parameters and earlier statements, then among
// the module's globals as they stand at that moment, then among the builtins.  A name
// bound by a statement is one node, shared by every later statement and result field that
// names it; a subexpression written twice is built twice.  Builders check none of their
// parameters: each reaches its operator unchanged.
//
// Two recursive averages take a per-day weight from volume and capital (MCST, FSL).  A
// recursive average is only defined for weights up to 1 (above it each step overshoots
// and the average can diverge), so those weights are capped at 1, a full step; volume is in
// shares, so MCST's weight is the turnover as a fraction (VOL / CAPITAL), as in CYF.
#include "common/formula.h"
#include "common/pymodule.h"
#include "common/pyfunction.h"

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace {

using tavrik::formula::evaluate;
using tavrik::formula::resolve_global;

// Describes one named tuple to be created at import. It is tied to its builder by name alone: the
// type for builder KDJ must be called KDJResult. Builders with no matching entry, such as RSI or
// PCNT, return a bare factor.
struct ResultType {
    const char* name;
    // Field order is part of the contract, because the result expressions pass their values by
    // position. BOLLResult(UPPER, MID, LOWER) fits the fields UPPER, MID, LOWER; reordering only
    // one side would put factors under the wrong names without raising an error.
    std::vector<const char*> fields;
};

// One indicator as data. The strings are plain pointers to literals, so an entry can be kept and
// read for as long as the table lives. Names bound by the statements go into a per-call dict, so
// RSI's own statement "RSI = ..." does not overwrite the module's RSI function.
struct Builder {
    const char* name;
    // Becomes the Python docstring through py::str, which decodes UTF-8, so the Chinese text has
    // to reach the compiled literal as UTF-8.
    const char* doc;
    // Each parameter with its integer default, in the order of positional arguments. The order
    // differs between builders: PSY takes M, the averaging window, before N, the counting window,
    // so PSY(12, 9) counts rises over 9 days and averages over 12. Reordering entries changes the
    // meaning of existing positional calls.
    std::vector<std::pair<const char*, int>> parameters;
    // A statement may use parameters and names bound above it. In MACD, DEA reads DIFF, so DIFF
    // has to come first; the other way round, the lookup of DIFF would fall through to the
    // module's globals.
    std::vector<const char*> statements;  // "NAME = formula", run in order
    // Evaluated after the last statement, in the same scope. It is either a bound name, as in
    // "RSI", or a call to the builder's named tuple, as in "KDJResult(K, D, J)".
    const char* result;                   // the returned expression
};

// "\n    text\n    ": the docstring layout of a few builders.
#define FRAMED(text) "\n    " text "\n    "

// Returns a table built on the first call and reused afterwards. Import looks entries up by the
// builder's name plus "Result", so a new entry takes effect only when a builder of that name
// exists.
const std::vector<ResultType>& result_types() {
    static const std::vector<ResultType> types = {
        {"KDJResult", {"K", "D", "J"}},
        {"DMIResult", {"DI1", "DI2", "ADX", "ADXR"}},
        {"MACDResult", {"DIFF", "DEA", "HIST"}},
        {"BOLLResult", {"UPPER", "MID", "LOWER"}},
        {"BIASResult", {"BIAS1", "BIAS2", "BIAS3"}},
        {"ASIResult", {"ASI", "ASIT"}},
        {"VRResult", {"VR", "MAVR"}},
        {"ARBRResult", {"AR", "BR"}},
        {"DPOResult", {"DPO", "MADPO"}},
        {"TRIXResult", {"TRIX", "MATRIX"}},
        {"BBIBOLLResult", {"BBIBOLL", "BBIBOLL_UP", "BBIBOLL_DOWN"}},
        {"LWRResult", {"LWR1", "LWR2"}},
        {"FSLResult", {"SWL", "SWS"}},
        {"ADTMResult", {"ADTM", "MAADTM"}},
        {"ATRResult", {"TR", "ATR"}},
        {"DKXResult", {"DKX", "MADKX"}},
        {"TAPIResult", {"TAPI", "MATAPI"}},
        {"MTMResult", {"MTM", "MAMTM"}},
        {"SKDResult", {"SKD_K", "SKD_D"}},
        {"UDLResult", {"UDL", "MAUDL"}},
        {"CRResult", {"CR", "MACR1", "MACR2", "MACR3", "MACR4"}},
        {"MASSResult", {"MASS", "MAMASS"}},
        {"PSYResult", {"PSY", "MAPSY"}},
        {"CYRResult", {"CYR", "MACYR"}},
    };
    return types;
}

// The true range of a day: the larger of the day's range and the distances of its high and
// low from the previous close.
#define TRUE_RANGE "MAX(MAX(HIGH - LOW, ABS(HIGH - REF(CLOSE, 1))), ABS(LOW - REF(CLOSE, 1)))"

// In order of definition.
// clang-format off
const std::vector<Builder>& builders() {
    // Commas separate statements, while adjacent literals without one join into a single formula,
    // as in the long sums of DKX; a dropped comma would therefore merge two statements. TRUE_RANGE
    // is spliced in the same way: high 10, low 9 and previous close 8.5 give MAX(MAX(1, 1.5), 0.5)
    // = 1.5. In CR the shift is computed when the builder is called, not per day: M1 = 10 gives 1
    // + int(4.0) = 5, and M4 = 62 gives 1 + int(24.8) = 25.
    static const std::vector<Builder> table = {
        {"KDJ", "随机波动指标", {{"N", 9}, {"M1", 3}, {"M2", 3}},
         {"RSV = (CLOSE - LLV(LOW, N)) / (HHV(HIGH, N) - LLV(LOW, N)) * 100",
          "K = EMA_CN(RSV, M1 * 2 - 1)",
          "D = EMA_CN(K, M2 * 2 - 1)",
          "J = K * 3 - D * 2"},
         "KDJResult(K, D, J)"},
        {"DMI", FRAMED("DMI 趋向指标"), {{"M1", 14}, {"M2", 6}},
         {"TR = SUM(" TRUE_RANGE ", M1)",
          "HD = HIGH - REF(HIGH, 1)",
          "LD = REF(LOW, 1) - LOW",
          "DMP = SUM(IF((HD > 0) & (HD > LD), HD, 0), M1)",
          "DMM = SUM(IF((LD > 0) & (LD > HD), LD, 0), M1)",
          "DI1 = DMP * 100 / TR",
          "DI2 = DMM * 100 / TR",
          "ADX = MA(ABS(DI2 - DI1) / (DI1 + DI2) * 100, M2)",
          "ADXR = (ADX + REF(ADX, M2)) / 2"},
         "DMIResult(DI1, DI2, ADX, ADXR)"},
        {"MACD", FRAMED("MACD 指数平滑移动平均线"), {{"SHORT", 12}, {"LONG", 26}, {"M", 9}},
         {"DIFF = EMA_CN(CLOSE, SHORT) - EMA_CN(CLOSE, LONG)",
          "DEA = EMA_CN(DIFF, M)",
          "HIST = (DIFF - DEA) * 2"},
         "MACDResult(DIFF, DEA, HIST)"},
        {"RSI", FRAMED("RSI 相对强弱指标"), {{"N", 6}},
         {"LC = REF(CLOSE, 1)",
          "RSI = MA(MAX(CLOSE - LC, 0), N) / MA(ABS(CLOSE - LC), N) * 100"},
         "RSI"},
        {"BOLL", FRAMED("BOLL 布林带"), {{"N", 20}, {"P", 2}},
         {"MID = MA(CLOSE, N)",
          "UPPER = MID + STD(CLOSE, N) * P",
          "LOWER = MID - STD(CLOSE, N) * P"},
         "BOLLResult(UPPER, MID, LOWER)"},
        {"WR", FRAMED("W&R 威廉指标"), {{"N", 10}},
         {"WR = (HHV(HIGH, N) - CLOSE) / (HHV(HIGH, N) - LLV(LOW, N)) * 100"},
         "WR"},
        {"BIAS", FRAMED("BIAS 乖离率"), {{"L1", 5}, {"L4", 3}, {"L5", 10}},
         {"BIAS1 = (CLOSE - MA(CLOSE, L1)) / MA(CLOSE, L1) * 100",
          "BIAS2 = (CLOSE - MA(CLOSE, L4)) / MA(CLOSE, L4) * 100",
          "BIAS3 = (CLOSE - MA(CLOSE, L5)) / MA(CLOSE, L5) * 100"},
         "BIASResult(BIAS1, BIAS2, BIAS3)"},
        {"ASI", FRAMED("ASI 震动升降指标"), {{"M1", 26}, {"M2", 10}},
         {"LC = REF(CLOSE, 1)",
          "AA = ABS(HIGH - LC)",
          "BB = ABS(LOW - LC)",
          "CC = ABS(HIGH - REF(LOW, 1))",
          "DD = ABS(LC - REF(OPEN, 1))",
          "R = IF((AA > BB) & (AA > CC), AA + BB / 2 + DD / 4, "
          "IF((BB > CC) & (BB > AA), BB + AA / 2 + DD / 4, CC + DD / 4))",
          "X = CLOSE - LC + (CLOSE - OPEN) / 2 + LC - REF(OPEN, 1)",
          "SI = X * 16 / R * MAX(AA, BB)",
          "ASI = SUM(SI, M1)",
          "ASIT = MA(ASI, M2)"},
         "ASIResult(ASI, ASIT)"},
        {"VR", FRAMED("VR容量比率"), {{"M1", 26}, {"M", 6}},
         {"LC = REF(CLOSE, 1)",
          "VR = SUM(IF(CLOSE > LC, VOL, 0), M1) / SUM(IF(CLOSE <= LC, VOL, 0), M1) * 100",
          "MAVR = MA(VR, M)"},
         "VRResult(VR, MAVR)"},
        {"ARBR", FRAMED("ARBR人气意愿指标"), {{"M1", 26}},
         {"AR = SUM(HIGH - OPEN, M1) / SUM(OPEN - LOW, M1) * 100",
          "BR = SUM(MAX(0, HIGH - REF(CLOSE, 1)), M1) / "
          "SUM(MAX(0, REF(CLOSE, 1) - LOW), M1) * 100"},
         "ARBRResult(AR, BR)"},
        {"DPO", "区间震荡线", {{"M1", 20}, {"M2", 10}, {"M3", 6}},
         {"DPO = CLOSE - REF(MA(CLOSE, M1), M2)",
          "MADPO = MA(DPO, M3)"},
         "DPOResult(DPO, MADPO)"},
        {"TRIX", "三重指数平均移动平均", {{"M1", 12}, {"M2", 20}},
         {"TR = EMA_CN(EMA_CN(EMA_CN(CLOSE, M1), M1), M1)",
          "TRIX = (TR - REF(TR, 1)) / REF(TR, 1) * 100",
          "MATRIX = MA(TRIX, M2)"},
         "TRIXResult(TRIX, MATRIX)"},
        {"BBIBOLL", "多空指标",
         {{"M1", 3}, {"M2", 6}, {"M3", 12}, {"M4", 24}, {"M", 6}, {"N", 11}},
         {"BBIBOLL = (MA(CLOSE, M1) + MA(CLOSE, M2) + MA(CLOSE, M3) + MA(CLOSE, M4)) / 4",
          "BBIBOLL_UP = BBIBOLL + M * STD(BBIBOLL, N)",
          "BBIBOLL_DOWN = BBIBOLL - M * STD(BBIBOLL, N)"},
         "BBIBOLLResult(BBIBOLL, BBIBOLL_UP, BBIBOLL_DOWN)"},
        {"MCST", "市场成本", {},
         {"MCST = DMA(TURNOVER / VOL, MIN(VOL / CAPITAL, 1))"},
         "MCST"},
        {"OBOS", "超买超卖指标", {{"N", 10}},
         {"r = IF(CLOSE > REF(CLOSE, 1), 1, -1)",
          "OBOS = SUM(r, N)"},
         "OBOS"},
        {"LWR", "LWR威廉指标", {{"N", 9}, {"M1", 3}, {"M2", 3}},
         {"RSV = (HHV(HIGH, N) - CLOSE) / (HHV(HIGH, N) - LLV(LOW, N)) * 100",
          "LWR1 = SMA_CN(RSV, M1, 1)",
          "LWR2 = SMA_CN(LWR1, M2, 1)"},
         "LWRResult(LWR1, LWR2)"},
        {"ACCER", "幅度涨速", {{"N", 8}},
         {"ACCER = SLOPE(CLOSE, N) / CLOSE"},
         "ACCER"},
        {"CYF", "市场能量 CYF", {{"N", 21}},
         {"CYF = 100 - 100 / (1 + EMA_CN(VOL / CAPITAL, N))"},
         "CYF"},
        {"FSL", "分水岭", {},
         {"SWL = (EMA_CN(CLOSE, 5) * 7 + EMA_CN(CLOSE, 10) * 3) / 10",
          "SWS = DMA(EMA_CN(CLOSE, 12), MIN(MAX(1, 100 * (SUM(VOL, 5) / (3 * CAPITAL))), 1))"},
         "FSLResult(SWL, SWS)"},
        {"ADTM", "动态买卖气指标 ADTM", {{"N", 23}, {"M", 8}},
         {"DTM = IF(OPEN <= REF(OPEN, 1), 0, MAX(HIGH - OPEN, OPEN - REF(OPEN, 1)))",
          "DBM = IF(OPEN >= REF(OPEN, 1), 0, MAX(OPEN - LOW, OPEN - REF(OPEN, 1)))",
          "STM = SUM(DTM, N)",
          "SBM = SUM(DBM, N)",
          "ADTM = IF(STM > SBM, (STM - SBM) / STM, IF(EQUAL(STM, SBM), 0, (STM - SBM) / SBM))",
          "MAADTM = MA(ADTM, M)"},
         "ADTMResult(ADTM, MAADTM)"},
        {"ATR", "真实波幅 ATR", {{"N", 23}, {"M", 9}},
         {"TR = SUM(" TRUE_RANGE ", M)",
          "ATR = MA(TR, N)"},
         "ATRResult(TR, ATR)"},
        {"DKX", "多空线", {{"M", 10}},
         {"MID = (3 * CLOSE + LOW + OPEN + HIGH) / 6",
          "DKX = (20 * MID + 19 * REF(MID, 1) + 18 * REF(MID, 2) + 17 * REF(MID, 3) + "
          "16 * REF(MID, 4) + 15 * REF(MID, 5) + 14 * REF(MID, 6) + 13 * REF(MID, 7) + "
          "12 * REF(MID, 8) + 11 * REF(MID, 9) + 10 * REF(MID, 10) + 9 * REF(MID, 11) + "
          "8 * REF(MID, 12) + 7 * REF(MID, 13) + 6 * REF(MID, 14) + 5 * REF(MID, 15) + "
          "4 * REF(MID, 16) + 3 * REF(MID, 17) + 2 * REF(MID, 18) + REF(MID, 20)) / 210",
          "MADKX = MA(DKX, M)"},
         "DKXResult(DKX, MADKX)"},
        {"TAPI", "加权指数成交值", {{"M", 6}},
         {"TAPI = TURNOVER / CLOSE",
          "MATAPI = MA(TAPI, M)"},
         "TAPIResult(TAPI, MATAPI)"},
        {"OSC", "变动速率线", {{"N", 10}},
         {"OSC = 100 * (CLOSE - MA(CLOSE, N))"},
         "OSC"},
        {"CCI", "商品路径指标", {{"N", 14}},
         {"TYP = (HIGH + LOW + CLOSE) / 3",
          "CCI = (TYP - MA(TYP, N)) / (0.015 * AVEDEV(TYP, N))"},
         "CCI"},
        {"ROC", "变形率指标", {{"N", 12}},
         {"ROC = 100 * (CLOSE - REF(CLOSE, N)) / REF(CLOSE, N)"},
         "ROC"},
        {"MFI", "资金流量指标", {{"N", 14}},
         {"TYP = (HIGH + LOW + CLOSE) / 3",
          "V1 = SUM(IF(TYP > REF(TYP, 1), TYP * VOL, 0), N) / "
          "SUM(IF(TYP < REF(TYP, 1), TYP * VOL, 0), N)",
          "MFI = 100 - 100 / (1 + V1)"},
         "MFI"},
        {"MTM", "动量线", {{"N", 14}, {"M", 6}},
         {"MTM = CLOSE - REF(CLOSE, N)",
          "MAMTM = MA(MTM, M)"},
         "MTMResult(MTM, MAMTM)"},
        {"MARSI", "相对强弱平均线", {{"N", 6}},
         {"LC = REF(CLOSE, 1)",
          "RSI = SMA_CN(MAX(CLOSE - LC, 0), N, 1) / SMA_CN(ABS(CLOSE - LC), N, 1) * 100",
          "MARSI = MA(RSI, N)"},
         "MARSI"},
        {"SKD", "慢速随机指标", {{"N", 9}, {"M", 3}},
         {"LOWV = LLV(LOW, N)",
          "HIGHV = HHV(HIGH, N)",
          "RSV = EMA_CN((CLOSE - LOWV) / (HIGHV - LOWV) * 100, M)",
          "SKD_K = EMA_CN(RSV, M)",
          "SKD_D = MA(SKD_K, M)"},
         "SKDResult(SKD_K, SKD_D)"},
        {"UDL", "引力线", {{"N1", 3}, {"N2", 5}, {"N3", 10}, {"N4", 20}, {"M", 6}},
         {"UDL = (MA(CLOSE, N1) + MA(CLOSE, N2) + MA(CLOSE, N3) + MA(CLOSE, N4)) / 4",
          "MAUDL = MA(UDL, M)"},
         "UDLResult(UDL, MAUDL)"},
        {"CR", "CR指标", {{"N", 26}, {"M1", 10}, {"M2", 20}, {"M3", 40}, {"M4", 62}},
         {"MID = REF(HIGH + LOW, 1) / 2",
          "CR = SUM(MAX(0, HIGH - MID), N) / SUM(MAX(0, MID - LOW), N) * 100",
          "MACR1 = REF(MA(CR, M1), 1 + int(M1 / 2.5))",
          "MACR2 = REF(MA(CR, M2), 1 + int(M2 / 2.5))",
          "MACR3 = REF(MA(CR, M3), 1 + int(M3 / 2.5))",
          "MACR4 = REF(MA(CR, M4), 1 + int(M4 / 2.5))"},
         "CRResult(CR, MACR1, MACR2, MACR3, MACR4)"},
        {"MASS", "梅斯线", {{"N1", 9}, {"N2", 25}, {"M", 6}},
         {"MASS = SUM(MA(HIGH - LOW, N1) / MA(MA(HIGH - LOW, N1), N1), N2)",
          "MAMASS = MA(MASS, M)"},
         "MASSResult(MASS, MAMASS)"},
        {"PSY", "心理线", {{"M", 12}, {"N", 9}},
         {"PSY = COUNT(CLOSE > REF(CLOSE, 1), N) / N * 100",
          "MAPSY = MA(PSY, M)"},
         "PSYResult(PSY, MAPSY)"},
        {"PCNT", "幅度比", {},
         {"PCNT = (CLOSE - REF(CLOSE, 1)) / CLOSE * 100"},
         "PCNT"},
        {"CYR", "市场强弱", {{"N", 13}, {"M", 5}},
         {"DIVE = 0.01 * EMA_CN(TURNOVER, N) / EMA_CN(VOL, N)",
          "CYR = (DIVE / REF(DIVE, 1) - 1) * 100",
          "MACYR = MA(CYR, M)"},
         "CYRResult(CYR, MACYR)"},
    };
    // Returned by reference on purpose: the module's functions keep pointers to these elements,
    // and a returned copy would leave them dangling.
    return table;
}
// clang-format on

constexpr const char* kPublic[] = {
    "KDJ",   "DMI",  "MACD", "RSI",     "BOLL", "WR",   "BIAS", "ASI",   "VR",
    "ARBR",  "DPO",  "TRIX", "BBIBOLL", "MCST", "OBOS", "LWR",  "ACCER", "CYF",
    "FSL",   "ADTM", "ATR",  "DKX",     "TAPI", "OSC",  "CCI",  "ROC",   "MFI",
    "MARSI", "MTM",  "SKD",  "UDL",     "CR",   "MASS", "PSY",  "PCNT",  "CYR"};

// Runs one builder's statements with its bound parameters and returns its result.
py::object run_builder(const Builder& b, const py::dict& globals,
                       const std::vector<py::object>& arguments) {
    // A fresh scope for each call, so bindings from one call are never seen by another and the
    // module's namespace is left untouched.
    py::dict locals;
    // Arguments are matched to parameters by index, so the caller must supply one object per
    // parameter, defaults already filled in. MCST, FSL and PCNT have none and start with an empty
    // scope.
    for (std::size_t i = 0; i < b.parameters.size(); ++i) {
        locals[b.parameters[i].first] = arguments[i];
    }
    // Captures the scope by reference, so names bound by later statements become visible without
    // rebuilding the resolver. It must not be used after this call returns.
    auto resolve = [&](std::string_view name) -> py::object {
        py::str key{std::string(name)};
        // A null result means either that the key is missing or that the lookup raised, which is
        // why the error state is checked below before moving on to the globals. The pointer is
        // borrowed from the dict, so the return takes its own reference.
        PyObject* local = PyDict_GetItemWithError(locals.ptr(), key.ptr());  // borrowed
        if (local != nullptr) {
            return py::reinterpret_borrow<py::object>(local);
        }
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        // Reached only when the name is no local. Operators such as MA, leaves such as CLOSE and
        // the result types are found this way.
        return resolve_global(globals, name);
    };
    // An exception from any formula leaves the loop and drops the partly filled scope.
    for (const char* statement : b.statements) {
        const std::string_view text(statement);
        // The first " = " with a space on both sides splits name from formula. Comparisons such as
        // "<=" and ">=" do not match it, since the character before their "=" is not a space.
        // Every statement must be written with this exact spacing.
        const std::size_t eq = text.find(" = ");
        // For "r = IF(CLOSE > REF(CLOSE, 1), 1, -1)" eq is 1, so the name is "r" and the formula
        // starts at index 4, past the three separator characters. The name is stored only once its
        // formula has been evaluated.
        locals[py::str(std::string(text.substr(0, eq)))] = evaluate(text.substr(eq + 3), resolve);
    }
    return evaluate(b.result, resolve);
}

}  // namespace

// Fills the module's namespace in dependency order: helpers and operators, then the price leaves,
// then result types and builder functions. Later assignments replace earlier ones of the same
// name, so the module's own definitions win over star-imported names.
TAVRIK_MODULE(indicators, m) {
    m.attr("__doc__") = py::none();
    // This is the module's live dict, not a copy: each write below creates a module attribute, and
    // the builder functions resolve their names in the same dict.
    py::dict ns = m.attr("__dict__");

    // namedtuple and Factor are put in the namespace because the steps below fetch them back from
    // it by name, so both must be set before the leaves and result types are made.
    ns["namedtuple"] = py::module_::import("collections").attr("namedtuple");
    ns["Factor"] = py::module_::import("tavrik.leaf").attr("Factor");
    // Where two of these modules export the same name, the later import wins, so their order is
    // part of the behaviour.
    tavrik::star_import(py::module_::import("tavrik.rolling"), ns);
    tavrik::star_import(py::module_::import("tavrik.tecnik"), ns);
    tavrik::star_import(py::module_::import("tavrik.func"), ns);
    // Set by direct attribute access after the star imports, so CCI gets the version from
    // tavrik.rolling whatever the other modules export.
    ns["AVEDEV"] = py::module_::import("tavrik.rolling").attr("AVEDEV");

    // The public list is kept apart from the builder table. A new builder needs an entry in both:
    // without one here it is still a module attribute but is skipped by a star import, and a name
    // listed without a builder makes a star import fail.
    py::list all;
    for (const char* name : kPublic) {
        all.append(name);
    }
    // Leaves, operators and result types are left out, so a star import of this module brings in
    // just the indicators; the rest stay reachable as attributes.
    ns["__all__"] = all;

    // Pairs the name used in formulas with the field name handed to Factor. The two are not always
    // the same word: VOL reads "volume" and TURNOVER reads "total_turnover".
    constexpr std::pair<const char*, const char*> leaves[] = {
        {"CLOSE", "close"},    {"OPEN", "open"},  {"HIGH", "high"},
        {"LOW", "low"},        {"VOL", "volume"}, {"TURNOVER", "total_turnover"},
        {"CAPITAL", "capital"}};
    for (const auto& [global, field] : leaves) {
        // Each leaf is created once, at import, and that one object is what every formula naming
        // it receives unless the global is rebound.
        ns[global] = resolve_global(ns, "Factor")(field);
    }

    py::object function_type = tavrik::make_function_type(m);
    for (const Builder& b : builders()) {
        // "KDJ" gives "KDJResult", which matches a result type; "RSI" gives "RSIResult", which
        // matches none, so no tuple type is defined for it.
        const std::string result_name = std::string(b.name) + "Result";
        for (const ResultType& t : result_types()) {
            if (result_name == t.name) {
                py::list fields;
                for (const char* f : t.fields) {
                    fields.append(f);
                }
                // Equivalent to KDJResult = namedtuple("KDJResult", ["K", "D", "J"]) in Python.
                // Storing it under its own name is what lets the builder's result expression call
                // it.
                ns[t.name] = resolve_global(ns, "namedtuple")(t.name, fields);
            }
        }
        std::vector<std::string> parameters;
        // Holds one default per parameter at the same index as its name, so each argument can be
        // left out and KDJ() means KDJ(9, 3, 3).
        py::tuple defaults(b.parameters.size());
        for (std::size_t i = 0; i < b.parameters.size(); ++i) {
            parameters.emplace_back(b.parameters[i].first);
            defaults[i] = py::int_(b.parameters[i].second);
        }
        // Points into the static table, which is const and so never reallocates; the pointer stays
        // valid after this loop ends.
        const Builder* builder = &b;
        // The lambda copies the ns handle, not the dict behind it. A global rebound after import,
        // for example a replaced MA, is therefore picked up by the next call of any builder that
        // uses it.
        ns[b.name] =
            tavrik::make_function(function_type, b.name, parameters, defaults, py::str(b.doc),
                                  [builder, ns](const std::vector<py::object>& arguments) {
                                      return run_builder(*builder, ns, arguments);
                                  });
    }
}
