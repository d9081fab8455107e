/*
 * Both builds offer the same two functions: under PyPy the form is written as a pickle and loaded
 * from it, elsewhere SourceBuild makes the objects and needs no setup.
 */
#include "python/source_to_py.hpp"

#include <utility>

#include "python/pickle_load.hpp"
#include "python/pickle_stream.hpp"
#include "python/source_build.hpp"

namespace qv::py {

#ifdef PYPY_VERSION

bool source_to_py_init() { return pickle_load_init(); }

PyObject* source_to_py(const qv::Value& form, StepBudget& budget) {
  auto pickle = PickleStream::of(form, &budget);
  if (!pickle) return nullptr;
  return load_pickle(std::move(*pickle));
}

#else

bool source_to_py_init() { return true; }

PyObject* source_to_py(const qv::Value& form, StepBudget& budget) { return SourceBuild(&budget).value(form); }

#endif

}  // namespace qv::py
