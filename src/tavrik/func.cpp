// tavrik.func: references, element-wise and conditional operators, crossing,
// the DMA family of moving averages and NaN filling along the time series.
//
// Kernels take one instrument's series.  They are made from the module's entries of the
// kernel table (compiled/kernels_func.cpp, common/kernel_binding.h): a one-dimensional
// float64 ndarray (the engine's usual input) with plain Python numbers goes to the core
// kernels in core/func, without the GIL; any other input (booleans, integers, other
// array types) follows the same steps through numpy, so both roads give the same answers.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>
#include <span>

#include "common/docstring.h"
#include "common/kernel_binding.h"
#include "common/pyclass.h"
#include "common/pyerr.h"
#include "common/pymodule.h"
#include "common/pyobj.h"
#include "compiled/registry.h"

namespace py = pybind11;

using tavrik::ClassBuilder;
using tavrik::Globals;
using tavrik::import_from;
using tavrik::is_nan;
using tavrik::plain_assert;
using tavrik::raise_with;
using tavrik::rich_compare;
using tavrik::slice;
using tavrik::truth;

namespace {

// ---------------------------------------------------------------------------
// The kernels' numpy roads: the same steps through numpy, for any argument outside the
// native road of the kernel's entry (compiled/kernels_func.cpp).

// as_float(s): s itself when its dtype is float, else s.astype(float).
py::object as_float_numpy(py::handle s) {
    // numpy reads Python's float as float64, so the test below holds for a float64 series, which
    // comes back as the same object without a copy. A float32, integer or boolean series fails it
    // and is converted into a new array.
    auto float_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type));
    py::object dtype = s.attr("dtype");
    if (dtype.equal(float_type)) {
        return py::reinterpret_borrow<py::object>(s);
    }
    return s.attr("astype")(float_type);
}

// Position i of the result speaks of day i + 1, so it is one shorter than the inputs. With s1 =
// [1, 3, 2] and s2 = 2, s2 becomes [2, 2, 2]; the later days give [3 > 2, 2 > 2], the earlier ones
// [1 <= 2, 3 <= 2], and the result is [true, false]. A NaN on either day compares false, so no
// crossing is reported next to it.
py::object cross_numpy(const Globals& g, py::object s1, py::object s2) {
    py::object np = g["np"];
    py::object ndarray = np.attr("ndarray");
    // A plain number is stretched to the length of the other operand, so at least one of the two
    // has to be a series: the length of a number raises TypeError.
    if (!py::isinstance(s1, ndarray)) {
        s1 = np.attr("repeat")(s1, py::len(s2));
    }
    if (!py::isinstance(s2, ndarray)) {
        s2 = np.attr("repeat")(s2, py::len(s1));
    }
    py::object one(py::int_(1)), minus_one(py::int_(-1)), none = py::none();
    // The two slices are offset by one day, which lines each day up with the one before it. The
    // strict test today and the non-strict one yesterday make a series that leaves equality
    // upwards count as crossing, once.
    py::object later = np.attr("greater")(slice(s1, one, none), slice(s2, one, none));
    py::object earlier =
        np.attr("less_equal")(slice(s1, none, minus_one), slice(s2, none, minus_one));
    return later.attr("__and__")(earlier);
}

py::object fillna_value_numpy(const Globals& g, py::object s, py::object v) {
    py::object np = g["np"];
    // The fill is written into a copy because the caller's series must keep its NaN values. The
    // mask is taken from s itself.
    py::object s1 = s.attr("copy")();
    s1[np.attr("isnan")(s)] = v;
    return s1;
}

