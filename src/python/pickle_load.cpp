#include "python/pickle_load.hpp"

#include <string>

#include "python/keyword.hpp"
#include "python/py_build.hpp"
#include "python/py_ref.hpp"

namespace qv::py {
namespace {

// The loader class and io.BytesIO, taken by pickle_load_init when the module
// is made and held since, so that a result never depends on what the pickle
// module holds later.
PyObject* loader_class = nullptr;
PyObject* bytes_io = nullptr;
// marshal.loads, dict.update and list.extend, which the stream's chunks
// are loaded and merged with; frozenset, which a large set is made with.
PyObject* marshal_loads = nullptr;
PyObject* dict_update = nullptr;
PyObject* list_extend = nullptr;

// What the stream's persistent ids stand for, in PickleStream::Ref order;
// None for an object the stream does not use.
PyRef persistent_objects(const PickleStream::Pickle& p) {
  PyRef fraction = p.uses_fraction ? module_attr("fractions", "Fraction") : PyRef::borrow(Py_None);
  if (!fraction) return {};
  PyRef compile = p.uses_compile ? module_attr("re", "compile") : PyRef::borrow(Py_None);
  if (!compile) return {};
  return PyRef::steal(PyTuple_Pack(7, reinterpret_cast<PyObject*>(keyword_type()), fraction.get(), compile.get(),
                                   marshal_loads, dict_update, list_extend,
                                   reinterpret_cast<PyObject*>(&PyFrozenSet_Type)));
}

}  // namespace

bool pickle_load_init() {
  if (!loader_class) loader_class = module_attr("pickle", "_Unpickler").release();
  if (!bytes_io) bytes_io = module_attr("io", "BytesIO").release();
  if (!marshal_loads) marshal_loads = module_attr("marshal", "loads").release();
  if (!dict_update) dict_update = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyDict_Type), "update");
  if (!list_extend) list_extend = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyList_Type), "extend");
  return loader_class && bytes_io && marshal_loads && dict_update && list_extend;
}

PyObject* load_pickle(PickleStream::Pickle p) {
  if (!pickle_load_init()) return nullptr;
  PyRef objects = persistent_objects(p);
  if (!objects) return nullptr;
  PyRef lookup = PyRef::steal(PyObject_GetAttrString(objects.get(), "__getitem__"));
  PyRef bytes =
      PyRef::steal(PyBytes_FromStringAndSize(p.bytes.data(), static_cast<Py_ssize_t>(p.bytes.size())));
  std::string().swap(p.bytes);
  if (!lookup || !bytes) return nullptr;
  PyRef file = PyRef::steal(PyObject_CallFunctionObjArgs(bytes_io, bytes.get(), nullptr));
  if (!file) return nullptr;
  PyRef loader = PyRef::steal(PyObject_CallFunctionObjArgs(loader_class, file.get(), nullptr));
  if (!loader || PyObject_SetAttrString(loader.get(), "persistent_load", lookup.get()) != 0) return nullptr;
  return PyObject_CallMethod(loader.get(), "load", nullptr);
}

}  // namespace qv::py
