// A source datum as the reader gives it into Python objects: the same Python
// forms as value_to_py gives for from_ast of it. The result never depends on
// what other modules hold at the time: the Keyword class is this module's
// own, and fractions.Fraction and re.compile are imported when a ratio or a
// pattern needs them. Pending signals are run now and then, so that a large
// datum can be interrupted.
//
// CPython builds the objects one by one through the C API. Under PyPy that
// API is emulated and slow for many small objects, so there the datum is
// written as a pickle and loaded by the pickle module's own Python loader
// class, taken when this module is made and held since; the stream names no
// global (see PickleStream), and the interpreter runs signal handlers while
// that loader runs.
#pragma once
#include "python/py.hpp"

#include "base/step_budget.hpp"
#include "reader/value.hpp"

namespace qv::py {

// Takes what source_to_py needs from other modules; once, while the module
// is made. False with the Python error pending.
bool source_to_py_init();

// A new reference, or nullptr with the Python error pending (a signal
// handler that raised, which the budget's payments run, included).
PyObject* source_to_py(const qv::Value& form, StepBudget& budget);

}  // namespace qv::py
