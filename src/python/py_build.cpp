#include "python/py_build.hpp"

#include <bit>

#include "embed/value.hpp"
#include "python/keyword.hpp"

namespace qv::py {

Level::Level(uint32_t& depth, const char* where) : depth_(depth) {
  if (depth_ >= embed::kMaxNesting) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return;
  }
  if (Py_EnterRecursiveCall(where) != 0) return;
  ++depth_;
  entered_ = true;
}

Level::~Level() {
  if (!entered_) return;
  --depth_;
  Py_LeaveRecursiveCall();
}

PyRef module_attr(const char* module, const char* name) {
  PyRef m = PyRef::steal(PyImport_ImportModule(module));
  if (!m) return {};
  return PyRef::steal(PyObject_GetAttrString(m.get(), name));
}

void PyBuild::stopped_at(PyRef list, size_t filled) {
#ifdef PYPY_VERSION
  // PyPy's lists made through the C API are freed with their empty slots.
  (void)list;
  (void)filled;
#else
  // The slots from `filled` on are empty: the list ends before them.
  Py_SET_SIZE(reinterpret_cast<PyVarObject*>(list.get()), static_cast<Py_ssize_t>(filled));
  release_later(std::move(list));
#endif
}

PyObject* PyBuild::frozenset_of(PyRef items, StepBudget* budget) {
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  // Under PyPy a large set comes through the pickle loader, which fills it
  // in chunks (PickleStream); here, and for a small set, one call does.
  bool at_once = !budget || n <= kFrozensetAtOnce;
#ifdef PYPY_VERSION
  at_once = true;
#endif
  if (at_once) {
    PyObject* out = PyFrozenSet_New(items.get());
    if (!out) release_later(std::move(items));
    return out;
  }
  // A frozenset may be filled with PySet_Add until it is first shared.
  PyRef out = PyRef::steal(PyFrozenSet_New(nullptr));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!pay(budget) || PySet_Add(out.get(), PyList_GET_ITEM(items.get(), i)) != 0) {
      release_later(std::move(out));
      release_later(std::move(items));
      return nullptr;
    }
  }
  return out.release();
}

PyObject* PyBuild::text(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* PyBuild::keyword(std::string_view name) { return make_keyword(name); }

PyObject* PyBuild::ratio(int64_t numer, int64_t denom) {
  if (!fraction_) fraction_ = module_attr("fractions", "Fraction");
  if (!fraction_) return nullptr;
  PyRef n = PyRef::steal(PyLong_FromLongLong(numer));
  PyRef d = PyRef::steal(PyLong_FromLongLong(denom));
  if (!n || !d) return nullptr;
  return PyObject_CallFunctionObjArgs(fraction_.get(), n.get(), d.get(), nullptr);
}

PyObject* PyBuild::nan(double d) {
#ifdef PYPY_VERSION
  // PyPy's floats are identical when their bits are: its sets and dicts
  // merge such NaNs by themselves.
  return PyFloat_FromDouble(d);
#else
  if (!nans_) nans_ = std::make_unique<std::unordered_map<uint64_t, PyRef>>();
  auto [it, fresh] = nans_->try_emplace(std::bit_cast<uint64_t>(d));
  if (fresh) {
    it->second = PyRef::steal(PyFloat_FromDouble(d));
    if (!it->second) {
      nans_->erase(it);
      return nullptr;
    }
  }
  return PyRef(it->second).release();
#endif
}

PyObject* PyBuild::regex(std::string_view pattern) {
  if (!compile_) compile_ = module_attr("re", "compile");
  if (!compile_) return nullptr;
  PyRef p = PyRef::steal(text(pattern));
  if (!p) return nullptr;
  return PyObject_CallFunctionObjArgs(compile_.get(), p.get(), nullptr);
}

}  // namespace qv::py
