// SourceBuild: a source datum as the reader gives it, built object by object
// into the Python forms that value_to_py gives for from_ast of it. Keywords
// are made once per name and shared (a Keyword never changes);
// fractions.Fraction and re.compile are imported at the first ratio or
// pattern and kept for the rest of the build. Every object made pays the
// build's step budget a step (by default a SignalBudget, which runs pending
// signals now and then), so a large datum can be interrupted.
//
// A list is made only once all its items are, and filled at once: no Python
// code runs between its making and its last item, so neither Python's
// collector nor a signal handler ever sees a list with empty slots. What a
// stopped build made (the items so far of every list under way, the dicts
// and keys under way) is handed to release_later, whatever its kind.
#pragma once
#include "python/py.hpp"

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "python/py_build.hpp"
#include "python/py_ref.hpp"
#include "python/signals.hpp"
#include "reader/value.hpp"

namespace qv::py {

class SourceBuild {
 public:
  SourceBuild() : budget_(&signals_) {}
  // Pays the given budget instead (none: never stops).
  explicit SourceBuild(StepBudget* budget) : budget_(budget) {}
  SourceBuild(const SourceBuild&) = delete;
  SourceBuild& operator=(const SourceBuild&) = delete;

  // A new reference, or nullptr with the Python error pending (what a
  // signal handler raised included).
  PyObject* value(const qv::Value& form);

 private:
  PyObject* keyword(std::string_view name);
  template <class Items>
  PyObject* list(const Items& items);
  PyObject* dict(const qv::Value::Map& map);
  PyObject* frozenset(const qv::Value::Set& set);
  bool poll();
  // A new list of the items from `base` on, which leave items_; nullptr
  // with the error pending on failure.
  PyObject* take_list(size_t base);
  // Hands the items from `base` on to release_later, as one list.
  void park(size_t base);

  SignalBudget signals_;
  StepBudget* budget_;
  // The items made so far of the lists under way, the innermost list's last.
  std::vector<PyRef> items_;
  std::unordered_map<std::string_view, PyRef> keywords_;
  PyBuild build_;  // ratios, patterns and floats
};

}  // namespace qv::py
