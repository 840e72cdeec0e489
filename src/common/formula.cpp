/*
 * Evaluates a formula while reading it, by recursive descent over one shared cursor. Each
 * precedence level is a method that asks the next tighter level for its operands and applies its
 * operator at once, so no syntax tree exists and only Python objects pass between levels. An error
 * late in the text is therefore raised after earlier names, calls and operators have already run.
 * evaluate() makes a Reader for one text and read() drives it to the end. Failures leave as a
 * Python exception carried by error_already_set.
 */
#include "common/formula.h"

#include <cctype>
#include <string>

namespace tavrik::formula {

namespace {

// Takes over the new reference a C-API call returned; null means that call has set the Python
// error, which is rethrown here. A borrowed reference must not go through it, since it would be
// released once too often.
py::object steal(PyObject* obj) {
    if (obj == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(obj);
}

// Keeps a view of the text and a reference to the resolver, so both must outlive it. The cursor is
// never rewound to the start, so a Reader serves one read().
class Reader {
public:
    Reader(std::string_view text, const Resolver& resolve) : text_(text), resolve_(resolve) {}

    py::object read() {
        py::object value = expr();
        skip_space();
        // expr() stops at the first thing it cannot use, so leftovers have to be refused here. "1
        // < 2 < 3" ends after the first comparison and fails at the second '<', column 7.
        if (pos_ != text_.size()) {
            fail("unexpected text");
        }
        return value;
    }

private:
    [[noreturn]] void fail(const char* what) const {
        // The cursor counts bytes from 0 and the reported column from 1, so it must stand on the
        // offending character when this is called.
        const std::string message = std::string("formula: ") + what + " at column " +
                                    std::to_string(pos_ + 1) + " of '" + std::string(text_) + "'";
        PyErr_SetString(PyExc_SyntaxError, message.c_str());
        throw py::error_already_set();
    }

    void skip_space() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
            ++pos_;
        }
    }

    // Consumes `op` when the text continues with it (and, for a one-character operator,
    // not with a longer operator that starts the same way).
    bool accept(std::string_view op) {
        // Blanks stay consumed even when the operator is absent; that does no harm because
        // whatever is tried next skips them too. Otherwise the cursor moves only on success.
        skip_space();
        if (text_.substr(pos_, op.size()) != op) {
            return false;
        }
        if (op.size() == 1 && pos_ + 1 < text_.size()) {
            const char next = text_[pos_ + 1];
            if ((op[0] == '*' && next == '*') || ((op[0] == '<' || op[0] == '>') && next == '=')) {
                return false;
            }
        }
        pos_ += op.size();
        return true;
    }

    void expect(char c) {
        skip_space();
        if (pos_ >= text_.size() || text_[pos_] != c) {
            // The message may live in a local array because fail() copies it into a string before
            // throwing.
            const char what[] = {'e', 'x', 'p', 'e', 'c', 't', 'e', 'd', ' ', '\'', c, '\'', '\0'};
            fail(what);
        }
        ++pos_;
    }

    py::object expr() {
        py::object left = or_expr();
        static constexpr struct {
            const char* op;
            int code;
        } comparisons[] = {{"<=", Py_LE}, {">=", Py_GE}, {"==", Py_EQ},
                           {"!=", Py_NE}, {"<", Py_LT},  {">", Py_GT}};
        // Two-character operators come before their one-character prefixes. The first match
        // returns, so one level takes at most one comparison, and its result is whatever object
        // the operands' comparison gives, not necessarily a bool.
        for (const auto& c : comparisons) {
            if (accept(c.op)) {
                py::object right = or_expr();
                return steal(PyObject_RichCompare(left.ptr(), right.ptr(), c.code));
            }
        }
        return left;
    }

    py::object or_expr() {
        py::object left = xor_expr();
        // This level lies below comparison, so "a > 1 | b" reads as a > (1 | b), as in Python.
        while (accept("|")) {
            py::object right = xor_expr();
            left = steal(PyNumber_Or(left.ptr(), right.ptr()));
        }
        return left;
    }

    py::object xor_expr() {
        py::object left = and_expr();
        while (accept("^")) {
            py::object right = and_expr();
            left = steal(PyNumber_Xor(left.ptr(), right.ptr()));
        }
        return left;
    }

    py::object and_expr() {
        py::object left = arith();
        while (accept("&")) {
            py::object right = arith();
            left = steal(PyNumber_And(left.ptr(), right.ptr()));
        }
        return left;
    }

    // Folding into `left` groups from the left: "10 - 4 - 3" goes 10, 6, 3. Operands come from
    // term(), so products are finished before they are added.
    py::object arith() {
        py::object left = term();
        for (;;) {
            if (accept("+")) {
                py::object right = term();
                left = steal(PyNumber_Add(left.ptr(), right.ptr()));
            } else if (accept("-")) {
                py::object right = term();
                left = steal(PyNumber_Subtract(left.ptr(), right.ptr()));
            } else {
                return left;
            }
        }
    }

