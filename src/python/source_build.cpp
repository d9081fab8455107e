#include "python/source_build.hpp"

#include "python/keyword.hpp"
#include "python/py_build.hpp"
#include "python/release_later.hpp"
#include "python/signals.hpp"

namespace qv::py {

bool SourceBuild::poll() {
  if (--countdown_ != 0) return true;
  countdown_ = kPollObjects;
  return check_signals() == 0;
}

// The reader bounds how deep its forms nest, so this recursion is bounded.
PyObject* SourceBuild::value(const qv::Value& form) {
  if (!poll()) return nullptr;
  const qv::Value& v = form.strip_meta();
  switch (v.tag()) {
    case ValueTag::Nil: Py_RETURN_NONE;
    case ValueTag::Bool: return PyBool_FromLong(*v.as_bool() ? 1 : 0);
    case ValueTag::Int: return PyLong_FromLongLong(*v.as_int());
    case ValueTag::Float: return PyFloat_FromDouble(*v.as_float());
    case ValueTag::Ratio: return build_.ratio(v.as_ratio()->numer, v.as_ratio()->denom);
    case ValueTag::String: return PyBuild::text(*v.as_string());
    case ValueTag::Symbol: return PyBuild::text(v.as_symbol()->name);
    case ValueTag::Keyword: return keyword(v.as_keyword()->name);
    case ValueTag::List: return list(*v.as_list(), v.as_list()->len());
    case ValueTag::Vector: return list(*v.as_vector(), v.as_vector()->size());
    case ValueTag::Map: return dict(*v.as_map());
    case ValueTag::Set: return frozenset(*v.as_set());
    case ValueTag::Regex: return build_.regex((*v.as_regex())->pattern());
    case ValueTag::NativeFn:
    case ValueTag::Optic:
    case ValueTag::Effect:
    case ValueTag::Atom:
    case ValueTag::Meta: return PyBuild::text(v.type_name());
  }
  Py_RETURN_NONE;
}

PyObject* SourceBuild::keyword(std::string_view name) {
  auto [it, fresh] = keywords_.try_emplace(name);
  if (fresh) it->second = PyRef::steal(make_keyword(name));
  PyObject* k = it->second.get();
  if (!k) {
    keywords_.erase(it);
    return nullptr;
  }
  Py_INCREF(k);
  return k;
}

template <class Items>
PyObject* SourceBuild::list(const Items& items, size_t n) {
  PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!out) return nullptr;
  Py_ssize_t i = 0;
  for (const qv::Value& e : items) {
    PyObject* x = value(e);
    if (!x) {
      // Stopped (by a signal handler, most likely): what the list holds so
      // far is freed later, not while the error waits to be answered.
      release_later(std::move(out));
      return nullptr;
    }
    PyList_SET_ITEM(out.get(), i++, x);
  }
  return out.release();
}

// Each key is made before its value, and an entry stored before the next
// is made, so that a later equal key replaces an earlier one.
PyObject* SourceBuild::dict(const qv::Value::Map& map) {
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  for (const auto& [key, val] : map) {
    PyRef k = PyRef::steal(value(key));
    if (!k) return nullptr;
    PyRef v = PyRef::steal(value(val));
    if (!v || PyDict_SetItem(out.get(), k.get(), v.get()) != 0) return nullptr;
  }
  return out.release();
}

// Every element is made first, into a list; the frozenset is made of it.
PyObject* SourceBuild::frozenset(const qv::Value::Set& set) {
  PyRef items = PyRef::steal(list(set, set.size()));
  if (!items) return nullptr;
  return PyFrozenSet_New(items.get());
}

}  // namespace qv::py