// Fills a NaN with the mean of the non-NaN values among the n entries ending at it. With s = [1,
// NaN, 3, NaN] and n = 2 the window means are [1, 3, 3], the mask is [true, false, true], and the
// result is [1, 1, 3, 3]. The means come from the original series, so a filled value does not feed
// a later mean.
py::object fillna_mean_numpy(const Globals& g, py::object s, py::object n) {
    py::object np = g["np"];
    // The mask has one entry per full window, so the first n - 1 values are left as they are, NaN
    // included. A series shorter than n gives an empty mask and is returned below before any
    // window is built.
    py::object mask = np.attr("isnan")(slice(s, n - py::int_(1), py::none()));
    if (!mask.attr("any")().cast<bool>()) {
        return s;
    }
    py::object windows = g["rolling_window"](s, n);
    // A window holding nothing but NaN has a NaN mean, so its entry stays NaN; with n = 1 this is
    // the case for each masked entry.
    py::object s_mean = np.attr("nanmean")(windows, py::arg("axis") = 1);
    py::object s1 = s.attr("copy")();
    // For an ndarray this slice is a view of s1, so the masked write on the next line lands in the
    // array that is returned.
    py::object tail = slice(s1, n - py::int_(1), py::none());
    tail[mask] = s_mean[mask];
    return s1;
}

// Carries the last non-NaN value forward over at most n entries of a gap. With s = [5, NaN, NaN,
// NaN] and n = 2 the last good positions are [0, 0, 0, 0], the distances [0, 1, 2, 3], and the
// result is [5, 5, 5, NaN].
py::object fillna_forward_numpy(const Globals& g, py::object s, py::object n) {
    py::object np = g["np"];
    py::object flag = np.attr("isnan")(s);
    // Without a NaN the input itself is returned, not a copy, so a caller that writes to the
    // result would change its own series.
    if (!flag.attr("any")().cast<bool>()) {
        return s;
    }
    py::object r = np.attr("arange")(py::len(s));
    py::object r1 = r.attr("copy")();
    // Setting NaN positions to 0 lets the running maximum below keep the position of the last good
    // value. NaN values at the start of the series point to position 0, which is NaN itself, so
    // filling them from there leaves them NaN.
    r1[flag] = 0;
    py::object last_non_nan = np.attr("maximum").attr("accumulate")(r1);
    py::object r2 = r - last_non_nan;
    // The distance test is made per entry, so a gap longer than n is filled for its first n
    // entries and stays NaN after that, rather than being skipped as a whole.
    py::object good_nan = flag & rich_compare(r2, n, Py_LE);
    py::object s1 = s.attr("copy")();
    s1[good_nan] = np.attr("take")(s, last_non_nan[good_nan]);
    return s1;
}

// The module's kernel `name`, made from its entry, with its numpy road.
template <class Road>
void def_kernel(py::module_& m, const Globals& g, const char* name, Road road) {
    // The name has to match an entry of the kernel table under "tavrik.func". The lambda keeps its
    // own copies of g and the road, since it is called long after the module's set-up has
    // returned.
    tavrik::bind::def_series_kernel(
        m, tavrik::compiled::kernel_entry("tavrik.func", name),
        [g, road](std::span<const py::object> a) { return road(g, a); });
}

// ---------------------------------------------------------------------------
// documentation

constexpr const char* kFactorNode = "factor: AbstractFactor";
constexpr const char* kFactor = "factor: 因子";
constexpr const char* kLeft = "left: float 或 AbstractFactor";
constexpr const char* kRight = "right: float 或 AbstractFactor";
constexpr const char* kConvert = "转换为浮点数";

