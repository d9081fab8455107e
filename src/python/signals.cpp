#include "python/signals.hpp"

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

}  // namespace qv::py
