// tavrik.interface: the factor expression model.
//
// A factor is a tree of node objects; building one computes nothing.  Every node answers
// three read-only properties: `expr` (how to compute it for one instrument: a number, the
// node itself for terminal nodes, or a (kernel, argument expressions) pair), `dependencies`
// (the terminal nodes whose data the execution context must supply) and `shift` (how many
// leading valid days the result lacks).  Operators on factors build nodes whose kernels are
// numpy's own ufuncs.  Nodes with several factor inputs line them up with ShiftedFactor,
// which drops the extra leading values of the less-shifted inputs.
//
// The classes are ordinary Python classes made from C++ (src/common/pyclass.h), so Python
// subclasses can skip the base constructors and override any member.  Nodes keep their state
// in private instance attributes set once by the constructor and never changed.
//
// Two deliberate departures from the plain formulation:
//   - ShiftedFactor._shift passes a plain number through unchanged.  An explicit
//     ConstantFactor operand counts as a factor of shift 0 and gets wrapped when another
//     operand is shifted; its expression is a number, which cannot be sliced, so
//     `REF(x, 1) + ConstantFactor(2)` would otherwise fail at evaluation.  A constant is the
//     same on every day, so passing it through is exactly the aligned value.
//   - A constant that holds an array (built from an ndarray, a Series or a DataFrame) keeps
//     the array in `_value`, but its `expr` is the pair (ConstantFactor._refuse_array,
//     (array,)): evaluating it raises TavrikUserException instead of broadcasting an array
//     of arbitrary length against an instrument's series and giving wrong numbers.
#include "common/pyclass.h"
#include "common/pyerr.h"
#include "common/pyobj.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

using tavrik::ClassBuilder;
using tavrik::Globals;
using tavrik::plain_assert;
using tavrik::raise_bare;
using tavrik::raise_during;
using tavrik::raise_with;
using tavrik::slice_from;

namespace {

// Borrowing adds a reference of its own, so the returned handle can be dropped without touching
// the count held for the static type object. ConstantFactor uses this to call Python's `float` as
// a function.
py::object builtin_type(PyTypeObject* t) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t));
}

// A new list holding the items of every iterable in `parts`, in order.
py::list concat_lists(std::initializer_list<py::handle> parts) {
    // The list is new on each call, so a caller may change the result without touching a node's
    // own list. Duplicates stay: the dependencies of `x + x` hold those of `x` twice, and whoever
    // reads the list has to merge them if needed.
    py::list out;
    for (py::handle part : parts) {
        for (py::handle item : part) {
            out.append(item);
        }
    }
    return out;
}

// The two C-level checks come first because they settle the common cases without an attribute
// lookup. They also accept subclasses, so `True` (an int) and numpy's float64 (a float) pass here.
bool is_real_number(py::handle x) {
    if (PyFloat_Check(x.ptr()) || PyLong_Check(x.ptr())) {
        return true;
    }
    // Catches number types that are neither float nor int subclasses but are registered with the
    // abstract class, such as numpy's int64 and float32. After the first call the import is only a
    // lookup in the loaded modules.
    return py::isinstance(x, py::module_::import("numbers").attr("Real"));
}

// `a != b` evaluated by the objects themselves (may be an array), then its truth value
// through numpy's any, as element-wise index comparison needs.
bool any_differs(const Globals& g, py::handle a, py::handle b) {
    // The comparison may give an array or a single bool, and np.any accepts both. Asking an array
    // of several elements for its truth value directly would raise ValueError.
    py::object diff = tavrik::rich_compare(a, b, Py_NE);
    return py::bool_(g["np"].attr("any")(diff));
}

