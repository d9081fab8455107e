// JournalData: a machine value's data in a form that belongs to no machine,
// so that an agent journal can hand a recorded value to any runtime. Strings,
// symbols, keywords, regular expressions and collections are kept by
// content; a collection shared by several places of the value (v2 = [v1 v1])
// is kept once, so converting out and back takes time in proportion to the
// value's distinct collections and their parts, not to its unfolded size
// (a string is kept at each place that holds it, its text shared). Both
// directions walk without recursion: any nesting converts. Both pay a
// budget, when given one, and end early once it says stop.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/shared_string.hpp"
#include "base/step_budget.hpp"
#include "heap/heap_object.hpp"
#include "heap/value.hpp"
#include "vm/vm.hpp"

namespace qv {

class JournalData {
 public:
  // The data of a machine value; none when the value holds something that
  // means nothing outside its machine: a closure, atom, effect,
  // continuation, optic, variant instance or native function. None also
  // when the budget said stop (stopped(budget) then holds).
  static std::optional<JournalData> from_machine(const VM& vm, VMValue v, StepBudget* budget = nullptr);

  // The data as a new value of the machine, stored without collecting (the
  // caller uses it before the machine collects); map keys and set elements
  // are hash-consed as the machine keeps them. Nil when the budget said stop.
  VMValue to_machine(VM& vm, StepBudget* budget = nullptr) const;

 private:
  // One part of the data: a scalar held inline, or a reference to a text,
  // pattern, ratio or collection kept beside the parts.
  struct Item {
    enum class Kind : uint8_t { Nil, Bool, Int, Float, Ratio, Symbol, Keyword, String, Regex, Node };
    Kind kind = Kind::Nil;
    // Bool: 0 or 1; Ratio: into ratios_; Symbol, Keyword: into names_;
    // String: into texts_; Regex: into regexes_; Node: into nodes_.
    uint32_t index = 0;
    int64_t a = 0;  // Int; Float's bits
  };
  // A collection. Its parts are the next `count` items after those of the
  // nodes before it: the elements of a sequence or set, the keys and values
  // of a map alternately. Every node comes after the nodes its parts refer
  // to.
  struct Node {
    HeapKind kind = HeapKind::Seq;
    SeqKind seq_kind = SeqKind::List;
    uint64_t count = 0;
  };
  class Builder;
  class Placer;

  Item root_;
  std::vector<Node> nodes_;
  std::vector<Item> items_;
  std::vector<SharedString> names_;
  std::vector<SharedString> texts_;
  std::vector<std::shared_ptr<const Regex>> regexes_;
  std::vector<std::pair<int64_t, int64_t>> ratios_;
};

}  // namespace qv