// Every operator's docstring, by the name it is defined under (the kernels' are in their
// entries).
const std::pair<const char*, tavrik::Docstring> kDocs[] = {
    {"AS_FLOAT", {kConvert, {kFactorNode}, "UnaryCombinedFactor"}},
    {"SIGN", {"符号函数: 正数为 1, 负数为 -1, 0 为 0", {kFactorNode}, "UnaryCombinedFactor"}},
    {"LOG", {"自然对数", {kFactorNode}, "UnaryCombinedFactor"}},
    {"EXP", {"自然指数", {kFactorNode}, "UnaryCombinedFactor"}},
    {"EQUAL", {"left == right", {kLeft, kRight}, "布尔值或 BinaryCombinedFactor"}},
    {"SIGNEDPOWER",
     {"SIGN(x) * (ABS(x) ** e)",
      {"x: AbstractFactor", "e: float 或 AbstractFactor"},
      "BinaryCombinedFactor"}},
    {"RefFactor",
     {"在时间序列上将因子值向过去平移的因子类", {kFactorNode, "n: 回溯的有效交易日数"}, "", "\n"}},
    {"REF",
     {"简单的时间序列平移函数",
      {kFactor, "shift: 平移的天数, 0 等价于因子本身"},
      "RefFactor",
      "\n\n"
      ":example:\n\n"
      ">>> REF(Factor('close'), 1)\n"
      "REF(Factor('close'), 1)"}},
    {"DELTA",
     {"今日值与 d 天前的值之差", {"x: 因子", "d: 天数, 应大于 0"}, "BinaryCombinedFactor"}},
    {"PCT_CHANGE",
     {"当前值相对 n 天前的值的变化率 (增长率)",
      {kFactor, "n: 天数, 应大于 0"},
      "BinaryCombinedFactor"}},
    {"MIN",
     {"取两者中的较小值, 任一为 NaN 时结果为 NaN",
      {kLeft, kRight},
      "float 或 BinaryCombinedFactor"}},
    {"FMIN",
     {"取两者中的较小值, 尽可能忽略 NaN", {kLeft, kRight}, "float 或 BinaryCombinedFactor"}},
    {"MAX",
     {"取两者中的较大值, 任一为 NaN 时结果为 NaN",
      {kLeft, kRight},
      "float 或 BinaryCombinedFactor"}},
    {"FMAX",
     {"取两者中的较大值, 尽可能忽略 NaN", {kLeft, kRight}, "float 或 BinaryCombinedFactor"}},
    {"IF",
     {"条件选择: 条件成立时取 true_value, 否则取 false_value",
      {"condition: AbstractFactor 或可取真值的对象", "true_value: float 或 AbstractFactor",
       "false_value: float 或 AbstractFactor, 两个取值中至少一个应为组合因子"},
      "float 或 CombinedFactor"}},
    {"CROSS",
     {"交叉: f1 上穿 f2\n\n"
      "对数组 [l1, l2, ..., lN] 与 [r1, r2, ..., rN], 结果为\n"
      "[(l1 <= r1) and (l2 > r2), (l2 <= r2) and (l3 > r3), ..., (lN-1 <= rN-1) and (lN > rN)]",
      {"f1: float 或 AbstractFactor", "f2: float 或 AbstractFactor, f1 与 f2 中至少一个必须是因子"},
      "tavrik.utils.FixShift"}},
    {"TS_FILLNA",
     {"沿时间序列填充 NaN",
      {kFactor,
       "nv: 含义取决于 method: value 时为填充值; forward 时为连续 NaN 的填充个数上限;\n"
       "    MA 时为均值窗口的大小 (有效交易日数). forward 与 MA 要求大于 0 的整数",
       "method: 'value', 'forward' 或 'MA', 默认为 'value'"},
      "UnaryCombinedFactor"}},
    {"DMA",
     {"动态移动平均\n\n"
      "alpha 为常数时: Y[n] = X[n] * alpha + Y[n-1] * (1 - alpha)\n"
      "alpha 为序列时: Y[n] = X[n] * alpha[n] + Y[n-1] * (1 - alpha[n])",
      {kFactor, "alpha: float 或 array-like (因子)"},
      "CombinedFactor"}},
    {"SMA_CN",
     {"简单移动平均\n\n"
      "Y[n] = X[n] * (M / N) + Y[n-1] * (1 - M / N), 即 Y[n] = (M * X[n] + (N - M) * Y[n-1]) / N",
      {kFactor, "N: int", "M: int"},
      "CombinedFactor"}},
    {"EMA_CN",
     {"指数移动平均\n\n"
      "Y[n] = X[n] * (2 / (N + 1)) + Y[n-1] * (1 - 2 / (N + 1)), 即 Y[n] = (2 * X[n] + (N - 1) * "
      "Y[n-1]) / (N + 1)",
      {kFactor, "N: int"},
      "CombinedFactor"}},
};

