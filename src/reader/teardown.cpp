#include "reader/teardown.hpp"

#include <utility>

namespace qv {

namespace {

// Moves copies of v's children onto the work list; v's own references to
// them go with v.
void take_children(const Value& v, std::vector<Value>& work) {
  switch (v.tag()) {
    case ValueTag::List:
      for (const Value& e : *v.as_list()) work.push_back(e);
      return;
    case ValueTag::Vector:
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
    if (!budget.pay()) return false;
    Value v = std::move(values.back());
    values.pop_back();
    take_children(v, values);
  }
  return true;
}

}  // namespace qv
