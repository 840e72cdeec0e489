// tavrik.mirello: the 101 formulaic alphas.
//
// Importing the module builds every alpha once, as a factor tree over the package's
// operators, and binds it as the module global alpha001 ... alpha101.  The formulas are
// kept below as text in the notation researchers read them in and are built by the
// formula reader (common/formula.h), which resolves each name in this module's namespace
// when it reaches it and applies each operator through the interpreter's own protocol, so
// the trees, the order in which they are built and any error are exactly those of the
// written statement:
//   - names resolve when the statement runs: first the module namespace, then builtins;
//   - evaluation is left to right, depth first; each written group is one node, and a
//     subexpression written twice is built twice;
//   - a plain number on the left of + or * ends up as the node's second operand (the
//     factor's reflected method is its plain one), on the left of -, / or ** it stays
//     first, and `n < X` builds X's greater-than node;
//   - `(1 - w)` is plain float arithmetic, done in double precision when the statement runs.
//
// INDUSTRY_NEUTRALIZE prints its notice line each time it is called, so importing this
// module prints that line once per call in the formulas, in statement order; nothing else
// is printed, read or started.
#include "common/formula.h"
#include "common/pymodule.h"
#include "common/pyobj.h"

#include <pybind11/pybind11.h>

#include <array>
#include <string>

namespace py = pybind11;

