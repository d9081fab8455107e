#include "heap/set_matching.hpp"

#include <algorithm>
#include <utility>

namespace qv {

SetMatching::Step SetMatching::start(const VSet& first, const VSet& second, const VMValue* lost, ClassOf class_of,
                                     const void* classes, StepBudget* budget) {
  const Step kUnequal{Step::Unequal, {}, {}};
  if (lost && !has_class_mate(second, *lost, class_of, classes)) return kUnequal;
  std::vector<Member> members;
  members.reserve(first.size() + second.size());
  bool classless = false;
  for (const VSet* s : {&first, &second}) {
    for (const VMValue& v : *s) {
      if (!pay(budget)) [[unlikely]]
        return kUnequal;
      const std::optional<uint64_t> cls = class_of(classes, v);
      classless = classless || !cls;
      members.push_back({cls.value_or(0), s == &second, v});
    }
  }
  // Members without a class may equal any: all go in one.
  if (classless)
    for (Member& m : members) m.cls = 0;
  if (!group(std::move(members), second)) return kUnequal;
  return next(budget);
}

// Whether the second holds a scalar of lost's class where one equal to it
// would sit. The place may hold any other member (a lookup stops at the
// first entry it meets), which is no reason to class every member.
bool SetMatching::has_class_mate(const VSet& second, const VMValue& lost, ClassOf class_of, const void* classes) {
  const std::optional<uint64_t> cls = class_of(classes, lost);
  return find_equal_scalar(second, lost, [&](const VMValue& e) {
    if (e.is_heap()) return false;
    const std::optional<uint64_t> other = class_of(classes, e);
    return !cls || !other || *cls == *other;
  });
}

// Sorts the members into groups by class; false when a class holds more
// members of one set than of the other.
bool SetMatching::group(std::vector<Member> members, const VSet& second) {
  std::sort(members.begin(), members.end(), [](const Member& x, const Member& y) { return x.cls < y.cls; });
  groups_.clear();
  for (size_t i = 0, end = 0; i < members.size(); i = end) {
    Group g;
    for (end = i; end < members.size() && members[end].cls == members[i].cls; ++end)
      (members[end].of_second ? g.b : g.a).push_back(members[end].value);
    if (g.a.size() != g.b.size()) return false;
    if (!std::all_of(g.a.begin(), g.a.end(), [&](const VMValue& v) { return second.contains(v); }))
      groups_.push_back(std::move(g));
  }
  if (!groups_.empty()) start_group();
  return true;
}

// The last group becomes the current one, its members that both sets hold
// paired with themselves (the same value is equal to itself: VMValueEq
// holds no NaN equal to itself).
void SetMatching::start_group() {
  const Group& g = groups_.back();
  const uint32_t k = size();
  partner_a_.assign(k, -1);
  partner_b_.assign(k, -1);
  seen_.assign(k, 0);
  stamp_ = 0;
  root_ = 0;
  path_.clear();
  known_.clear();
  std::unordered_map<VMValue, uint32_t, VMValueHash, VMValueEq> in_b;
  for (uint32_t j = 0; j < k; ++j) in_b.emplace(g.b[j], j);
  for (uint32_t i = 0; i < k; ++i)
    if (auto it = in_b.find(g.a[i]); it != in_b.end()) link(i, it->second);
}

void SetMatching::link(uint32_t i, uint32_t j) {
  partner_a_[i] = static_cast<int32_t>(j);
  partner_b_[j] = static_cast<int32_t>(i);
}

void SetMatching::answer(bool equal) { known_[pair_index(path_.back())] = equal; }

SetMatching::Step SetMatching::next(StepBudget* budget) {
  for (;;) {
    if (!pay(budget)) [[unlikely]]
      return {Step::Unequal, {}, {}};
    if (groups_.empty()) return {Step::Equal, {}, {}};
    if (path_.empty()) {
      while (root_ < size() && partner_a_[root_] >= 0) ++root_;
      if (root_ == size()) {
        groups_.pop_back();
        if (!groups_.empty()) start_group();
        continue;
      }
      ++stamp_;
      path_.push_back({root_, 0});
    }
    Level& at = path_.back();
    if (at.j == size()) {
      // No path through this member: back to the level that reached it.
      path_.pop_back();
      if (path_.empty()) return {Step::Unequal, {}, {}};  // the root stays alone
      ++path_.back().j;
      continue;
    }
    if (seen_[at.j] == stamp_) {
      ++at.j;
      continue;
    }
    auto it = known_.find(pair_index(at));
    if (it == known_.end()) return {Step::Compare, groups_.back().a[at.a], groups_.back().b[at.j]};
    if (!it->second) {
      ++at.j;
      continue;
    }
    seen_[at.j] = stamp_;
    if (const int32_t owner = partner_b_[at.j]; owner >= 0) {
      path_.push_back({static_cast<uint32_t>(owner), 0});
      continue;
    }
    // A free member: each level of the path takes the member it tries.
    for (const Level& l : path_) link(l.a, l.j);
    path_.clear();
  }
}

}  // namespace qv
