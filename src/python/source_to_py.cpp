#include "python/source_to_py.hpp"

#include "python/keyword.hpp"
#include "python/pickle_stream.hpp"
#include "python/py_build.hpp"
#include "python/py_ref.hpp"
#include "python/signals.hpp"
#include "python/source_build.hpp"

namespace qv::py {

#ifdef PYPY_VERSION
namespace {

// The loader class and io.BytesIO, held for the process's life.
PyObject* loader_class = nullptr;
PyObject* bytes_io = nullptr;

// What the stream's persistent ids stand for, in PickleStream::Ref order;
// None for an object the stream does not use.
PyRef persistent_objects(const PickleStream::Pickle& p) {
  PyRef fraction = p.uses_fraction ? module_attr("fractions", "Fraction") : PyRef::borrow(Py_None);
  if (!fraction) return {};
  PyRef compile = p.uses_compile ? module_attr("re", "compile") : PyRef::borrow(Py_None);
  if (!compile) return {};
  return PyRef::steal(PyTuple_Pack(3, reinterpret_cast<PyObject*>(keyword_type()), fraction.get(), compile.get()));
}

PyObject* load(const PickleStream::Pickle& p) {
  PyRef objects = persistent_objects(p);
  if (!objects) return nullptr;
  PyRef lookup = PyRef::steal(PyObject_GetAttrString(objects.get(), "__getitem__"));
  PyRef bytes =
      PyRef::steal(PyBytes_FromStringAndSize(p.bytes.data(), static_cast<Py_ssize_t>(p.bytes.size())));
  if (!lookup || !bytes) return nullptr;
  PyRef file = PyRef::steal(PyObject_CallFunctionObjArgs(bytes_io, bytes.get(), nullptr));
  if (!file) return nullptr;
  PyRef loader = PyRef::steal(PyObject_CallFunctionObjArgs(loader_class, file.get(), nullptr));
  if (!loader || PyObject_SetAttrString(loader.get(), "persistent_load", lookup.get()) != 0) return nullptr;
  return PyObject_CallMethod(loader.get(), "load", nullptr);
}

}  // namespace

bool source_to_py_init() {
  if (!loader_class) loader_class = module_attr("pickle", "_Unpickler").release();
  if (!bytes_io) bytes_io = module_attr("io", "BytesIO").release();
  return loader_class && bytes_io;
}

PyObject* source_to_py(const qv::Value& form, StepBudget& budget) {
  auto pickle = PickleStream::of(form, [&budget] { return budget.pay(PickleStream::kPollValues); });
  if (!pickle) return nullptr;
  return load(*pickle);
}

#else

bool source_to_py_init() { return true; }

PyObject* source_to_py(const qv::Value& form, StepBudget&) { return SourceBuild().value(form); }

#endif

}  // namespace qv::py
