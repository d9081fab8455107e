#include "python/signals.hpp"

#include <climits>

#include "python/py_ref.hpp"

namespace qv::py {
namespace {

#ifdef PYPY_VERSION
// A function of Python code whose loop makes one backward jump, where the
// interpreter runs the handlers of pending signals; nullptr with the error
// pending if it cannot be made.
PyObject* make_signal_point() {
  PyRef globals = PyRef::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) return nullptr;
  PyRef done = PyRef::steal(PyRun_String("def signal_point():\n    for _ in (0,):\n        pass\n", Py_file_input,
                                         globals.get(), globals.get()));
  if (!done) return nullptr;
  PyObject* f = PyDict_GetItemString(globals.get(), "signal_point");  // borrowed
  Py_XINCREF(f);
  return f;
}
#endif

}  // namespace

// PyPy's C-API layer leaves PyErr_CheckSignals empty; there a backward jump
// of Python code runs the handlers.
int check_signals() {
#ifdef PYPY_VERSION
  // Made once, under the interpreter lock, and kept for the process's life.
  static PyObject* signal_point = nullptr;
  if (!signal_point) signal_point = make_signal_point();
  if (!signal_point) return -1;
  PyRef r = PyRef::steal(PyObject_CallObject(signal_point, nullptr));
  return r ? 0 : -1;
#else
  return PyErr_CheckSignals();
#endif
}

#ifdef PYPY_VERSION
long hold_full_collections() { return -1; }
void let_full_collections_run(long) {}
#else
namespace {

// Out of reach of the count of young collections that a full one waits for.
constexpr long kHeldThreshold = INT_MAX;

// The collector's three thresholds; false, with no error pending, when they
// cannot be read.
bool thresholds(PyObject* gc, long (&t)[3]) {
  PyRef got = PyRef::steal(PyObject_CallMethod(gc, "get_threshold", nullptr));
  if (!got || !PyTuple_Check(got.get()) || PyTuple_GET_SIZE(got.get()) != 3) {
    PyErr_Clear();
    return false;
  }
  for (Py_ssize_t i = 0; i < 3; ++i) t[i] = PyLong_AsLong(PyTuple_GET_ITEM(got.get(), i));
  if (!PyErr_Occurred()) return true;
  PyErr_Clear();
  return false;
}

// Sets the last threshold, the others as they are: whether it was set.
bool set_last(PyObject* gc, const long (&t)[3], long last) {
  PyRef done = PyRef::steal(PyObject_CallMethod(gc, "set_threshold", "lll", t[0], t[1], last));
  if (done) return true;
  PyErr_Clear();
  return false;
}

// Runs f(gc module) with the error pending, if any, set aside.
template <class F>
auto with_collector(F f) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyRef gc = PyRef::steal(PyImport_ImportModule("gc"));
  if (!gc) PyErr_Clear();
  auto r = f(gc.get());
  PyErr_Restore(type, value, traceback);
  return r;
}

}  // namespace

long hold_full_collections() {
  return with_collector([](PyObject* gc) -> long {
    long t[3];
    if (!gc || !thresholds(gc, t) || !set_last(gc, t, kHeldThreshold)) return -1;
    return t[2];
  });
}

void let_full_collections_run(long threshold) {
  if (threshold < 0) return;
  with_collector([threshold](PyObject* gc) {
    long t[3];
    if (gc && thresholds(gc, t) && t[2] == kHeldThreshold) set_last(gc, t, threshold);
    return 0;
  });
}
#endif

}  // namespace qv::py