// Root of the class tree. It supplies the operators to all nodes but no values: a subclass that
// does not override one of the three properties gets the not-implemented error when that property
// is read, not when the node is built.
void define_abstract_factor(py::module_& m, const Globals& g) {
    auto abstract = [](py::object) -> py::object { tavrik::not_implemented(); };
    ClassBuilder cls(m, "AbstractFactor");
    cls.property("expr", abstract).property("dependencies", abstract).property("shift", abstract);

    // The operator table: each method builds a node over numpy's own function.
    auto unary = [&](const char* method, const char* kernel) {
        // The lambda outlives this function, so it takes its own copy of `g` and of the pointer to
        // the string literal. UnaryCombinedFactor does not exist yet when this runs; the lookups
        // of the class and of the numpy function happen when the operator is used.
        cls.method(method, [g, kernel](py::object self) {
            return g["UnaryCombinedFactor"](g["np"].attr(kernel), self);
        });
    };
    auto binary = [&](const char* method, const char* kernel) {
        cls.method(
            method,
            [g, kernel](py::object self, py::object other) {
                // The factor stays on the left. `x - 1` becomes BinaryCombinedFactor(np.subtract,
                // x, 1), which then wraps the 1 in a ConstantFactor.
                return g["BinaryCombinedFactor"](g["np"].attr(kernel), self, other);
            },
            py::arg("other"));
    };
    auto reflected = [&](const char* method, const char* kernel) {
        cls.method(
            method,
            [g, kernel](py::object self, py::object other) {
                // Python calls the reflected method on the right operand, so the two are swapped
                // back here. `1 - x` arrives as x.__rsub__(1) and must become subtract(1, x);
                // without the swap it would compute x - 1.
                return g["BinaryCombinedFactor"](g["np"].attr(kernel), other, self);
            },
            py::arg("other"));
    };

    // The printed form uses the function's own name, not the name given here: np.abs is the ufunc
    // `absolute`, so `abs(x)` prints as absolute(...).
    unary("__abs__", "abs");
    binary("__add__", "add");
    cls.alias("__radd__", "__add__");  // a number on the left still comes second
    // Subtraction, division, modulo and power depend on operand order, so each needs a separate
    // reflected method. An alias, as used for addition and multiplication, would give the wrong
    // result.
    binary("__sub__", "subtract");
    reflected("__rsub__", "subtract");
    binary("__mul__", "multiply");
    cls.alias("__rmul__", "__mul__");
    binary("__truediv__", "true_divide");
    reflected("__rtruediv__", "true_divide");
    binary("__floordiv__", "floor_divide");
    reflected("__rfloordiv__", "floor_divide");
    // np.mod follows Python's `%`: the result takes the sign of the divisor, so -7 mod 3 is 2, not
    // -1.
    binary("__mod__", "mod");
    reflected("__rmod__", "mod");
    // A plain number as exponent has become a float by the time np.power sees it, so `x ** -1`
    // evaluates power(x, -1.0). An integer exponent of -1 on an integer array would make numpy
    // raise.
    binary("__pow__", "power");
    reflected("__rpow__", "power");
    // No node is built: `+x` is the same object as `x`.
    cls.method("__pos__", [](py::object self) { return self; });
    unary("__neg__", "negative");
    // Comparisons build nodes whose kernels yield booleans day by day. They need no reflected
    // versions, because for `5 > x` Python falls back to x.__lt__(5), which means the same.
    binary("__lt__", "less");
    binary("__le__", "less_equal");
    binary("__gt__", "greater");
    binary("__ge__", "greater_equal");
    binary("__ne__", "not_equal");
    // The bitwise operators stand for element-wise logic, since Python's `and`, `or` and `not`
    // cannot be overloaded. Any nonzero number counts as true: for the values 2 and 1 the result
    // is True, where a bitwise and would give 0.
    binary("__and__", "logical_and");
    binary("__or__", "logical_or");
    binary("__xor__", "logical_xor");
    unary("__invert__", "logical_not");
    // Runs whenever Python needs a yes or no from a node: `if x:`, `x and y`, `not x`. A chained
    // comparison such as `1 < x < 5` ends here too, because Python tests the first comparison's
    // node before making the second; write `(x > 1) & (x < 5)`.
    cls.method("__bool__", [g](py::object) -> py::object {
        raise_with(g["TavrikUserException"], py::str("please use IF instead"));
    });
    // The class must be reachable through `g` from here on, because define_constant_factor, called
    // next, already reads it as its base.
    cls.finish();
}

