// Under PyPy, objects made by JIT-compiled Python code are cheap and objects
// made through the emulated C API are dear (each gets a C form it keeps):
// there, quorvel.Keyword is a class written in Python, and large results
// holding keywords are built by Python code from a compact form (see
// CompactStream). This is that Python half: its source, run once into a
// namespace of its own, and what the C++ side calls in it.
#pragma once
#include "python/py.hpp"

#ifdef PYPY_VERSION
#include <cstdint>
#include <optional>
#include <string_view>

#include "python/py_ref.hpp"

namespace qv::py::pypy_side {

// The Keyword class; nullptr with the Python error set if running the
// source fails. Made once, under the interpreter lock.
PyObject* keyword_class();
// A new Keyword with that name and its hash (keyword_hash of the name).
PyObject* make_keyword(std::string_view name);
// The name of a Keyword instance, held by `hold` while it is used; nothing
// for any other object.
std::optional<std::string_view> keyword_name(PyObject* obj, PyRef& hold);
// The Python loader of a compact form: called with the form's parts.
PyObject* compact_loader();

}  // namespace qv::py::pypy_side
#endif
