// SetMatching: whether the members of two sets pair one to one, each with
// an equal member of the other, when equality is not transitive (2^53+1 =
// 2^53.0 = 2^53, but 2^53+1 differs from 2^53). The equality walk turns to
// it for a set pair whose members it could not all pair by its shortcuts.
//
// Members can pair only within their class (equal members share a class),
// so each class is matched apart; a class whose members of the first the
// second holds itself pairs them with themselves, and needs no matching.
// Within a class the matching grows by augmenting paths (Kuhn): the
// members both sets hold start paired with themselves, and each member of
// the first without a partner looks for a path that frees one. A member for
// which no path exists leaves the sets unequal (no pairing of all exists).
//
// The matching knows nothing of equality: it asks its caller for each pair
// it needs compared (Compare) and is told the outcome (answer), once for
// each pair, so that a caller which walks nested values on explicit stacks
// can hand the pair to its walk and come back.
#pragma once
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/step_budget.hpp"
#include "heap/value.hpp"

namespace qv {

class SetMatching {
 public:
  struct Member {
    uint64_t cls;
    bool of_second;
    VMValue value;
  };
  struct Step {
    enum Kind : uint8_t { Unequal, Equal, Compare } kind;
    VMValue a, b;  // Compare: the member of the first and of the second
  };

  // A member's class: equal members have the same class; none: the member
  // may equal any other. Asked of the caller's `classes`.
  using ClassOf = std::optional<uint64_t> (*)(const void* classes, const VMValue& v);

  // Begins the matching of the members of two sets, given the member of
  // the first that found no partner when it is a scalar (`lost`, else
  // nullptr): the answer at once, or the first pair to compare. Unequal
  // at once when no scalar of `lost`'s class sits in the second where one
  // equal to it would, or when a class holds more members of one set than
  // of the other.
  Step start(const VSet& first, const VSet& second, const VMValue* lost, ClassOf class_of, const void* classes,
             StepBudget* budget);
  // What is needed next: the answer, or a pair to compare. After Compare,
  // call answer() before next() again. Each step of the search is paid to
  // the budget; stopped, it answers Unequal, which is not to be used.
  Step next(StepBudget* budget);
  void answer(bool equal);

 private:
  struct Group {
    std::vector<VMValue> a, b;  // the members of the first, of the second
  };
  // One step of the search from a root: member a of the first tries the
  // members of the second from index j on.
  struct Level {
    uint32_t a, j;
  };

  static bool has_class_mate(const VSet& second, const VMValue& lost, ClassOf class_of, const void* classes);
  bool group(std::vector<Member> members, const VSet& second);
  void start_group();
  uint32_t size() const { return static_cast<uint32_t>(groups_.back().a.size()); }
  uint64_t pair_index(const Level& l) const { return uint64_t{l.a} * size() + l.j; }
  void link(uint32_t i, uint32_t j);

  std::vector<Group> groups_;  // left to match, the current one last
  std::vector<int32_t> partner_a_, partner_b_;  // -1: none yet
  std::vector<uint32_t> seen_;                  // a member of b's search stamp
  uint32_t stamp_ = 0;                          // the current search's
  uint32_t root_ = 0;                           // the next member of a to pair
  std::vector<Level> path_;                     // the current search
  std::unordered_map<uint64_t, bool> known_;    // pairs compared in this group
};

}  // namespace qv
