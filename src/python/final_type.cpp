#include "python/final_type.hpp"

namespace qv::py {

PyObject* refuse_subclass(PyObject* cls, PyObject*, PyObject*) {
  // cls is the new subclass; its first base is the class it derives from.
  const PyTypeObject* base = reinterpret_cast<PyTypeObject*>(cls)->tp_base;
  PyErr_Format(PyExc_TypeError, "type '%s' is not an acceptable base type", base ? base->tp_name : "?");
  return nullptr;
}

int refuse_setattr(PyObject* self, PyObject* name, PyObject*) {
  PyErr_Format(PyExc_AttributeError, "'%s' object attribute '%S' is read-only", Py_TYPE(self)->tp_name, name);
  return -1;
}

}  // namespace qv::py
