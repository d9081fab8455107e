#include "reader/teardown.hpp"

#include <algorithm>
#include <utility>

namespace qv {

namespace {

// A longer vector or list goes back as its two halves, which share its
// nodes: no step copies or frees more than this many elements.
constexpr size_t kWholeUpTo = 1024;

bool split_long(const PVector<Value>& items, std::vector<Value>& work) {
  if (items.size() <= kWholeUpTo) return false;
  auto [front, back] = items.split(items.size() / 2);
  work.push_back(Value::vector(std::move(front)));
  work.push_back(Value::vector(std::move(back)));
  return true;
}

// What taking v's children costs: about a step an element.
uint32_t children_steps(const Value& v) {
  size_t n = 0;
  switch (v.tag()) {
    case ValueTag::List: n = v.as_list()->len(); break;
    case ValueTag::Vector: n = v.as_vector()->size(); break;
    case ValueTag::Map: n = 2 * v.as_map()->size(); break;
    case ValueTag::Set: n = v.as_set()->size(); break;
    default: break;
  }
  return static_cast<uint32_t>(std::min(n, kWholeUpTo));
}

// Moves copies of v's children onto the work list; v's own references to
// them go with v.
void take_children(const Value& v, std::vector<Value>& work) {
  switch (v.tag()) {
    case ValueTag::List:
      if (split_long(v.as_list()->iter(), work)) return;
      for (const Value& e : *v.as_list()) work.push_back(e);
      return;
    case ValueTag::Vector:
      if (split_long(*v.as_vector(), work)) return;
      for (const Value& e : *v.as_vector()) work.push_back(e);
      return;
    case ValueTag::Map:
      for (const auto& [k, x] : *v.as_map()) {
        work.push_back(k);
        work.push_back(x);
      }
      return;
    case ValueTag::Set:
      for (const Value& e : *v.as_set()) work.push_back(e);
      return;
    case ValueTag::Meta: work.push_back(*v.as_meta()->value); return;
    default: return;
  }
}

}  // namespace

bool free_in_steps(std::vector<Value>& values, StepBudget& budget) {
  while (!values.empty()) {
    if (!budget.pay(1 + children_steps(values.back()))) return false;
    Value v = std::move(values.back());
    values.pop_back();
    take_children(v, values);
  }
  return true;
}

}  // namespace qv