// The text is returned by value. Callers pass its c_str() within the same expression, which keeps
// the temporary string alive until that definition call is done; holding the pointer any longer
// would leave it dangling.
std::string doc(std::string_view name) {
    using Entry = std::pair<const char*, tavrik::Docstring>;
    return tavrik::named(kDocs, name, &Entry::first).second.text();
}

// ---------------------------------------------------------------------------
// element-wise and conditional operators

// The two-operand family on plain values.  Which operand a NaN test returns and
// which comparison decides differ per operator; a tie returns the right operand.
enum class NanPick { Self, Other };

// For left = NaN and right = 3, Self gives NaN (MIN, MAX) and Other gives 3 (FMIN, FMAX). When
// both are NaN, Other hands back the other operand, which is NaN too. The NaN tests must come
// before the comparison, since a comparison with NaN is false and would pick the right operand
// whatever the rule.
py::object plain_pick(py::object left, py::object right, NanPick nan, int op) {
    if (is_nan(left)) {
        return nan == NanPick::Self ? left : right;
    }
    if (is_nan(right)) {
        return nan == NanPick::Self ? right : left;
    }
    return truth(rich_compare(left, right, op)) ? left : right;
}

void def_binary_family(py::module_& m, const Globals& g) {
    struct Member {
        const char* name;
        const char* kernel;
        NanPick nan;
        int op;
    };
    // Each row pairs a numpy function, used when an operand is a factor, with the rule for plain
    // values, and the two have to agree: minimum and maximum pass NaN on, fmin and fmax prefer the
    // number. The comparisons are strict, so MIN(1, 1.0) returns the right operand, 1.0.
    static constexpr Member members[] = {
        {"MIN", "minimum", NanPick::Self, Py_LT},
        {"FMIN", "fmin", NanPick::Other, Py_LT},
        {"MAX", "maximum", NanPick::Self, Py_GT},
        {"FMAX", "fmax", NanPick::Other, Py_GT},
    };
    for (const Member& member : members) {
        m.def(
            member.name,
            [g, member](py::object left, py::object right) -> py::object {
                // One factor operand is enough to build a node, and the numpy function is then
                // applied when the node is evaluated. Two plain values are settled at once and
                // give back one of the operands.
                if (g.isinstance(left, "AbstractFactor") || g.isinstance(right, "AbstractFactor")) {
                    return g["BinaryCombinedFactor"](g["np"].attr(member.kernel), left, right);
                }
                return plain_pick(left, right, member.nan, member.op);
            },
            py::arg("left"), py::arg("right"), doc(member.name).c_str());
    }
}

// NAME(factor): UnaryCombinedFactor(np.<kernel>, factor).
void def_unary(py::module_& m, const Globals& g, const char* name, const char* kernel) {
    // The lambda keeps the bare kernel pointer, so the name passed in must outlive the module's
    // set-up; the callers pass string literals.
    m.def(
        name,
        [g, kernel](py::object factor) {
            return g["UnaryCombinedFactor"](g["np"].attr(kernel), factor);
        },
        py::arg("factor"), doc(name).c_str());
}

py::object as_float_op(const Globals& g, py::object factor) {
    // This takes the module's own kernel as_float, not a numpy function, so a series that is
    // already float64 passes through without a copy.
    return g["UnaryCombinedFactor"](g["as_float"], factor);
}

// A factor operand builds a node; two plain values compare now, a NaN winning.
py::object equal_op(const Globals& g, py::object left, py::object right) {
    if (g.isinstance(left, "AbstractFactor") || g.isinstance(right, "AbstractFactor")) {
        return g["BinaryCombinedFactor"](g["np"].attr("equal"), left, right);
    }
    // NaN is looked for before comparing because NaN == x is false: EQUAL(NaN, 1) returns NaN here
    // instead of False.
    if (is_nan(left)) {
        return left;
    }
    if (is_nan(right)) {
        return right;
    }
    return rich_compare(left, right, Py_EQ);
}