// Settles the kind of value once, at construction: arrays are kept as arrays and everything else
// goes through float(). `expr` therefore has just two cases to tell apart.
void define_constant_factor(py::module_& m, const Globals& g) {
    ClassBuilder(m, "ConstantFactor", {g["AbstractFactor"]},
                 "常量因子类\n\n"
                 ":param value: 数值类, 可以是 int, float, str 或其他对象\n")
        .init(
            [g](py::object self, py::object value) {
                py::object pd = g["pd"];
                py::object np = g["np"];
                py::object stored;
                // Tested before the float conversion so that a pandas object is kept as an array
                // whatever its length. Only the values are taken; index and column labels are
                // dropped.
                if (py::isinstance(value, pd.attr("DataFrame")) ||
                    py::isinstance(value, pd.attr("Series"))) {
                    stored = value.attr("values");
                    // For some column types, such as categoricals, `values` is a pandas extension
                    // array. Without the conversion, the ndarray test in `expr` would miss it and
                    // hand it out as if it were a plain number.
                    if (!py::isinstance(stored, np.attr("ndarray"))) {
                        stored = np.attr("asarray")(stored);  // extension-typed columns
                    }
                } else if (py::isinstance(value, np.attr("ndarray"))) {
                    // The array is held by reference, not copied.
                    stored = value;
                } else {
                    try {
                        // float() decides what is acceptable: 3 becomes 3.0, True becomes 1.0 and
                        // the string "2.5" becomes 2.5.
                        stored = builtin_type(&PyFloat_Type)(value);
                    } catch (py::error_already_set& e) {
                        // Only ValueError is reworded, as for the string "abc". The TypeError for
                        // None or a list, and the OverflowError for an int too large for a float,
                        // pass through unchanged.
                        if (!e.matches(PyExc_ValueError)) {
                            throw;
                        }
                        raise_during(e, PyExc_ValueError,
                                     py::str("invalid constant value {}").format(value));
                    }
                }
                self.attr("_value") = stored;
            },
            py::arg("value"))
        .property("expr",
                  [g](py::object self) -> py::object {
                      py::object value = self.attr("_value");
                      // The exact float check comes first because it is the usual case and spares
                      // the lookup of numpy's array class.
                      if (!PyFloat_CheckExact(value.ptr()) &&
                          py::isinstance(value, g["np"].attr("ndarray"))) {
                          // Building a formula around an array constant succeeds; the error waits
                          // until this pair is evaluated. The kernel is a static method, so
                          // reading it through the instance yields a function that takes the array
                          // alone, without `self`.
                          return py::make_tuple(self.attr("_refuse_array"), py::make_tuple(value));
                      }
                      return value;
                  })
        .property("dependencies", [](py::object) { return py::list(); })
        .property("shift", [](py::object) { return py::int_(0); })
        // Kernel standing in for an array constant: see the note at the top of this file.
        .staticmethod(
            "_refuse_array",
            [g](py::object value) -> py::object {
                raise_with(g["TavrikUserException"],
                           py::str("cannot evaluate a constant array of shape {}: constants in "
                                   "a formula must be plain numbers")
                               .format(value.attr("shape")));
            },
            py::arg("value"))
        .finish();
}

// Applies one function to one factor, with optional extra arguments. Shift and dependencies are
// those of the inner factor, so `func` is expected to return as many days as it receives.
void define_unary_combined_factor(py::module_& m, const Globals& g) {
    ClassBuilder(m, "UnaryCombinedFactor", {g["AbstractFactor"]},
                 "一元组合因子类\n\n"
                 ":param func: 组合函数\n"
                 ":param factor: tavrik.interface.AbstractFactor\n"
                 ":param args: 函数参数\n")
        .init(
            [g](py::object self, py::object func, py::object factor, py::args args) {
                plain_assert(g.isinstance(factor, "AbstractFactor"), "factor expected");
                self.attr("_func") = func;
                self.attr("_factor") = factor;
                // Extras are kept as given: they are not turned into ConstantFactor, and no shift
                // or dependency is read from them. Strings and None can thus be passed to the
                // function, but a factor belongs in `factor`.
                self.attr("_args") = args;
            },
            py::arg("func"), py::arg("factor"))
        .property("shift", [](py::object self) { return self.attr("_factor").attr("shift"); })
        .property("expr",
                  [](py::object self) {
                      py::tuple extra = self.attr("_args");
                      // Slot 0 is for the factor's expression and the extras follow one place
                      // later. UnaryCombinedFactor(f, x, 5) gives (f, (x.expr, 5)).
                      py::tuple args(extra.size() + 1);
                      args[0] = self.attr("_factor").attr("expr");
                      for (std::size_t i = 0; i < extra.size(); ++i) {
                          args[i + 1] = extra[i];
                      }
                      return py::make_tuple(self.attr("_func"), args);
                  })
        .property("dependencies",
                  [](py::object self) { return self.attr("_factor").attr("dependencies"); })
        .method("__repr__",
                [](py::object self) {
                    // `!r` prints the inner factor in turn, so the whole tree is shown:
                    // `-Factor('close')` prints as negative(Factor('close')). Extras are left out.
                    // A function without `__name__` can still be used in a node, but printing that
                    // node raises AttributeError.
                    return py::str("{}({!r})")
                        .format(self.attr("_func").attr("__name__"), self.attr("_factor"));
                })
        .finish();
}

