// A source datum as the reader gives it into Python objects: the same Python
// forms as value_to_py gives for from_ast of it, built by the interpreter's
// pickle loader from a PickleStream of the datum.
#pragma once
#include "python/py.hpp"

#include "reader/value.hpp"

namespace qv::py {

// A new reference, or nullptr with the Python error pending.
PyObject* source_to_py(const qv::Value& form);

}  // namespace qv::py