// SIGN(x) * (ABS(x) ** e), through the module's SIGN and ABS.
py::object signed_power_op(const Globals& g, py::object x, py::object e) {
    // The sign is taken out before the power because a negative base with a fractional exponent
    // has no real result. For x = -4 and e = 0.5 the sign is -1, the magnitude 4, its power 2, and
    // the product -2.
    py::object sign = g["SIGN"](x);
    py::object magnitude = g["ABS"](x);
    auto power =
        py::reinterpret_steal<py::object>(PyNumber_Power(magnitude.ptr(), e.ptr(), Py_None));
    if (!power) {
        throw py::error_already_set();
    }
    return sign * power;
}

py::object if_op(const Globals& g, py::object condition, py::object true_value,
                 py::object false_value) {
    // A factor condition is never asked for its truth value.
    if (!g.isinstance(condition, "AbstractFactor")) {
        // A plain condition selects one branch immediately and builds no node, so the result is
        // whatever was passed in for that branch, a number or a factor.
        return truth(condition) ? true_value : false_value;
    }
    return g["CombinedFactor"](g["np"].attr("where"), condition, true_value, false_value);
}

// ---------------------------------------------------------------------------
// reference

void def_ref_factor(py::module_& m, const Globals& g) {
    ClassBuilder(m, "RefFactor", {g["AbstractFactor"]}, doc("RefFactor").c_str())
        .init(
            [g](py::object self, py::object factor, py::object n) {
                plain_assert(g.isinstance(factor, "AbstractFactor"));
                self.attr("_factor") = factor;
                // The count is stored as given; ref_op does the checks on its sign and type.
                self.attr("_n") = n;
            },
            py::arg("factor"), py::arg("n"))
        .staticmethod(
            "_ref",
            // s[:-n]: a view of the series without its last n values.
            [](py::object s, py::object n) {
                // [1, 2, 3, 4] with n = 1 becomes [1, 2, 3], which stand for days 2 to 4. The
                // count must not be 0 here: -0 is 0, and s[:0] is empty rather than the whole
                // series.
                auto stop = py::reinterpret_steal<py::object>(PyNumber_Negative(n.ptr()));
                if (!stop) {
                    throw py::error_already_set();
                }
                return slice(s, py::none(), stop);
            },
            py::arg("s"), py::arg("n"))
        .property("expr",
                  [](py::object self) {
                      // The expression is a function followed by its arguments, with the inner
                      // factor's expression nested in place. REF(REF(x, 1), 2) thus holds the pair
                      // for 1 inside the pair for 2, and the inner slice is the first to apply.
                      return py::make_tuple(
                          self.attr("_ref"),
                          py::make_tuple(self.attr("_factor").attr("expr"), self.attr("_n")));
                  })
        .property("dependencies",
                  [](py::object self) { return self.attr("_factor").attr("dependencies"); })
        .property(
            "shift",
            [](py::object self) { return self.attr("_n") + self.attr("_factor").attr("shift"); })
        .method("__repr__",
                [](py::object self) {
                    return py::str("REF({!r}, {})").format(self.attr("_factor"), self.attr("_n"));
                })
        .finish();
}

py::object ref_op(const Globals& g, py::object factor, py::object shift) {
    if (tavrik::assertions_enabled()) {
        // `shift >= 0` first: an incomparable count raises the comparison's TypeError.
        const bool non_negative = truth(rich_compare(shift, py::int_(0), Py_GE));
        // The type test accepts subclasses of int, so True passes as a count of 1, while 1.0 does
        // not.
        plain_assert(non_negative && PyLong_Check(shift.ptr()));
    }
    // This test runs whether or not assertions are on. A zero shift must return the factor itself,
    // because a RefFactor with n = 0 would slice its series down to nothing.
    if (truth(rich_compare(shift, py::int_(0), Py_EQ))) {
        return factor;
    }
    return g["RefFactor"](factor, shift);
}