// Makes a factor look as if it had lost `n` more leading days, by cutting them off. No value moves
// to another day: if the inner factor has shift 1 and yields 9 values over 10 days, n = 3 leaves
// the last 6 and reports shift 4.
void define_shifted_factor(py::module_& m, const Globals& g) {
    ClassBuilder(m, "ShiftedFactor", {g["AbstractFactor"]},
                 "位移因子类\n\n"
                 ":param factor: tavrik.interface.AbstractFactor\n"
                 ":param n: int\n")
        .init(
            [g](py::object self, py::object factor, py::object n) {
                plain_assert(g.isinstance(factor, "AbstractFactor"));
                self.attr("_factor") = factor;
                // Stored without a check. The two classes here that build this node,
                // BinaryCombinedFactor and CombinedFactor, do so only for a difference above zero.
                self.attr("_n") = n;
            },
            py::arg("factor"), py::arg("n"))
        .property(
            "shift",
            [](py::object self) { return self.attr("_factor").attr("shift") + self.attr("_n"); })
        .property("dependencies",
                  [](py::object self) { return self.attr("_factor").attr("dependencies"); })
        .staticmethod(
            "_shift",
            [](py::object series, py::object n) -> py::object {
                if (py::isinstance<py::array>(series)) {
                    return slice_from(series, n);  // a view
                }
                // Slicing the bare values cuts by position. It also makes the result a plain
                // array, so a later kernel does not align its inputs by index label.
                if (py::hasattr(series, "values")) {  // a pandas Series or DataFrame
                    return slice_from(series.attr("values"), n);
                }
                // Must come before the final slice, because a number has no items to slice.
                // _shift(2.0, 1) gives back 2.0.
                if (is_real_number(series)) {
                    return series;  // a constant is the same on every day
                }
                // Other sequences, such as lists, are sliced as they are; a type that cannot be
                // sliced fails here.
                return slice_from(series, n);
            },
            py::arg("series"), py::arg("n"))
        .property("expr",
                  [](py::object self) {
                      // In this class `_shift` is the kernel function, while BinaryCombinedFactor
                      // and CombinedFactor keep a number under the same name. The inner expression
                      // is nested unevaluated, and `n` goes along as a plain argument.
                      return py::make_tuple(
                          self.attr("_shift"),
                          py::make_tuple(self.attr("_factor").attr("expr"), self.attr("_n")));
                  })
        .method("__repr__",
                [](py::object self) {
                    return py::str("shift({!r}, {})").format(self.attr("_factor"), self.attr("_n"));
                })
        .finish();
}