namespace {

using tavrik::formula::evaluate;
using tavrik::formula::resolve_global;

// The price aliases and helpers, bound in this order before the alphas.
constexpr std::array<std::array<const char*, 2>, 8> kHelpers{{
    {"OPEN", "Pricing.open"},
    {"CLOSE", "Pricing.close"},
    {"LOW", "Pricing.low"},
    {"HIGH", "Pricing.high"},
    {"VOLUME", "Pricing.volume"},
    {"RETURNS", "(CLOSE - REF(CLOSE, 1)) / REF(CLOSE, 1)"},
    {"CAP", "Fundamentals.market_cap"},
    {"VWAP", "Pricing.total_turnover / Pricing.volume"},
}};

// alpha001 ... alpha101, in order, one formula a line.
// clang-format off
constexpr std::array<const char*, 101> kAlphas{{
    /* 001 */ "RANK(TS_ARGMAX(SIGNEDPOWER(IF((RETURNS < 0), STDDEV(RETURNS, 20), CLOSE), 2.0), 5)) - 0.5",
    /* 002 */ "-1 * CORRELATION(RANK(DELTA(LOG(VOLUME), 2)), RANK((CLOSE - OPEN) / OPEN), 6)",
    /* 003 */ "-1 * CORRELATION(RANK(OPEN), RANK(VOLUME), 10)",
    /* 004 */ "-1 * TS_RANK(RANK(LOW), 9)",
    /* 005 */ "RANK(OPEN - SUM(VWAP, 10) / 10) * (-1 * ABS(RANK(CLOSE - VWAP)))",
    /* 006 */ "-1 * CORRELATION(OPEN, VOLUME, 10)",
    /* 007 */ "IF((ADV(20) < VOLUME), -1 * TS_RANK(ABS(DELTA(CLOSE, 7)), 60) * SIGN(DELTA(CLOSE, 7)), -1)",
    /* 008 */ "-1 * RANK(SUM(OPEN, 5) * SUM(RETURNS, 5) - DELAY(SUM(OPEN, 5) * SUM(RETURNS, 5), 10))",
    /* 009 */ "IF((0 < TS_MIN(DELTA(CLOSE, 1), 5)), DELTA(CLOSE, 1), IF((TS_MAX(DELTA(CLOSE, 1), 5) < 0), DELTA(CLOSE, 1), -1 * DELTA(CLOSE, 1)))",
    /* 010 */ "RANK(IF((0 < TS_MIN(DELTA(CLOSE, 1), 4)), DELTA(CLOSE, 1), IF((TS_MAX(DELTA(CLOSE, 1), 4) < 0), DELTA(CLOSE, 1), -1 * DELTA(CLOSE, 1))))",
    /* 011 */ "(RANK(TS_MAX(VWAP - CLOSE, 3)) + RANK(TS_MIN(VWAP - CLOSE, 3))) * RANK(DELTA(VOLUME, 3))",
    /* 012 */ "SIGN(DELTA(VOLUME, 1)) * (-1 * DELTA(CLOSE, 1))",
    /* 013 */ "-1 * RANK(COVARIANCE(RANK(CLOSE), RANK(VOLUME), 5))",
    /* 014 */ "-1 * RANK(DELTA(RETURNS, 3)) * CORRELATION(OPEN, VOLUME, 10)",
    /* 015 */ "-1 * SUM(RANK(CORRELATION(RANK(HIGH), RANK(VOLUME), 3)), 3)",
    /* 016 */ "-1 * RANK(COVARIANCE(RANK(HIGH), RANK(VOLUME), 5))",
    /* 017 */ "-1 * RANK(TS_RANK(CLOSE, 10)) * RANK(DELTA(DELTA(CLOSE, 1), 1)) * RANK(TS_RANK(VOLUME / ADV(20), 5))",
    /* 018 */ "-1 * RANK(STDDEV(ABS(CLOSE - OPEN), 5) + (CLOSE - OPEN) + CORRELATION(CLOSE, OPEN, 10))",
    /* 019 */ "-1 * SIGN(CLOSE - DELAY(CLOSE, 7) + DELTA(CLOSE, 7)) * (1 + RANK(1 + SUM(RETURNS, 250)))",
    /* 020 */ "-1 * RANK(OPEN - DELAY(HIGH, 1)) * RANK(OPEN - DELAY(CLOSE, 1)) * RANK(OPEN - DELAY(LOW, 1))",
    /* 021 */ "IF((SUM(CLOSE, 8) / 8 + STDDEV(CLOSE, 8) < SUM(CLOSE, 2) / 2), -1, IF((SUM(CLOSE, 2) / 2 < SUM(CLOSE, 8) / 8 - STDDEV(CLOSE, 8)), 1, IF(((1 < VOLUME / ADV(20)) | EQUAL(VOLUME / ADV(20), 1)), 1, -1)))",
    /* 022 */ "-1 * (DELTA(CORRELATION(HIGH, VOLUME, 5), 5) * RANK(STDDEV(CLOSE, 20)))",
    /* 023 */ "IF((SUM(HIGH, 20) / 20 < HIGH), -1 * DELTA(HIGH, 2), 0)",
    /* 024 */ "IF(((DELTA(SUM(CLOSE, 100) / 100, 100) / DELAY(CLOSE, 100) < 0.05) | EQUAL(DELTA(SUM(CLOSE, 100) / 100, 100) / DELAY(CLOSE, 100), 0.05)), -1 * (CLOSE - TS_MIN(CLOSE, 100)), -1 * DELTA(CLOSE, 3))",
    /* 025 */ "RANK(-1 * RETURNS * ADV(20) * VWAP * (HIGH - CLOSE))",
    /* 026 */ "-1 * TS_MAX(CORRELATION(TS_RANK(VOLUME, 5), TS_RANK(HIGH, 5), 5), 3)",
    /* 027 */ "IF((0.5 < RANK(SUM(CORRELATION(RANK(VOLUME), RANK(VWAP), 6), 2) / 2.0)), -1, 1)",
    /* 028 */ "SCALE(CORRELATION(ADV(20), LOW, 5) + (HIGH + LOW) / 2 - CLOSE)",
    /* 029 */ "MIN(PRODUCT(RANK(RANK(SCALE(LOG(SUM(TS_MIN(RANK(RANK(-1 * RANK(DELTA(CLOSE - 1, 5)))), 2), 1))))), 1), 5) + TS_RANK(DELAY(-1 * RETURNS, 6), 5)",
    /* 030 */ "(1.0 - RANK(SIGN(CLOSE - DELAY(CLOSE, 1)) + SIGN(DELAY(CLOSE, 1) - DELAY(CLOSE, 2)) + SIGN(DELAY(CLOSE, 2) - DELAY(CLOSE, 3)))) * SUM(VOLUME, 5) / SUM(VOLUME, 20)",
    /* 031 */ "RANK(RANK(RANK(DECAY_LINEAR(-1 * RANK(RANK(DELTA(CLOSE, 10))), 10)))) + RANK(-1 * DELTA(CLOSE, 3)) + SIGN(SCALE(CORRELATION(ADV(20), LOW, 12)))",
    /* 032 */ "SCALE(SUM(CLOSE, 7) / 7 - CLOSE) + 20 * SCALE(CORRELATION(VWAP, DELAY(CLOSE, 5), 230))",
    /* 033 */ "RANK(-1 * ((1 - OPEN / CLOSE) ** 1))",
    /* 034 */ "RANK(1 - RANK(STDDEV(RETURNS, 2) / STDDEV(RETURNS, 5)) + (1 - RANK(DELTA(CLOSE, 1))))",
    /* 035 */ "TS_RANK(VOLUME, 32) * (1 - TS_RANK(CLOSE + HIGH - LOW, 16)) * (1 - TS_RANK(RETURNS, 32))",
    /* 036 */ "2.21 * RANK(CORRELATION(CLOSE - OPEN, DELAY(VOLUME, 1), 15)) + 0.7 * RANK(OPEN - CLOSE) + 0.73 * RANK(TS_RANK(DELAY(-1 * RETURNS, 6), 5)) + RANK(ABS(CORRELATION(VWAP, ADV(20), 6))) + 0.6 * RANK((SUM(CLOSE, 200) / 200 - OPEN) * (CLOSE - OPEN))",
    /* 037 */ "RANK(CORRELATION(DELAY(OPEN - CLOSE, 1), CLOSE, 200)) + RANK(OPEN - CLOSE)",
    /* 038 */ "-1 * RANK(TS_RANK(CLOSE, 10)) * RANK(CLOSE / OPEN)",
    /* 039 */ "-1 * RANK(DELTA(CLOSE, 7) * (1 - RANK(DECAY_LINEAR(VOLUME / ADV(20), 9)))) * (1 + RANK(SUM(RETURNS, 250)))",
    /* 040 */ "-1 * RANK(STDDEV(HIGH, 10)) * CORRELATION(HIGH, VOLUME, 10)",
    /* 041 */ "(HIGH * LOW) ** 0.5 - VWAP",
    /* 042 */ "RANK(VWAP - CLOSE) / RANK(VWAP + CLOSE)",
    /* 043 */ "TS_RANK(VOLUME / ADV(20), 20) * TS_RANK(-1 * DELTA(CLOSE, 7), 8)",
    /* 044 */ "-1 * CORRELATION(HIGH, RANK(VOLUME), 5)",
    /* 045 */ "-1 * (RANK(SUM(DELAY(CLOSE, 5), 20) / 20) * CORRELATION(CLOSE, VOLUME, 2) * RANK(CORRELATION(SUM(CLOSE, 5), SUM(CLOSE, 20), 2)))",
    /* 046 */ "IF((0.25 < (DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10 - (DELAY(CLOSE, 10) - CLOSE) / 10), -1, IF(((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10 - (DELAY(CLOSE, 10) - CLOSE) / 10 < 0), 1, -1 * (CLOSE - DELAY(CLOSE, 1))))",
    /* 047 */ "RANK(1 / CLOSE) * VOLUME / ADV(20) * (HIGH * RANK(HIGH - CLOSE) / (SUM(HIGH, 5) / 5)) - RANK(VWAP - DELAY(VWAP, 5))",
    /* 048 */ "INDUSTRY_NEUTRALIZE(CORRELATION(DELTA(CLOSE, 1), DELTA(DELAY(CLOSE, 1), 1), 250) * DELTA(CLOSE, 1) / CLOSE) / SUM((DELTA(CLOSE, 1) / DELAY(CLOSE, 1)) ** 2, 250)",
    /* 049 */ "IF(((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10 - (DELAY(CLOSE, 10) - CLOSE) / 10 < -0.1), 1, -1 * (CLOSE - DELAY(CLOSE, 1)))",
    /* 050 */ "-1 * TS_MAX(RANK(CORRELATION(RANK(VOLUME), RANK(VWAP), 5)), 5)",
    /* 051 */ "IF(((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10 - (DELAY(CLOSE, 10) - CLOSE) / 10 < -0.05), 1, -1 * (CLOSE - DELAY(CLOSE, 1)))",
    /* 052 */ "(-1 * TS_MIN(LOW, 5) + DELAY(TS_MIN(LOW, 5), 5)) * RANK((SUM(RETURNS, 240) - SUM(RETURNS, 20)) / 220) * TS_RANK(VOLUME, 5)",
    /* 053 */ "-1 * DELTA((CLOSE - LOW - (HIGH - CLOSE)) / (CLOSE - LOW), 9)",
    /* 054 */ "-1 * ((LOW - CLOSE) * (OPEN ** 5)) / ((LOW - HIGH) * (CLOSE ** 5))",
    /* 055 */ "-1 * CORRELATION(RANK((CLOSE - TS_MIN(LOW, 12)) / (TS_MAX(HIGH, 12) - TS_MIN(LOW, 12))), RANK(VOLUME), 6)",
    /* 056 */ "0 - 1 * (RANK(SUM(RETURNS, 10) / SUM(SUM(RETURNS, 2), 3)) * RANK(RETURNS * CAP))",
    /* 057 */ "0 - 1 * ((CLOSE - VWAP) / DECAY_LINEAR(RANK(TS_ARGMAX(CLOSE, 30)), 2))",
    /* 058 */ "-1 * TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), VOLUME, 4), 8), 6)",
    /* 059 */ "-1 * TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP * 0.728317 + VWAP * (1 - 0.728317)), VOLUME, 4), 16), 8)",
    /* 060 */ "0 - 1 * (2 * SCALE(RANK((CLOSE - LOW - (HIGH - CLOSE)) / (HIGH - LOW) * VOLUME)) - SCALE(RANK(TS_ARGMAX(CLOSE, 10))))",
    /* 061 */ "(RANK(VWAP - TS_MIN(VWAP, 16)) < RANK(CORRELATION(VWAP, ADV(180), 18)))",
    /* 062 */ "(RANK(CORRELATION(VWAP, SUM(ADV(20), 22), 10)) < RANK((RANK(OPEN) + RANK(OPEN) < RANK((HIGH + LOW) / 2) + RANK(HIGH)))) * -1",
    /* 063 */ "(RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(CLOSE), 2), 8)) - RANK(DECAY_LINEAR(CORRELATION(VWAP * 0.318108 + OPEN * (1 - 0.318108), SUM(ADV(180), 37), 14), 12))) * -1",
    /* 064 */ "(RANK(CORRELATION(SUM(OPEN * 0.178404 + LOW * (1 - 0.178404), 13), SUM(ADV(120), 13), 17)) < RANK(DELTA((HIGH + LOW) / 2 * 0.178404 + VWAP * (1 - 0.178404), 4))) * -1",
    /* 065 */ "(RANK(CORRELATION(OPEN * 0.00817205 + VWAP * (1 - 0.00817205), SUM(ADV(60), 9), 6)) < RANK(OPEN - TS_MIN(OPEN, 14))) * -1",
    /* 066 */ "(RANK(DECAY_LINEAR(DELTA(VWAP, 4), 7)) + TS_RANK(DECAY_LINEAR((LOW * 0.96633 + LOW * (1 - 0.96633) - VWAP) / (OPEN - (HIGH + LOW) / 2), 11), 7)) * -1",
    /* 067 */ "(RANK(HIGH - TS_MIN(HIGH, 2)) ** RANK(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), INDUSTRY_NEUTRALIZE(ADV(20)), 6))) * -1",
    /* 068 */ "(TS_RANK(CORRELATION(RANK(HIGH), RANK(ADV(15)), 9), 14) < RANK(DELTA(CLOSE * 0.518371 + LOW * (1 - 0.518371), 1))) * -1",
    /* 069 */ "(RANK(TS_MAX(DELTA(INDUSTRY_NEUTRALIZE(VWAP), 3), 5)) ** TS_RANK(CORRELATION(CLOSE * 0.490655 + VWAP * (1 - 0.490655), ADV(20), 5), 9)) * -1",
    /* 070 */ "(RANK(DELTA(VWAP, 1)) ** TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(CLOSE), ADV(50), 18), 18)) * -1",
    /* 071 */ "MAX(TS_RANK(DECAY_LINEAR(CORRELATION(TS_RANK(CLOSE, 3), TS_RANK(ADV(180), 12), 18), 4), 16), TS_RANK(DECAY_LINEAR(RANK(LOW + OPEN - (VWAP + VWAP)) ** 2, 16), 4))",
    /* 072 */ "RANK(DECAY_LINEAR(CORRELATION((HIGH + LOW) / 2, ADV(40), 9), 10)) / RANK(DECAY_LINEAR(CORRELATION(TS_RANK(VWAP, 4), TS_RANK(VOLUME, 19), 7), 3))",
    /* 073 */ "MAX(RANK(DECAY_LINEAR(DELTA(VWAP, 5), 3)), TS_RANK(DECAY_LINEAR(DELTA(OPEN * 0.147155 + LOW * (1 - 0.147155), 2) / (OPEN * 0.147155 + LOW * (1 - 0.147155)) * -1, 3), 17)) * -1",
    /* 074 */ "(RANK(CORRELATION(CLOSE, SUM(ADV(30), 37), 15)) < RANK(CORRELATION(RANK(HIGH * 0.0261661 + VWAP * (1 - 0.0261661)), RANK(VOLUME), 11))) * -1",
    /* 075 */ "(RANK(CORRELATION(VWAP, VOLUME, 4)) < RANK(CORRELATION(RANK(LOW), RANK(ADV(50)), 12)))",
    /* 076 */ "MAX(RANK(DECAY_LINEAR(DELTA(VWAP, 1), 12)), TS_RANK(DECAY_LINEAR(TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(LOW), ADV(81), 8), 20), 17), 19)) * -1",
    /* 077 */ "MIN(RANK(DECAY_LINEAR((HIGH + LOW) / 2 + HIGH - (VWAP + HIGH), 20)), RANK(DECAY_LINEAR(CORRELATION((HIGH + LOW) / 2, ADV(40), 3), 6)))",
    /* 078 */ "RANK(CORRELATION(SUM(LOW * 0.352233 + VWAP * (1 - 0.352233), 20), SUM(ADV(40), 20), 7)) ** RANK(CORRELATION(RANK(VWAP), RANK(VOLUME), 6))",
    /* 079 */ "(RANK(DELTA(INDUSTRY_NEUTRALIZE(CLOSE * 0.60733 + OPEN * (1 - 0.60733)), 1)) < RANK(CORRELATION(TS_RANK(VWAP, 4), TS_RANK(ADV(150), 9), 15)))",
    /* 080 */ "(RANK(SIGN(DELTA(INDUSTRY_NEUTRALIZE(OPEN * 0.868128 + HIGH * (1 - 0.868128)), 4))) ** TS_RANK(CORRELATION(HIGH, ADV(10), 5), 6)) * -1",
    /* 081 */ "(RANK(LOG(PRODUCT(RANK(RANK(CORRELATION(VWAP, SUM(ADV(10), 50), 8)) ** 4), 15))) < RANK(CORRELATION(RANK(VWAP), RANK(VOLUME), 5))) * -1",
    /* 082 */ "MIN(RANK(DECAY_LINEAR(DELTA(OPEN, 1), 15)), TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VOLUME), OPEN * 0.634196 + OPEN * (1 - 0.634196), 17), 7), 13)) * -1",
    /* 083 */ "RANK(DELAY((HIGH - LOW) / (SUM(CLOSE, 5) / 5), 2)) * RANK(RANK(VOLUME)) / ((HIGH - LOW) / (SUM(CLOSE, 5) / 5) / (VWAP - CLOSE))",
    /* 084 */ "SIGNEDPOWER(TS_RANK(VWAP - TS_MAX(VWAP, 15), 21), DELTA(CLOSE, 5))",
    /* 085 */ "RANK(CORRELATION(HIGH * 0.876703 + CLOSE * (1 - 0.876703), ADV(30), 10)) ** RANK(CORRELATION(TS_RANK((HIGH + LOW) / 2, 4), TS_RANK(VOLUME, 10), 7))",
    /* 086 */ "(TS_RANK(CORRELATION(CLOSE, SUM(ADV(20), 15), 6), 20) < RANK(OPEN + CLOSE - (VWAP + OPEN))) * -1",
    /* 087 */ "MAX(RANK(DECAY_LINEAR(DELTA(CLOSE * 0.369701 + VWAP * (1 - 0.369701), 2), 3)), TS_RANK(DECAY_LINEAR(ABS(CORRELATION(INDUSTRY_NEUTRALIZE(ADV(81)), CLOSE, 13)), 5), 14)) * -1",
    /* 088 */ "MIN(RANK(DECAY_LINEAR(RANK(OPEN) + RANK(LOW) - (RANK(HIGH) + RANK(CLOSE)), 8)), TS_RANK(DECAY_LINEAR(CORRELATION(TS_RANK(CLOSE, 8), TS_RANK(ADV(60), 21), 8), 7), 3))",
    /* 089 */ "TS_RANK(DECAY_LINEAR(CORRELATION(LOW * 0.967285 + LOW * (1 - 0.967285), ADV(10), 7), 6), 4) - TS_RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(VWAP), 3), 10), 15)",
    /* 090 */ "(RANK(CLOSE - TS_MAX(CLOSE, 5)) ** TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(ADV(40)), LOW, 5), 3)) * -1",
    /* 091 */ "(TS_RANK(DECAY_LINEAR(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(CLOSE), VOLUME, 10), 16), 4), 5) - RANK(DECAY_LINEAR(CORRELATION(VWAP, ADV(30), 4), 3))) * -1",
    /* 092 */ "MIN(TS_RANK(DECAY_LINEAR(AS_FLOAT(((HIGH + LOW) / 2 + CLOSE < LOW + OPEN)), 15), 19), TS_RANK(DECAY_LINEAR(CORRELATION(RANK(LOW), RANK(ADV(30)), 8), 7), 7))",
    /* 093 */ "TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), ADV(81), 17), 20), 8) / RANK(DECAY_LINEAR(DELTA(CLOSE * 0.524434 + VWAP * (1 - 0.524434), 3), 16))",
    /* 094 */ "(RANK(VWAP - TS_MIN(VWAP, 12)) ** TS_RANK(CORRELATION(TS_RANK(VWAP, 20), TS_RANK(ADV(60), 4), 18), 3)) * -1",
    /* 095 */ "(RANK(OPEN - TS_MIN(OPEN, 12)) < TS_RANK(RANK(CORRELATION(SUM((HIGH + LOW) / 2, 19), SUM(ADV(40), 19), 13)) ** 5, 12))",
    /* 096 */ "MAX(TS_RANK(DECAY_LINEAR(CORRELATION(RANK(VWAP), RANK(VOLUME), 4), 4), 8), TS_RANK(DECAY_LINEAR(TS_ARGMAX(CORRELATION(TS_RANK(CLOSE, 7), TS_RANK(ADV(60), 4), 4), 13), 14), 13)) * -1",
    /* 097 */ "(RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(LOW * 0.721001 + VWAP * (1 - 0.721001)), 3), 20)) - TS_RANK(DECAY_LINEAR(TS_RANK(CORRELATION(TS_RANK(LOW, 8), TS_RANK(ADV(60), 17), 5), 19), 16), 7)) * -1",
    /* 098 */ "RANK(DECAY_LINEAR(CORRELATION(VWAP, SUM(ADV(5), 26), 6), 7)) - RANK(DECAY_LINEAR(TS_RANK(TS_ARGMIN(CORRELATION(RANK(OPEN), RANK(ADV(15)), 21), 9), 7), 8))",
    /* 099 */ "(RANK(CORRELATION(SUM((HIGH + LOW) / 2, 20), SUM(ADV(60), 20), 9)) < RANK(CORRELATION(LOW, VOLUME, 6))) * -1",
    /* 100 */ "0 - 1 * ((1.5 * SCALE(INDUSTRY_NEUTRALIZE(INDUSTRY_NEUTRALIZE(RANK((CLOSE - LOW - (HIGH - CLOSE)) / (HIGH - LOW) * VOLUME)))) - SCALE(INDUSTRY_NEUTRALIZE(CORRELATION(CLOSE, RANK(ADV(20)), 5) - RANK(TS_ARGMIN(CLOSE, 30))))) * (VOLUME / ADV(20)))",
    /* 101 */ "(CLOSE - OPEN) / (HIGH - LOW + 0.001)",
}};
// clang-format on

}  // namespace

