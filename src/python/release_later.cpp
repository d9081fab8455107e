#include "python/release_later.hpp"

#include <utility>

#include "reader/teardown.hpp"

namespace qv::py {
namespace {

// At most this many items leave a kept list or dict in one step.
constexpr Py_ssize_t kChunk = 1024;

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

// Moves up to kChunk items of a list or dict that only `kept` holds onto
// the end of `kept`, which then holds them alone: false when there is
// nothing to move (the object itself can go). Only exact lists and dicts,
// whose items go out without running any code of theirs.
bool move_items(PyObject* obj, PyObject* kept) {
  if (Py_REFCNT(obj) != 1) return false;
  if (PyList_CheckExact(obj)) {
    Py_ssize_t n = PyList_GET_SIZE(obj);
    Py_ssize_t from = n > kChunk ? n - kChunk : 0;
    if (n == 0) return false;
    for (Py_ssize_t i = from; i < n; ++i)
      if (PyList_Append(kept, PyList_GET_ITEM(obj, i)) != 0) return false;
    return PyList_SetSlice(obj, from, n, nullptr) == 0;
  }
  if (PyDict_CheckExact(obj)) {
    if (PyDict_Size(obj) == 0) return false;
    Py_ssize_t pos = 0, start = PyList_GET_SIZE(kept);
    PyObject *k, *v;
    for (Py_ssize_t taken = 0; taken < kChunk && PyDict_Next(obj, &pos, &k, &v); ++taken)
      if (PyList_Append(kept, k) != 0 || PyList_Append(kept, v) != 0) return false;
    for (Py_ssize_t i = start; i < PyList_GET_SIZE(kept); i += 2)
      if (PyDict_DelItem(obj, PyList_GET_ITEM(kept, i)) != 0) return false;
    return true;
  }
  return false;
}

// Frees the kept objects, the last first, paying a step for each object and
// each item moved.
bool release_objects(StepBudget& budget) {
  PyObject* kept = pending_objects();
  if (!kept) return true;
  while (Py_ssize_t n = PyList_GET_SIZE(kept)) {
    if (!budget.pay(1)) return false;
    Py_ssize_t before = n;
    if (move_items(PyList_GET_ITEM(kept, n - 1), kept)) {
      if (!budget.pay(static_cast<uint32_t>(PyList_GET_SIZE(kept) - before))) return false;
      continue;
    }
    PyErr_Clear();  // a failed move (out of memory): the object goes whole
    if (PyList_SetSlice(kept, n - 1, n, nullptr) != 0) {
      PyErr_Clear();
      return true;
    }
  }
  return true;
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

bool release_pending(StepBudget& budget) {
  auto& data = pending_data();
  while (!data.empty()) {
    if (!free_in_steps(data.back(), budget)) return false;
    data.pop_back();
  }
  return release_objects(budget);
}

}  // namespace qv::py
