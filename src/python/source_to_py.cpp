#include "python/source_to_py.hpp"

#include <string>

#include "python/pickle_stream.hpp"
#include "python/py_build.hpp"
#include "python/py_ref.hpp"

namespace qv::py {

PyObject* source_to_py(const qv::Value& form) {
  std::string stream = PickleStream::of(form);
  PyRef loads = module_attr("pickle", "loads");
  if (!loads) return nullptr;
  PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(stream.data(), static_cast<Py_ssize_t>(stream.size())));
  if (!bytes) return nullptr;
  return PyObject_CallFunctionObjArgs(loads.get(), bytes.get(), nullptr);
}

}  // namespace qv::py