// Joins two operands, at least one of them a factor. Alignment is settled in the constructor, so
// the properties only read stored state and the kernel receives series of equal length.
void define_binary_combined_factor(py::module_& m, const Globals& g) {
    ClassBuilder(m, "BinaryCombinedFactor", {g["AbstractFactor"]},
                 "二元组合因子类\n\n"
                 ":param func: 组合函数\n"
                 ":param arg1: float 或 tavrik.interface.AbstractFactor\n"
                 ":param arg2: float 或 tavrik.interface.AbstractFactor\n\n"
                 "注意: arg1 与 arg2 中至少有一个是 AbstractFactor\n")
        .init(
            [g](py::object self, py::object func, py::object arg1, py::object arg2) {
                const bool f1 = g.isinstance(arg1, "AbstractFactor");
                const bool f2 = g.isinstance(arg2, "AbstractFactor");
                plain_assert(f1 || f2);
                self.attr("_func") = func;
                py::object a1 = arg1, a2 = arg2, shift;
                // The less-shifted side is cut to match the other. With shifts 4 and 1 over 10
                // days the operands yield 6 and 9 values; wrapping the second with n = 3 drops
                // three of its values, leaving 6 on both sides and a result shift of 4.
                if (f1 && f2) {
                    py::object s1 = arg1.attr("shift");
                    py::object s2 = arg2.attr("shift");
                    if (s1 > s2) {
                        a2 = g["ShiftedFactor"](arg2, s1 - s2);
                        shift = s1;
                    } else if (s1 < s2) {
                        a1 = g["ShiftedFactor"](arg1, s2 - s1);
                        shift = s2;
                    } else {
                        // Equal shifts need no wrapper, so both operands stay the objects that
                        // were passed in.
                        shift = s1;
                    }
                } else if (f1) {
                    // A constant has no days to line up, so the result takes the factor's shift as
                    // it is. The conversion runs now, which means `x + "abc"` raises while the
                    // formula is being written rather than during evaluation.
                    a2 = g["ConstantFactor"](arg2);
                    shift = arg1.attr("shift");
                } else {
                    a1 = g["ConstantFactor"](arg1);
                    shift = arg2.attr("shift");
                }
                self.attr("_arg1") = a1;
                self.attr("_arg2") = a2;
                self.attr("_shift") = shift;
            },
            py::arg("func"), py::arg("arg1"), py::arg("arg2"))
        .property("expr",
                  [](py::object self) {
                      // Argument order follows the constructor, which matters for kernels such as
                      // subtract: `x - 1` gives (np.subtract, (x.expr, 1.0)).
                      return py::make_tuple(self.attr("_func"),
                                            py::make_tuple(self.attr("_arg1").attr("expr"),
                                                           self.attr("_arg2").attr("expr")));
                  })
        .property("dependencies",
                  [](py::object self) {
                      // A constant operand adds nothing, as its own list is empty, and
                      // ShiftedFactor passes on the list of the factor it wraps.
                      return concat_lists({self.attr("_arg1").attr("dependencies"),
                                           self.attr("_arg2").attr("dependencies")});
                  })
        .property("shift", [](py::object self) { return self.attr("_shift"); })
        .method("__repr__",
                [](py::object self) {
                    return py::str("{}({!r}, {!r})")
                        .format(self.attr("_func").attr("__name__"), self.attr("_arg1"),
                                self.attr("_arg2"));
                })
        .finish();
}

// Base of the terminal nodes, which lose no leading days and so have shift 0. The `__hash__` here
// only raises: a concrete leaf class has to define its own before its objects can go into a set or
// serve as dict keys.
void define_leaf_factor(py::module_& m, const Globals& g) {
    ClassBuilder(m, "LeafFactor", {g["AbstractFactor"]}, "叶子节点抽象基类\n")
        .terminal()
        .method("__hash__", [](py::object) -> py::object { tavrik::not_implemented(); })
        .property("shift", [](py::object) { return py::int_(0); })
        .finish();
}

