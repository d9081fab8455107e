// SourceBuild: a source datum as the reader gives it, built object by object
// into the Python forms that value_to_py gives for from_ast of it. Keywords
// are made once per name and shared (a Keyword never changes);
// fractions.Fraction and re.compile are imported at the first ratio or
// pattern and kept for the rest of the build. Pending signals are run every
// kPollObjects objects, so a large datum can be interrupted.
#pragma once
#include "python/py.hpp"

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "python/py_build.hpp"
#include "python/py_ref.hpp"
#include "reader/value.hpp"

namespace qv::py {

class SourceBuild {
 public:
  static constexpr uint32_t kPollObjects = 4096;

  // A new reference, or nullptr with the Python error pending (what a
  // signal handler raised included).
  PyObject* value(const qv::Value& form);

 private:
  PyObject* keyword(std::string_view name);
  template <class Items>
  PyObject* list(const Items& items, size_t n);
  PyObject* dict(const qv::Value::Map& map);
  PyObject* frozenset(const qv::Value::Set& set);
  bool poll();

  uint32_t countdown_ = kPollObjects;
  std::unordered_map<std::string_view, PyRef> keywords_;
  PyBuild build_;  // ratios and patterns
};

}  // namespace qv::py