// Fills the module's own dictionary in an order the formulas depend on: the package's names first,
// then the helpers that use them, then ADV, and the alphas last because they use all three. ALPHA_
// and ALPHAS can be defined before the alphas exist because they search that dictionary only when
// called. An exception from any step leaves this body at once, so later names are never bound.
TAVRIK_MODULE(mirello, m) {
    py::options options;
    // Affects only functions defined while `options` is alive, so it has to come before the m.def
    // calls below. It stops pybind11 from putting generated signature lines into their docstrings.
    options.disable_function_signatures();
    m.attr("__doc__") = py::none();
    // This is the live module dictionary, not a copy: an assignment through `ns` is at once a
    // module global, and a global rebound from Python is seen by the next lookup here. The lambdas
    // below capture it by value, which copies the reference and keeps the same dictionary alive
    // for as long as the functions exist.
    py::dict ns = m.attr("__dict__");
    // The reader calls this for each name it reaches, so a formula sees whatever is bound at that
    // moment. That is why a helper or alpha can use only names bound before it.
    auto resolve = [ns](std::string_view name) { return resolve_global(ns, name); };

    // The parent package is found from the module's own name: "tavrik.mirello" is cut at its last
    // dot to "tavrik". The module must therefore be loaded under a dotted name, since without a
    // dot rfind returns npos and substr keeps the whole name, which is this module itself.
    const std::string self = py::str(m.attr("__name__"));
    // Has to run before the first evaluate call, because the formulas take Pricing, Fundamentals,
    // REF, RANK and the other operators from `ns`. Running it first also means that the helpers,
    // ADV and the alphas bound later replace any imported global of the same name.
    tavrik::star_import(py::module_::import(self.substr(0, self.rfind('.')).c_str()), ns);

    // Limits what `from ... import *` takes from this module to the two lookup functions. The
    // alphas, the price aliases and ADV stay reachable as attributes, or in the case of the alphas
    // through ALPHA_ and ALPHAS. A new public function has to be added here to be exported by a
    // star import.
    py::list all;
    all.append("ALPHA_");
    all.append("ALPHAS");
    ns["__all__"] = all;

    // The table order matters, because each result is bound before the next formula is read.
    // RETURNS is written in terms of CLOSE, so CLOSE must stand above it; VWAP reads Pricing
    // directly and does not need the VOLUME alias.
    for (const auto& [name, formula] : kHelpers) {
        // The stored value is the factor object the formula built, so every later use of, say,
        // CLOSE in an alpha refers to this same object. Rebinding CLOSE after import does not
        // alter trees that already hold it.
        ns[name] = evaluate(formula, resolve);
    }

    // The average daily volume over n days: MA(VOLUME, n), both names looked up per call.
    m.def(
        "ADV",
        [ns](py::object n) {
            // Looking up MA and VOLUME inside the call lets a rebinding of either take effect on
            // the next ADV call, while factors built earlier keep the operands they were given.
            // The alphas reach this function by name through `resolve`, so it must be defined
            // before the loop at the end; alpha007, for one, calls ADV(20).
            py::object ma = resolve_global(ns, "MA");
            py::object volume = resolve_global(ns, "VOLUME");
            // `n` is handed on as the Python object it came in as, with no conversion or range
            // check here, so what counts as a valid window is decided by MA.
            return ma(volume, n);
        },
        py::arg("n"), py::pos_only());

    // One alpha by number, from the namespace as it stands now; None when there is none.
    m.def(
        "ALPHA_",
        [ns](py::object n) -> py::object {
            // Zero-pads to at least three digits, matching the names bound by the last loop: 7
            // gives "alpha007" and 101 gives "alpha101". Numbers outside the set still format, 0
            // to "alpha000" and 1000 to "alpha1000", and simply find nothing. An object that does
            // not accept the format, such as None, raises from this line instead of returning
            // None.
            py::object name = py::str("alpha{:03}").format(n);
            PyObject* value = PyDict_GetItemWithError(ns.ptr(), name.ptr());  // borrowed
            // A null result has two meanings: the key is absent, with no Python error set, or the
            // lookup itself failed, with one set. The check below tells them apart, so that a real
            // error is raised and not reported as a missing alpha.
            if (value == nullptr) {
                if (PyErr_Occurred()) {
                    throw py::error_already_set();
                }
                return py::none();
            }
            // The dictionary owns the reference it returned, so a new one is taken for the caller.
            // Using reinterpret_steal here would release the dictionary's own reference and leave
            // it pointing at an object that could be freed.
            return py::reinterpret_borrow<py::object>(value);
        },
        py::arg("n"), py::pos_only());

    // Every global whose name holds "alpha", keyed "WorldQuant_<name>".
    m.def("ALPHAS", [ns]() {
        // A fresh dictionary on each call, so a caller may add or remove entries without touching
        // the module. The values are the same factor objects the globals hold, not copies.
        py::dict result;
        py::str marker("alpha");
        py::str format("WorldQuant_{}");
        // Copying a py::dict copies the reference only, so this walks the live namespace. Nothing
        // in the loop may add or remove a global, because a dictionary must not change size while
        // it is being iterated; matches are collected in `result` for that reason. Entries come in
        // the order they were first bound, which puts alpha001 to alpha101 in sequence.
        for (auto item : py::dict(ns)) {
            py::object key = py::reinterpret_borrow<py::object>(item.first);
            if (key.equal(py::str("ALPHA_")) || key.equal(py::str("ALPHAS"))) {
                continue;
            }
            // A case-sensitive substring test, not a match on "alpha" plus digits. Any global with
            // "alpha" somewhere in its name is included, whether it was bound by this module,
            // brought in by the star import or added later by a user.
            if (tavrik::contains(key, marker)) {
                result[format.format(key)] = item.second;
            }
        }
        return result;
    });

    // Must stay the same pattern as the one in ALPHA_, which rebuilds the name from the number to
    // find the alpha.
    py::str name_format("alpha{:03}");
    for (std::size_t k = 0; k < kAlphas.size(); ++k) {
        // Each alpha is bound as soon as it is built, so if a formula raises, the ones before it
        // are already in the namespace and the ones after it are not built.
        ns[name_format.format(k + 1)] = evaluate(kAlphas[k], resolve);
    }
}