// A leaf whose data comes from a user's function. `execute` calls it and accepts the frame only if
// type, size, index and columns all fit; each check relies on the ones before it.
void define_user_defined_leaf_factor(py::module_& m, const Globals& g) {
    ClassBuilder(m, "UserDefinedLeafFactor", {g["LeafFactor"]},
                 "用户自定义叶子因子\n\n"
                 ":param name: 因子名称\n"
                 ":param func: 用户自定义算子, 以 (order_book_ids, start_date, end_date) 调用,\n"
                 "    必须返回 pandas.DataFrame, index 为交易日序列, columns 为股票列表\n\n"
                 ":example:\n\n"
                 ">>> def turnover_rate_weekly(order_book_ids, start_date, end_date):\n"
                 "...     df = korvane.get_factor(order_book_ids, 'turnover_rate_weekly',\n"
                 "...                             start_date, end_date, expect_df=True)\n"
                 "...     return df['turnover_rate_weekly'].unstack('order_book_id')\n"
                 ">>> f = UserDefinedLeafFactor('turnover_rate_weekly', turnover_rate_weekly)\n"
                 ">>> f\n"
                 "UFactor(turnover_rate_weekly)\n")
        .init(
            [](py::object self, py::object name, py::object func) {
                self.attr("_name") = name;
                // `__hash__` is the id of this object, so two leaves over one function hash alike
                // even under different names. Holding the reference also keeps that id from being
                // reused while the leaf lives.
                self.attr("_func") = func;
                // Read now so that the error messages in `execute` have it ready. A callable
                // without `__name__`, such as a functools.partial, is refused here with
                // AttributeError.
                self.attr("_func_name") = func.attr("__name__");
            },
            py::arg("name"), py::arg("func"))
        .property("name", [](py::object self) { return self.attr("_name"); })
        .method(
            "execute",
            [g](py::object self, py::object order_book_ids, py::object start_date,
                py::object end_date) {
                py::object func_name = self.attr("_func_name");
                // Leaves `execute` by throwing, so the code after each check can count on that
                // check having passed. The function's name fills the first placeholder of every
                // message and `args` fill the rest.
                auto fail = [&](const char* fmt, auto... args) {
                    raise_with(g["InvalidUserFactor"], py::str(fmt).format(func_name, args...));
                };
                // The arguments go in by position, so the user's parameters may have other names.
                // An exception raised by the function reaches the caller unchanged, not as
                // InvalidUserFactor.
                py::object ret = self.attr("_func")(order_book_ids, start_date, end_date);
                py::object pd = g["pd"];
                if (!py::isinstance(ret, pd.attr("DataFrame"))) {
                    fail(
                        "function {}'s returned value expect a pandas.DataFrame object, but got "
                        "{}.",
                        py::type::of(ret));
                }
                // `empty` is true when either axis has length 0, so a frame with dates but no
                // columns is refused as well. Testing this before the index gives an empty result
                // its own message instead of a complaint about the index type.
                if (py::bool_(ret.attr("empty"))) {
                    fail("function {} returned an unexpect empty DataFrame.");
                }
                py::object index = ret.attr("index");
                // Date strings are refused even if they name the right days; the function has to
                // return real timestamps.
                if (!py::isinstance(index, pd.attr("DatetimeIndex"))) {
                    fail("function {}'s returned value index should be pandas.DatetimeIndex.");
                }
                // The calendar is asked for on every call: nothing is cached.
                py::object dates = g["korvane"].attr("get_trading_dates")(start_date, end_date);
                py::object date_index = pd.attr("to_datetime")(dates);
                // Shapes are compared first because pandas raises ValueError when indexes of
                // different lengths are compared, and `||` stops before that happens. With 5
                // trading days and 4 rows, (5,) against (4,) already decides. The comparison goes
                // position by position, so the right dates in another order are refused too.
                if (!date_index.attr("shape").equal(index.attr("shape")) ||
                    any_differs(g, date_index, index)) {
                    fail(
                        "function {}'s returned value index mismatch, expect trading dates from "
                        "{} to {}.",
                        start_date, end_date);
                }
                py::set columns(ret.attr("columns").attr("tolist")());
                // Comparing sets ignores order, so columns B, A satisfy a request for A, B.
                // `order_book_ids` has to be a collection: a single string would be split into its
                // characters.
                py::set wanted(order_book_ids);
                if (!columns.equal(wanted)) {
                    fail(
                        "function {}'s returned value columns mismatch, expect order_book_ids as "
                        "columns.");
                }
                // The user's own frame is returned, with its columns in the order the function
                // chose. Callers should pick columns by label, not by position.
                return ret;
            },
            py::arg("order_book_ids"), py::arg("start_date"), py::arg("end_date"))
        .method("__hash__",
                [](py::object self) { return tavrik::builtin("id")(self.attr("_func")); })
        .method("__repr__",
                [](py::object self) { return py::str("UFactor({})").format(self.attr("_name")); })
        .finish();
}

