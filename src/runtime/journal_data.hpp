// JournalData: a machine value's data in a form that belongs to no machine,
// so that an agent journal can hand a recorded value to any runtime. Strings,
// symbols, keywords, regular expressions and collections are kept by
// content; a part shared by several places of the value (v2 = [v1 v1]) is
// kept once, so converting out and back takes time in proportion to the
// value's distinct objects, not to its unfolded size. Both directions walk
// without recursion: any nesting converts.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/shared_string.hpp"
#include "heap/heap_object.hpp"
#include "heap/value.hpp"
#include "vm/vm.hpp"

namespace qv {

class JournalData {
 public:
  // The data of a machine value; none when the value holds something that
  // means nothing outside its machine: a closure, atom, effect,
  // continuation, optic, variant instance or native function.
  static std::optional<JournalData> from_machine(const VM& vm, VMValue v);

  // The data as a new value of the machine, stored without collecting (the
  // caller uses it before the machine collects); map keys and set elements
  // are hash-consed as the machine keeps them.
  VMValue to_machine(VM& vm) const;

 private:
  // One part of the data: a scalar held inline, or a reference to a node.
  struct Item {
    enum class Kind : uint8_t { Nil, Bool, Int, Float, Ratio, Symbol, Keyword, Node };
    Kind kind = Kind::Nil;
    uint32_t index = 0;  // Bool: 0 or 1; Symbol, Keyword: into names_; Node: into nodes_
    int64_t a = 0;       // Int; Ratio's numerator; Float's bits
    int64_t b = 0;       // Ratio's denominator
  };
  // A string, regular expression or collection. Its parts are
  // items_[first, first + count): the elements of a sequence or set, the
  // keys and values of a map alternately. Every node comes after the nodes
  // its parts refer to.
  struct Node {
    HeapKind kind = HeapKind::String;
    SeqKind seq_kind = SeqKind::List;
    uint64_t first = 0;
    uint64_t count = 0;
    SharedString text;
    std::shared_ptr<const Regex> regex;
  };
  class Builder;

  VMValue item_value(VM& vm, const Item& item, const std::vector<VMValue>& plain,
                     const std::vector<VMValue>& keyed, bool as_key) const;
  VMValue make_node(VM& vm, const Node& node, const std::vector<VMValue>& plain,
                    const std::vector<VMValue>& keyed, bool as_key) const;

  Item root_;
  std::vector<Node> nodes_;
  std::vector<Item> items_;
  std::vector<SharedString> names_;
};

}  // namespace qv
