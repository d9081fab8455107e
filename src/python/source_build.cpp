#include "python/source_build.hpp"

#include "python/keyword.hpp"
#include "python/py_build.hpp"
#include "python/release_later.hpp"
#include "python/signals.hpp"

namespace qv::py {

bool SourceBuild::poll() { return pay(budget_); }

// The reader bounds how deep its forms nest, so this recursion is bounded.
PyObject* SourceBuild::value(const qv::Value& form) {
  if (!poll()) return nullptr;
  const qv::Value& v = form.strip_meta();
  switch (v.tag()) {
    case ValueTag::Nil: Py_RETURN_NONE;
    case ValueTag::Bool: return PyBool_FromLong(*v.as_bool() ? 1 : 0);
    case ValueTag::Int: return PyLong_FromLongLong(*v.as_int());
    case ValueTag::Float: return build_.floating(*v.as_float());
    case ValueTag::Ratio: return build_.ratio(v.as_ratio()->numer, v.as_ratio()->denom);
    case ValueTag::String: return PyBuild::text(*v.as_string());
    case ValueTag::Symbol: return PyBuild::text(v.as_symbol()->name);
    case ValueTag::Keyword: return keyword(v.as_keyword()->name);
    case ValueTag::List: return list(*v.as_list());
    case ValueTag::Vector: return list(*v.as_vector());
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
PyObject* SourceBuild::list(const Items& items) {
  const size_t base = items_.size();
  for (const qv::Value& e : items) {
    PyObject* x = value(e);
    if (!x) {
      // Stopped (by a signal handler, most likely): what the list would have
      // held so far is freed later, not while the error waits to be answered.
      park(base);
      return nullptr;
    }
    items_.push_back(PyRef::steal(x));
  }
  return take_list(base);
}

PyObject* SourceBuild::take_list(size_t base) {
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(items_.size() - base));
  if (out) {
    for (size_t i = base; i < items_.size(); ++i)
      PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i - base), items_[i].release());
  }
  items_.resize(base);
  return out;
}

void SourceBuild::park(size_t base) {
  if (items_.size() == base) return;
  // The error that stopped the build waits meanwhile; without memory for
  // the list, the items go now.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyRef built = PyRef::steal(take_list(base));
  if (!built) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  if (built) release_later(std::move(built));
}

// Each key is made before its value, and an entry stored before the next
// is made, so that a later equal key replaces an earlier one. A stopped
// build leaves the dict so far, and the key and value not stored, to
// release_later.
PyObject* SourceBuild::dict(const qv::Value::Map& map) {
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  for (const auto& [key, val] : map) {
    PyRef k = PyRef::steal(value(key));
    PyRef v = k ? PyRef::steal(value(val)) : PyRef();
    if (!v || PyDict_SetItem(out.get(), k.get(), v.get()) != 0) {
      if (k) release_later(std::move(k));
      if (v) release_later(std::move(v));
      release_later(std::move(out));
      return nullptr;
    }
  }
  return out.release();
}

// Every element is made first, into a list; the frozenset is filled from it
// in paid steps.
PyObject* SourceBuild::frozenset(const qv::Value::Set& set) {
  PyRef items = PyRef::steal(list(set));
  if (!items) return nullptr;
  return PyBuild::frozenset_of(std::move(items), budget_);
}

}  // namespace qv::py
