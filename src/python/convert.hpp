// Conversions between Python objects and embedding values. Both need the
// interpreter lock; a failure is the Python exception left pending (nothing
// partial is returned). Deep or self-referential data ends in RecursionError,
// by the interpreter's recursion limit or by kMaxNesting, whichever comes
// first.
#pragma once
#include "python/py.hpp"

#include <optional>

#include "base/step_budget.hpp"
#include "embed/runtime_api.hpp"
#include "embed/value.hpp"
#include "python/py_build.hpp"

namespace qv::py {

// None, bool, int (64-bit), float, str, Keyword, list, tuple, dict, set,
// frozenset and fractions.Fraction by kind, in that order of tests; any other
// object as the str() of it. A dict converts from the pairs it stores, in its
// order, whatever methods its class overrides. str() runs Python code: a
// list, dict or set whose size changes meanwhile fails with RuntimeError.
std::optional<embed::Value> py_to_value(PyObject* obj);

// The same conversion straight into the machine's values, without the
// Value between: the values are equal to what placing py_to_value's Value
// would make (collections are stored plain, and hash-consed by the machine
// when they become keys). Under PyPy a large list, tuple, dict or set of
// the plain kinds is read through marshal, a chunk at a time, which keeps
// PyPy from making a C form of every object. The caller holds collection
// off for the whole conversion and roots the result; nothing when a Python
// error stopped it (one that a signal handler raised when the budget called
// it included), and what was made is then garbage.
std::optional<VMValue> py_to_vm(PyObject* obj, VM& vm, StepBudget* budget);

// A new reference to the Python form of the value: lists and vectors as
// lists, maps as dicts, sets as frozensets, ratios as fractions.Fraction,
// regular expressions compiled by re, keywords as quorvel.Keyword.
PyObject* value_to_py(const embed::Value& v);

// value_to_py for several values that make one result (the arguments of one
// call): what a conversion shares, such as the one object of each NaN bit
// pattern, is shared by all of them.
class ValuesToPy {
 public:
  // A new reference, or nullptr with the Python error pending.
  PyObject* convert(const embed::Value& v);

 private:
  PyBuild b_;
};

}  // namespace qv::py