// x - REF(x, d), through the module's REF.
py::object delta_op(const Globals& g, py::object x, py::object d) {
    // With d = 0 REF hands back x itself, so the result is x - x.
    py::object r = g["REF"](x, d);
    return x - r;
}

// factor / REF(factor, n) - 1, through the module's REF.
py::object pct_change_op(const Globals& g, py::object factor, py::object n) {
    // A value of 12 after a value of 10, with n = 1, gives 12 / 10 - 1 = 0.2. The operators are
    // Python's own, so the factor's class decides what node they build.
    py::object r = g["REF"](factor, n);
    py::object q = factor / r;
    return q - py::int_(1);
}

// ---------------------------------------------------------------------------
// crossing

py::object cross_op(const Globals& g, py::object f1, py::object f2) {
    if (!g.isinstance(f1, "AbstractFactor") && !g.isinstance(f2, "AbstractFactor")) {
        raise_with(
            g["TavrikUserException"],
            py::str("CROSS: at least one factor expected, got two number: {} {}").format(f1, f2));
    }
    // The cross kernel compares each day with the one before and so returns one value fewer than
    // it is given. The extra shift of 1 declares that lost first day.
    return g["FixShift"](g["CombinedFactor"](g["cross"], f1, f2), py::int_(1));
}

// ---------------------------------------------------------------------------
// moving averages

py::object dma_op(const Globals& g, py::object factor, py::object alpha) {
    // A factor alpha gives a weight per day and goes to a kernel of its own that receives both
    // series. A constant is bound into the node as a plain number instead.
    if (g.isinstance(alpha, "AbstractFactor")) {
        return g["CombinedFactor"](g["dma_array"], factor, alpha);
    }
    py::object weight = alpha;
    // Integers and float subclasses such as numpy's float64 are turned into an exact Python float
    // for the kernel. A value that cannot be converted raises here, when the operator is called,
    // and not later during evaluation.
    if (!PyFloat_CheckExact(alpha.ptr())) {
        weight = py::reinterpret_steal<py::object>(PyNumber_Float(alpha.ptr()));
        if (!weight) {
            throw py::error_already_set();
        }
    }
    return g["CombinedFactor"](g["dma"], factor, weight);
}

// DMA(factor, 1.0 * M / N), through the module's DMA.
py::object sma_cn_op(const Globals& g, py::object factor, py::object N, py::object M) {
    // Multiplying by 1.0 first makes the division a float one: N = 4 and M = 1 give 0.25. If N or
    // M is a factor the weight can become one as well, and DMA then takes its per-day branch.
    // Plain numbers with N = 0 raise ZeroDivisionError.
    py::object weight = (py::float_(1.0) * M) / N;
    return g["DMA"](factor, weight);
}

