// PyBuild: the Python objects that every conversion to Python makes (texts,
// keywords, floats, fractions, compiled patterns, lists, dicts, frozensets),
// with the nesting check that ends deep data in RecursionError. One per
// conversion: fractions.Fraction and re.compile are imported at the first
// ratio or pattern and kept for the rest, and each NaN bit pattern is made
// once.
#pragma once
#include "python/py.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "base/step_budget.hpp"
#include "python/py_ref.hpp"
#include "python/release_later.hpp"

namespace qv::py {

// One level of nesting: the interpreter's recursion check and the
// embedding's own bound (kMaxNesting), which holds also under a raised
// recursion limit. ok() is false, with RecursionError raised, past either.
class Level {
 public:
  Level(uint32_t& depth, const char* where);
  ~Level();
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  bool ok() const { return entered_; }

 private:
  uint32_t& depth_;
  bool entered_ = false;
};

// An attribute of a standard module, imported now; empty with the error
// pending on failure.
PyRef module_attr(const char* module, const char* name);

class PyBuild {
 public:
  // Each gives a new reference, or nullptr with the Python error pending.
  static PyObject* text(std::string_view s);
  static PyObject* keyword(std::string_view name);
  PyObject* ratio(int64_t numer, int64_t denom);
  PyObject* regex(std::string_view pattern);
  // A float. Every NaN of one bit pattern is one object for the whole
  // conversion: CPython's sets and dicts tell NaNs apart by identity only,
  // and the embedding's values hold the NaNs of one bit pattern as one set
  // element or map key, so a set of such NaNs (or a set holding sets of
  // them) must come to Python as one element too. NaNs of other bits stay
  // apart.
  PyObject* floating(double d) { return std::isnan(d) ? nan(d) : PyFloat_FromDouble(d); }

  // A list, dict or frozenset of n items made by item(i) (for dicts: pairs
  // of out-parameters), one nesting level deeper. The frozenset is filled
  // paying `budget` a step an item.
  template <class Item>
  PyObject* list(size_t n, Item item);
  template <class Entry>
  PyObject* dict(size_t n, Entry entry);
  template <class Item>
  PyObject* frozenset(size_t n, Item item, StepBudget* budget = nullptr);

  // A frozenset of the items of a list, added one by one, each paying
  // `budget` a step: frozenset(list) is one call that no payment can break,
  // hundreds of ms for millions of items. When the budget stops it, the
  // list and what was added so far go to release_later and nullptr comes
  // back with the error pending.
  static PyObject* frozenset_of(PyRef items, StepBudget* budget);
  // Sets of at most this many items are made in one call.
  static constexpr Py_ssize_t kFrozensetAtOnce = 4096;

  uint32_t depth = 0;

 private:
  // A list whose item `filled` could not be made: what it holds so far is
  // freed later (release_later), not while the error waits to be answered.
  static void stopped_at(PyRef list, size_t filled);

  PyObject* nan(double d);

  static constexpr const char* kWhere = " while converting a value to Python";
  PyRef fraction_, compile_;
  // The NaN made for each bit pattern met so far; made at the first NaN,
  // so that a conversion without one (a native's argument) pays nothing.
  std::unique_ptr<std::unordered_map<uint64_t, PyRef>> nans_;
};

template <class Item>
PyObject* PyBuild::list(size_t n, Item item) {
  Level level(depth, kWhere);
  if (!level.ok()) return nullptr;
  PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!out) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    PyObject* x = item(i);
    if (!x) {
      stopped_at(std::move(out), i);
      return nullptr;
    }
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), x);
  }
  return out.release();
}

template <class Entry>
PyObject* PyBuild::dict(size_t n, Entry entry) {
  Level level(depth, kWhere);
  if (!level.ok()) return nullptr;
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    PyRef k, v;
    if (!entry(i, k, v) || PyDict_SetItem(out.get(), k.get(), v.get()) != 0) {
      release_later(std::move(out));
      return nullptr;
    }
  }
  return out.release();
}

// The items are made first, into a list; the frozenset is made of it.
template <class Item>
PyObject* PyBuild::frozenset(size_t n, Item item, StepBudget* budget) {
  PyRef items = PyRef::steal(list(n, item));
  if (!items) return nullptr;
  return frozenset_of(std::move(items), budget);
}

}  // namespace qv::py
