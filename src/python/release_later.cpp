#include "python/release_later.hpp"

#include <utility>

namespace qv::py {
namespace {

// What the last stopped parses left; touched only under the interpreter
// lock, which serialises every call into the module.
std::vector<std::vector<qv::Value>>& pending_data() {
  static std::vector<std::vector<qv::Value>> kept;
  return kept;
}

// A Python list of the objects kept, made at the first; its reference is
// never given back, since nothing may touch Python objects once the
// interpreter has gone (when static objects are destroyed).
PyObject*& pending_objects() {
  static PyObject* kept = nullptr;
  return kept;
}

}  // namespace

void release_later(std::vector<qv::Value> data) {
  if (!data.empty()) pending_data().push_back(std::move(data));
}

void release_later(PyRef built) {
  // The error that stopped the build waits meanwhile.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject*& kept = pending_objects();
  if (!kept) kept = PyList_New(0);
  // Without the list (out of memory), the objects go now.
  if (!kept || PyList_Append(kept, built.get()) != 0) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

void release_pending() {
  // Taken out first: the lists are empty again whatever freeing does.
  std::vector<std::vector<qv::Value>> data = std::move(pending_data());
  pending_data().clear();
  PyObject* kept = pending_objects();
  if (kept && PyList_GET_SIZE(kept) > 0 && PyList_SetSlice(kept, 0, PyList_GET_SIZE(kept), nullptr) != 0)
    PyErr_Clear();
}

}  // namespace qv::py
