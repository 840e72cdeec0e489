// A reader for factor formulas written as text.
//
// The alpha and indicator libraries keep their formulas as text in the notation a
// researcher reads them in, for example
//
//     -1 * CORRELATION(RANK(OPEN), RANK(VOLUME), 10)
//
// and build the factor tree by reading that text with the interpreter's own object
// protocol: names are resolved when the reader reaches them (through a Resolver, normally
// the module namespace and then the builtins), calls pass positional arguments, and every
// operator goes through the same C-API call the interpreter would make for it
// (PyNumber_Add for `+`, PyObject_RichCompare for `<`, ...), so reflected operations,
// plain-number arithmetic and errors behave exactly as in a Python statement.  Nothing is
// handed to the interpreter as source.
//
// Grammar, with Python's precedence (lowest first) and evaluation order (left to right,
// depth first: a call's callee, then its arguments from left to right, then the call; an
// operator's left operand, then its right operand, then the operation):
//
//     expr       := or_expr [ ('<' | '>' | '<=' | '>=' | '==' | '!=') or_expr ]
//     or_expr    := xor_expr ( '|' xor_expr )*
//     xor_expr   := and_expr ( '^' and_expr )*
//     and_expr   := arith ( '&' arith )*
//     arith      := term ( ('+' | '-') term )*
//     term       := unary ( ('*' | '/') unary )*
//     unary      := ('-' | '+' | '~') unary | power
//     power      := primary [ '**' unary ]
//     primary    := atom ( '(' [ expr ( ',' expr )* ] ')' | '.' NAME )*
//     atom       := NAME | NUMBER | '(' expr ')'
//
// A number without a decimal point or exponent is an int, any other a float parsed as the
// interpreter parses float literals.  Chained comparisons are not part of the notation.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string_view>

namespace tavrik::formula {

namespace py = pybind11;

// Returns the object a name stands for, or raises (NameError) when there is none.
using Resolver = std::function<py::object(std::string_view name)>;

// Reads one expression and returns the object it builds.
py::object evaluate(std::string_view text, const Resolver& resolve);

// Resolves a name in a namespace dictionary, then among the builtins; NameError with the
// interpreter's text otherwise.
py::object resolve_global(const py::dict& globals, std::string_view name);

}  // namespace tavrik::formula
