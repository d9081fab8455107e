#include "reader/teardown.hpp"

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <utility>

namespace qv {

namespace {

// A child that holds nothing of its own (nil, a boolean, a number) goes
// with its container; any other waits on the work list.
void keep(std::vector<Value>& work, const Value& v) {
  if (v.tag() > ValueTag::Float) work.push_back(v);
}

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

// A larger map or set goes back without its first kWholeUpTo entries, which
// are taken out onto the work list: erasing them frees the nodes they
// leave empty, so no step frees more than that many entries either. (Every
// key read from a text equals itself, so each erasure finds its entry.)
template <class Coll, class Take>
void split_large(Value v, std::vector<Value>& work, Take take) {
  auto repr = std::move(v).take_repr();
  Coll& c = std::get<Coll>(repr);
  std::vector<Value> keys;
  keys.reserve(kWholeUpTo);
  const size_t rest = work.size();
  work.push_back(Value());  // the rest of c, once it is known
  for (const auto& e : c) {
    if (keys.size() == kWholeUpTo) break;
    keys.push_back(take(e, work));
  }
  const size_t before = c.size();
  for (const Value& k : keys) c.erase_inplace(k);
  for (const Value& k : keys) keep(work, k);
  if (c.size() == before) {
    // No key was found again (made elsewhere, unequal to itself): the rest
    // goes whole, lest the same entries be taken forever.
    for (const auto& e : c) keep(work, take(e, work));
    c = Coll();
  }
  if constexpr (std::is_same_v<Coll, Value::Map>) work[rest] = Value::map(std::move(c));
  else work[rest] = Value::set(std::move(c));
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
void take_children(Value v, std::vector<Value>& work) {
  switch (v.tag()) {
    case ValueTag::List:
      if (split_long(v.as_list()->iter(), work)) return;
      for (const Value& e : *v.as_list()) keep(work, e);
      return;
    case ValueTag::Vector:
      if (split_long(*v.as_vector(), work)) return;
      for (const Value& e : *v.as_vector()) keep(work, e);
      return;
    case ValueTag::Map:
      if (v.as_map()->size() > kWholeUpTo) {
        split_large<Value::Map>(std::move(v), work, [](const auto& e, std::vector<Value>& w) {
          keep(w, e.second);
          return e.first;
        });
        return;
      }
      for (const auto& [k, x] : *v.as_map()) {
        keep(work, k);
        keep(work, x);
      }
      return;
    case ValueTag::Set:
      if (v.as_set()->size() > kWholeUpTo) {
        split_large<Value::Set>(std::move(v), work, [](const Value& e, std::vector<Value>&) { return e; });
        return;
      }
      for (const Value& e : *v.as_set()) keep(work, e);
      return;
    case ValueTag::Meta: work.push_back(v.as_meta()->value()); return;
    default: return;
  }
}

}  // namespace

bool free_in_steps(std::vector<Value>& values, StepBudget& budget) {
  while (!values.empty()) {
    if (!budget.pay(1 + children_steps(values.back()))) return false;
    Value v = std::move(values.back());
    values.pop_back();
    take_children(std::move(v), values);
  }
  return true;
}

}  // namespace qv