// Applies a function to any number of arguments. The constructor goes over them twice, because the
// largest shift must be known before any argument can be cut to match it.
void define_combined_factor(py::module_& m, const Globals& g) {
    ClassBuilder(m, "CombinedFactor", {g["AbstractFactor"]},
                 "组合因子类\n\n"
                 ":param func: 组合函数\n"
                 ":param args: 一个或多个对象, 其中至少一个应为 tavrik.interface.AbstractFactor\n")
        .init(
            [g](py::object self, py::object func, py::args args) {
                self.attr("_func") = func;
                py::list shifts;
                for (py::handle arg : args) {
                    if (g.isinstance(arg, "AbstractFactor")) {
                        shifts.append(arg.attr("shift"));
                    }
                }
                plain_assert(py::len(shifts) > 0);
                // max() of no shifts raises ValueError, as when the check above is skipped.
                py::object shift = tavrik::builtin("max")(shifts);
                self.attr("_shift") = shift;
                py::list entries;
                // With factors of shift 0, 2 and 5 and the number 3, the common shift is 5: the
                // first two are wrapped with n = 5 and n = 3, the third stays as it is, and the
                // number becomes ConstantFactor(3).
                for (py::handle arg : args) {
                    if (g.isinstance(arg, "AbstractFactor")) {
                        py::object s = arg.attr("shift");
                        entries.append(s < shift ? g["ShiftedFactor"](arg, shift - s)
                                                 : py::reinterpret_borrow<py::object>(arg));
                    } else {
                        // Unlike the extras of UnaryCombinedFactor, these arguments must convert
                        // to a number or be arrays. An option such as "mean" raises ValueError
                        // here.
                        entries.append(g["ConstantFactor"](arg));
                    }
                }
                self.attr("_args") = entries;
            },
            py::arg("func"))
        .property("expr",
                  [](py::object self) {
                      // A stored list is used directly, while another sequence is converted first.
                      // A subclass that skips this constructor may therefore set `_args` to a
                      // tuple.
                      py::list entries = self.attr("_args");
                      py::tuple args(entries.size());
                      for (std::size_t i = 0; i < entries.size(); ++i) {
                          args[i] = entries[i].attr("expr");
                      }
                      return py::make_tuple(self.attr("_func"), args);
                  })
        .property("shift", [](py::object self) { return self.attr("_shift"); })
        .property("dependencies",
                  [](py::object self) {
                      // Flattens the lists of all entries in argument order and keeps repeats, as
                      // BinaryCombinedFactor does.
                      py::list out;
                      for (py::handle entry : self.attr("_args")) {
                          for (py::handle dep : entry.attr("dependencies")) {
                              out.append(dep);
                          }
                      }
                      return out;
                  })
        .method("__repr__",
                [](py::object self) {
                    // Entries print in their aligned form, so an argument that had to be cut
                    // appears as shift(..., n).
                    py::list reprs;
                    for (py::handle entry : self.attr("_args")) {
                        reprs.append(py::repr(entry));
                    }
                    return py::str("{}({})").format(self.attr("_func").attr("__name__"),
                                                    py::str(", ").attr("join")(reprs));
                })
        .finish();
}

}  // namespace

// The imports are stored as module attributes because the classes find them by name through `g`,
// as in g["np"]. If one of them fails, importing this module fails with it.
PYBIND11_MODULE(interface, m) {
    m.attr("chain") = py::module_::import("itertools").attr("chain");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("korvane") = py::module_::import("korvane");
    py::module_ exceptions = py::module_::import("tavrik.exception");
    m.attr("TavrikUserException") = exceptions.attr("TavrikUserException");
    m.attr("InvalidUserFactor") = exceptions.attr("InvalidUserFactor");

    // Created before the classes exist, yet it finds them later, since each lookup goes by name at
    // the time it is made.
    const Globals g(m);
    // A base class is looked up while the derived class is being defined, so AbstractFactor must
    // come first and LeafFactor must precede UserDefinedLeafFactor. The other references between
    // classes sit inside methods and are resolved on use, so they put no demand on the order.
    define_abstract_factor(m, g);
    define_constant_factor(m, g);
    define_unary_combined_factor(m, g);
    define_shifted_factor(m, g);
    define_binary_combined_factor(m, g);
    define_leaf_factor(m, g);
    define_user_defined_leaf_factor(m, g);
    define_combined_factor(m, g);
}