// DMA(factor, 2 / (N + 1)), through the module's DMA.
py::object ema_cn_op(const Globals& g, py::object factor, py::object N) {
    // N = 9 gives d = 10 and a weight of 0.2. The sum is formed as a Python object so that N may
    // also be a factor, in which case the weight is built by the factor's own division.
    py::object d = N + py::int_(1);
    py::object weight;
    if (g.isinstance(d, "AbstractFactor")) {
        weight = py::float_(2.0) / d;
    } else {
        // A double division: N = -1 gives an infinite weight, not an error.
        const double dd = PyFloat_AsDouble(d.ptr());
        // -1.0 is both the error mark of PyFloat_AsDouble and a real value, reached with N = -2,
        // so the pending Python error is what tells the two apart.
        if (dd == -1.0 && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        weight = py::float_(2.0 / dd);
    }
    return g["DMA"](factor, weight);
}

// ---------------------------------------------------------------------------
// filling

// TS_FILLNA's method is a key of FILLNA_METHODS; forward and MA count in a positive int.
void check_fill_method(py::handle methods, py::handle nv, py::handle method) {
    // The method is checked before nv, because what nv may be depends on it. The message lists the
    // keys the table holds at the time of the call.
    if (!tavrik::contains(methods, method)) {
        raise_with(PyExc_ValueError, py::str("TS_FILLNA: method should be one of {}, got {}")
                                         .format(py::list(methods.attr("keys")()), method));
    }
    if (truth(rich_compare(method, py::str("forward"), Py_EQ)) ||
        truth(rich_compare(method, py::str("MA"), Py_EQ))) {
        // The type test comes first, so a text or None gets this ValueError instead of a TypeError
        // from comparing it with 0. For the value method nv is not checked here.
        if (!PyLong_Check(nv.ptr()) || truth(rich_compare(nv, py::int_(0), Py_LE))) {
            raise_with(PyExc_ValueError,
                       py::str("TS_FILLNA: nv should be an int greater than 0, got {}").format(nv));
        }
    }
}

py::object ts_fillna(const Globals& g, py::object factor, py::object nv, py::object method) {
    // The table is read from the module at each call, so it is both the list of accepted names and
    // the source of the kernel put into the node.
    py::object methods = g["FILLNA_METHODS"];
    check_fill_method(methods, nv, method);
    return g["UnaryCombinedFactor"](methods[method], factor, nv);
}

}  // namespace