    py::object term() {
        py::object left = unary();
        for (;;) {
            if (accept("*")) {
                py::object right = unary();
                left = steal(PyNumber_Multiply(left.ptr(), right.ptr()));
            } else if (accept("/")) {
                py::object right = unary();
                left = steal(PyNumber_TrueDivide(left.ptr(), right.ptr()));
            } else {
                return left;
            }
        }
    }

    // Signs bind looser than "**": for "-2 ** 2" the minus is taken here, the recursion reaches
    // power() for 4, and the result is -4.
    py::object unary() {
        if (accept("-")) {
            py::object operand = unary();
            return steal(PyNumber_Negative(operand.ptr()));
        }
        if (accept("+")) {
            py::object operand = unary();
            return steal(PyNumber_Positive(operand.ptr()));
        }
        if (accept("~")) {
            py::object operand = unary();
            return steal(PyNumber_Invert(operand.ptr()));
        }
        return power();
    }

    py::object power() {
        py::object base = primary();
        if (accept("**")) {
            // Reading the exponent through unary() allows a sign, as in "2 ** -1", and groups from
            // the right: "2 ** 3 ** 2" is 2 ** 9, 512.
            py::object exponent = unary();
            return steal(PyNumber_Power(base.ptr(), exponent.ptr(), Py_None));
        }
        return base;
    }

    py::object primary() {
        py::object value = atom();
        for (;;) {
            if (accept("(")) {
                py::list args;
                skip_space();
                // The empty list is tested first because expr() needs at least one operand. For
                // the same reason a trailing comma, as in "f(a,)", is a syntax error.
                if (!accept(")")) {
                    do {
                        args.append(expr());
                    } while (accept(","));
                    expect(')');
                }
                value = steal(PyObject_CallObject(value.ptr(), py::tuple(args).ptr()));
            } else if (accept(".")) {
                const std::string attr = name();
                value = value.attr(attr.c_str());
            } else {
                return value;
            }
        }
    }

    std::string name() {
        skip_space();
        const std::size_t start = pos_;
        while (pos_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) {
            ++pos_;
        }
        if (pos_ == start || std::isdigit(static_cast<unsigned char>(text_[start]))) {
            // Steps back to the start of the rejected word so that the column points at it: "f.2x"
            // reports column 3.
            pos_ = start;
            fail("expected a name");
        }
        return std::string(text_.substr(start, pos_ - start));
    }

    py::object atom() {
        skip_space();
        if (pos_ >= text_.size()) {
            fail("unexpected end");
        }
        const char c = text_[pos_];
        if (c == '(') {
            ++pos_;
            py::object inner = expr();
            expect(')');
            return inner;
        }
        // A leading point can only start a number here, as in ".5", since attribute access is
        // taken in primary() after an atom. Any other character goes to name(), which refuses what
        // cannot begin a name.
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
            return number();
        }
        const std::string n = name();
        return resolve_(n);
    }

    py::object number() {
        const std::size_t start = pos_;
        bool is_float = false;
        auto digits = [&] {
            while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
                ++pos_;
            }
        };
        digits();
        if (pos_ < text_.size() && text_[pos_] == '.') {
            is_float = true;
            ++pos_;
            digits();
        }
        // The scan does not insist on digits after the exponent mark; "2e" is passed on whole and
        // the float conversion raises ValueError for it.
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            is_float = true;
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
                ++pos_;
            }
            digits();
        }
        const std::string literal(text_.substr(start, pos_ - start));
        if (is_float) {
            return steal(PyFloat_FromString(py::str(literal).ptr()));
        }
        return steal(PyLong_FromString(literal.c_str(), nullptr, 10));
    }

    std::string_view text_;
    const Resolver& resolve_;
    std::size_t pos_ = 0;
};

}  // namespace

py::object evaluate(std::string_view text, const Resolver& resolve) {
    return Reader(text, resolve).read();
}

py::object resolve_global(const py::dict& globals, std::string_view name) {
    py::str key{std::string(name)};
    // The WithError form tells a missing key from a failed lookup, so builtins are tried only when
    // no error is pending, and a real error is not replaced by NameError.
    PyObject* value = PyDict_GetItemWithError(globals.ptr(), key.ptr());  // borrowed
    if (value == nullptr && !PyErr_Occurred()) {
        PyObject* builtins = PyEval_GetBuiltins();  // borrowed
        value = builtins != nullptr ? PyDict_GetItemWithError(builtins, key.ptr()) : nullptr;
    }
    if (value == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.ptr());
        }
        throw py::error_already_set();
    }
    // Both dictionaries lend their value, so a reference of its own is taken before returning.
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace tavrik::formula
