// Small builders shared by the heap tests.
#pragma once
#include <initializer_list>

#include "heap/heap.hpp"

namespace qv::testing {

inline VMValue I(int64_t i) { return VMValue::integer(i); }
inline VMValue F(double d) { return VMValue::floating(d); }
inline VMValue R(HeapKey k) { return VMValue::heap(k); }

inline SeqData seq(std::initializer_list<VMValue> xs, SeqKind kind = SeqKind::Vector) {
  return SeqData{VVec(xs), kind};
}
inline VMap vmap(const Heap& heap, std::initializer_list<std::pair<VMValue, VMValue>> entries) {
  VMap m = heap.empty_map();
  for (const auto& [k, v] : entries) m.insert_inplace(k, v);
  return m;
}
inline VSet vset(const Heap& heap, std::initializer_list<VMValue> xs) {
  VSet s = heap.empty_set();
  for (const VMValue& x : xs) s.insert_inplace(x);
  return s;
}
// A closure with no clauses: an identity object.
inline HeapObject closure() { return Closure{}; }

}  // namespace qv::testing