PYBIND11_MODULE(func, m) {
    m.attr("__doc__") = py::none();
    // Signatures are switched off so that help shows the docstrings as written. The setting lasts
    // as long as this object, so it has to stay in scope until the last definition below.
    py::options options;
    options.disable_function_signatures();

    // Imports, in the order the module body makes them.
    m.attr("np") = py::module_::import("numpy");
    // The operators fetch these classes by name through g, so the names must stay in the module
    // even where nothing here mentions them again. AbstractFactor is needed during set-up too, as
    // the base of RefFactor.
    import_from(
        m, "tavrik.interface",
        {"UnaryCombinedFactor", "BinaryCombinedFactor", "AbstractFactor", "CombinedFactor"});
    import_from(m, "tavrik.utils", {"FixShift", "rolling_window"});
    import_from(m, "tavrik.exception", {"TavrikUserException"});
    import_from(m, "tavrik._kelvar", {"dma", "dma_array"});

    // These are the names a star import brings in. The lower-case kernels, RefFactor and
    // FILLNA_METHODS are left out but can still be reached as attributes of the module.
    py::list all;
    for (const char* name :
         {"AS_FLOAT", "ABS",   "SIGN",  "LOG",        "EXP", "EQUAL",  "SIGNEDPOWER",
          "REF",      "DELAY", "DELTA", "PCT_CHANGE", "MIN", "FMIN",   "MAX",
          "FMAX",     "IF",    "CROSS", "TS_FILLNA",  "DMA", "SMA_CN", "EMA_CN"}) {
        all.append(name);
    }
    m.attr("__all__") = all;
    // ABS is Python's own abs, so on a factor it calls the factor's __abs__ and on a number it
    // returns a number. That is why it has no entry in kDocs.
    m.attr("ABS") = tavrik::builtin("abs");

    // g is made before the operators exist; they look up names such as SIGN, REF and DMA through
    // it when they are called, so they may refer to one another whatever the order of definition.
    const Globals g(m);

    // --- element-wise and conditional -------------------------------------
    def_kernel(m, g, "as_float",
               [](const Globals&, const auto& a) { return as_float_numpy(a[0]); });
    m.def(
        "AS_FLOAT", [g](py::object factor) { return as_float_op(g, factor); }, py::arg("factor"),
        doc("AS_FLOAT").c_str());
    def_unary(m, g, "SIGN", "sign");
    def_unary(m, g, "LOG", "log");
    def_unary(m, g, "EXP", "exp");
    m.def(
        "EQUAL", [g](py::object left, py::object right) { return equal_op(g, left, right); },
        py::arg("left"), py::arg("right"), doc("EQUAL").c_str());
    m.def(
        "SIGNEDPOWER", [g](py::object x, py::object e) { return signed_power_op(g, x, e); },
        py::arg("x"), py::arg("e"), doc("SIGNEDPOWER").c_str());

    // --- reference ----------------------------------------------------------
    def_ref_factor(m, g);
    m.def(
        "REF", [g](py::object factor, py::object shift) { return ref_op(g, factor, shift); },
        py::arg("factor"), py::arg("shift"), doc("REF").c_str());
    // DELAY is the same function object as REF, so it shares its docstring, and the nodes it makes
    // print as REF.
    m.attr("DELAY") = m.attr("REF");
    m.def(
        "DELTA", [g](py::object x, py::object d) { return delta_op(g, x, d); }, py::arg("x"),
        py::arg("d"), doc("DELTA").c_str());
    m.def(
        "PCT_CHANGE", [g](py::object factor, py::object n) { return pct_change_op(g, factor, n); },
        py::arg("factor"), py::arg("n"), doc("PCT_CHANGE").c_str());

    def_binary_family(m, g);
    m.def(
        "IF",
        [g](py::object condition, py::object true_value, py::object false_value) {
            return if_op(g, condition, true_value, false_value);
        },
        py::arg("condition"), py::arg("true_value"), py::arg("false_value"), doc("IF").c_str());

    // --- crossing -------------------------------------------------------------
    def_kernel(m, g, "cross",
               [](const Globals& g, const auto& a) { return cross_numpy(g, a[0], a[1]); });
    m.def(
        "CROSS", [g](py::object f1, py::object f2) { return cross_op(g, f1, f2); }, py::arg("f1"),
        py::arg("f2"), doc("CROSS").c_str());

    // --- filling --------------------------------------------------------------
    def_kernel(m, g, "fillna_value",
               [](const Globals& g, const auto& a) { return fillna_value_numpy(g, a[0], a[1]); });
    def_kernel(m, g, "fillna_mean",
               [](const Globals& g, const auto& a) { return fillna_mean_numpy(g, a[0], a[1]); });
    def_kernel(m, g, "fillna_forward",
               [](const Globals& g, const auto& a) { return fillna_forward_numpy(g, a[0], a[1]); });
    {
        // The three kernels must already be defined at this point, since the table stores the
        // function objects themselves. Putting a different kernel into the module later would not
        // change the table.
        py::dict methods;
        methods["value"] = m.attr("fillna_value");
        methods["forward"] = m.attr("fillna_forward");
        methods["MA"] = m.attr("fillna_mean");
        m.attr("FILLNA_METHODS") = methods;
    }
    m.def(
        "TS_FILLNA",
        [g](py::object factor, py::object nv, py::object method) {
            return ts_fillna(g, factor, nv, method);
        },
        py::arg("factor"), py::arg("nv"), py::arg("method") = "value", doc("TS_FILLNA").c_str());

    // --- moving averages ------------------------------------------------------
    m.def(
        "DMA", [g](py::object factor, py::object alpha) { return dma_op(g, factor, alpha); },
        py::arg("factor"), py::arg("alpha"), doc("DMA").c_str());
    // N, the divisor, comes before M: SMA_CN(x, 4, 1) weighs today's value by 0.25, while swapping
    // the two would give a weight of 4.
    m.def(
        "SMA_CN",
        [g](py::object factor, py::object N, py::object M) { return sma_cn_op(g, factor, N, M); },
        py::arg("factor"), py::arg("N"), py::arg("M"), doc("SMA_CN").c_str());
    m.def(
        "EMA_CN", [g](py::object factor, py::object N) { return ema_cn_op(g, factor, N); },
        py::arg("factor"), py::arg("N"), doc("EMA_CN").c_str());
}
