// The module's classes cannot be used as base classes and their instances
// carry no attributes of their own. Their types leave out the base-type flag
// and the instance dictionary, which CPython enforces; PyPy does not, so each
// type also carries an __init_subclass__ that refuses every subclass and a
// setattr slot that refuses every assignment.
#pragma once
#include "python/py.hpp"

namespace qv::py {

PyObject* refuse_subclass(PyObject* cls, PyObject* args, PyObject* kwargs);
int refuse_setattr(PyObject* self, PyObject* name, PyObject* value);

// The method table entry of __init_subclass__.
inline PyMethodDef refuse_subclass_method() {
  return {"__init_subclass__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(refuse_subclass)),
          METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr};
}

}  // namespace qv::py
