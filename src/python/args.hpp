// Argument binding: every argument of the module's functions may be given by
// position or by keyword. A missing, surplus or repeated argument, or a
// keyword that names no parameter, raises TypeError before anything else.
#pragma once
#include "python/py.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace qv::py {

// Binds a vector call's arguments (positional ones in order, then the
// keywords named by kwnames) to the parameter names; out gets one borrowed
// reference per name. False with TypeError raised on a mismatch.
bool bind_vector_args(const char* fname, std::span<const char* const> names, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out);

// The same for a classic call with an argument tuple and a keyword dict.
bool bind_tuple_args(const char* fname, std::span<const char* const> names, PyObject* args, PyObject* kwargs,
                     std::span<PyObject*> out);

// The UTF-8 text of a str argument (a subclass included), valid while the
// object lives; nothing, with TypeError "argument '{name}': expected str,
// got {type}" raised, for any other object (bytes included).
std::optional<std::string_view> str_arg(const char* name, PyObject* obj);

// Raises TypeError "argument '{name}': expected {expected}, got {type}".
void raise_arg_type(const char* name, const char* expected, PyObject* obj);

}  // namespace qv::py
