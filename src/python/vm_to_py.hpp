// A runtime value straight into Python objects, in one pass over the
// machine's data: the same Python forms as value_to_py gives for the value
// that from_vm would copy out, without that copy.
#pragma once
#include "python/py.hpp"

#include "embed/runtime_api.hpp"

namespace qv::py {

// A new reference, or nullptr with the Python error pending (an unhashable
// key, a pattern re rejects, RecursionError for deep data). Only reads the
// machine; the caller holds the engine for the whole conversion.
PyObject* runtime_to_py(const VM& vm, VMValue v);

}  // namespace qv::py
