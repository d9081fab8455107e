/*
 * Matches the arguments of a Python call to a fixed list of parameter names, each of them
 * required. Both binders clear out, reject surplus positional arguments, copy the others by index,
 * pass the keywords through bind_keyword and end with check_complete. A null slot in out is the
 * shared sign of a parameter not given yet, so out needs a slot for each name. A failure raises a
 * Python exception and comes back as false or nullopt.
 */
#include "python/args.hpp"

#include <algorithm>

namespace qv::py {
namespace {

// The index of the parameter that a keyword names, or -1.
Py_ssize_t param_index(std::span<const char* const> names, PyObject* key) {
  if (!PyUnicode_Check(key)) return -1;
  for (size_t i = 0; i < names.size(); ++i)
    if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) return static_cast<Py_ssize_t>(i);
  return -1;
}

bool too_many(const char* fname, size_t n, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", fname,
               static_cast<Py_ssize_t>(n), n == 1 ? "" : "s", given, given == 1 ? "was" : "were");
  return false;
}

bool bind_keyword(const char* fname, std::span<const char* const> names, PyObject* key, PyObject* value,
                  std::span<PyObject*> out) {
  Py_ssize_t i = param_index(names, key);
  if (i < 0) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fname, key);
    return false;
  }
  // The slot may have been filled by position: with the names a and b, the call f(1, a=2) finds
  // slot 0 taken and fails here.
  if (out[static_cast<size_t>(i)]) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, names[static_cast<size_t>(i)]);
    return false;
  }
  out[static_cast<size_t>(i)] = value;
  return true;
}

bool check_complete(const char* fname, std::span<const char* const> names, std::span<PyObject*> out) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", fname, names[i]);
      return false;
    }
  }
  return true;
}

}  // namespace

bool bind_vector_args(const char* fname, std::span<const char* const> names, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out) {
  std::fill(out.begin(), out.end(), nullptr);
  // Checked before the copy below, which would otherwise write past the end of out.
  if (nargs > static_cast<Py_ssize_t>(names.size())) return too_many(fname, names.size(), nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<size_t>(i)] = args[i];
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    // In a vector call the keyword values follow the positional ones in args: with nargs 2, the
    // first keyword's value is args[2].
    if (!bind_keyword(fname, names, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
  }
  return check_complete(fname, names, out);
}

bool bind_tuple_args(const char* fname, std::span<const char* const> names, PyObject* args, PyObject* kwargs,
                     std::span<PyObject*> out) {
  std::fill(out.begin(), out.end(), nullptr);
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (nargs > static_cast<Py_ssize_t>(names.size())) return too_many(fname, names.size(), nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<size_t>(i)] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(fname, names, key, value, out)) return false;
    }
  }
  return check_complete(fname, names, out);
}

void raise_arg_type(const char* name, const char* expected, PyObject* obj) {
  PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %s", name, expected, Py_TYPE(obj)->tp_name);
}

std::optional<std::string_view> str_arg(const char* name, PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    raise_arg_type(name, "str", obj);
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  // A str holding a lone surrogate has no UTF-8 form; the exception is then the one Python's
  // encoder raised, not the TypeError above.
  if (!s) return std::nullopt;
  return std::string_view(s, static_cast<size_t>(n));
}

}  // namespace qv::py
