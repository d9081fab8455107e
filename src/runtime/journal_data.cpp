#include "runtime/journal_data.hpp"

#include <bit>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qv {

// Walks a machine value depth first with an explicit stack and appends each
// object as a node once all the objects it holds have been appended.
class JournalData::Builder {
 public:
  explicit Builder(const VM& vm) : vm_(vm) {}

  std::optional<JournalData> build(VMValue v) {
    if (v.is_heap() && !node_of_.contains(v.key()) && !walk(v.key())) return std::nullopt;
    auto root = item(v);
    if (!root) return std::nullopt;
    out_.root_ = *root;
    return std::move(out_);
  }

 private:
  // An object whose parts are being appended.
  struct Open {
    HeapKey key;
    std::vector<VMValue> parts;
    size_t next = 0;
  };

  // Appends the object and everything it holds; false when something in it
  // has no data form.
  bool walk(HeapKey root) {
    std::vector<Open> stack;
    if (!open(root, stack)) return false;
    while (!stack.empty()) {
      Open& top = stack.back();
      if (top.next < top.parts.size()) {
        VMValue part = top.parts[top.next++];
        if (part.is_heap() && !node_of_.contains(part.key()) && !open(part.key(), stack)) return false;
        continue;
      }
      if (!close(top)) return false;
      stack.pop_back();
    }
    return true;
  }

  // Starts an object: a string or regular expression is appended at once,
  // a collection is pushed with its parts.
  bool open(HeapKey key, std::vector<Open>& stack) {
    const HeapObject* obj = vm_.heap.get(key);
    if (!obj) return false;
    switch (kind_of(*obj)) {
      case HeapKind::String: {
        Node n;
        n.text = std::get<StringObj>(*obj).text;
        append(key, std::move(n));
        return true;
      }
      case HeapKind::Regex: {
        Node n;
        n.kind = HeapKind::Regex;
        n.regex = std::get<RegexObj>(*obj).regex;
        append(key, std::move(n));
        return true;
      }
      case HeapKind::Seq: {
        const VVec& data = std::get<SeqData>(*obj).data;
        stack.push_back(Open{key, std::vector<VMValue>(data.begin(), data.end())});
        return true;
      }
      case HeapKind::Set: {
        const VSet& set = std::get<SetObj>(*obj).set;
        stack.push_back(Open{key, std::vector<VMValue>(set.begin(), set.end())});
        return true;
      }
      case HeapKind::Map: {
        Open o{key, {}};
        o.parts.reserve(2 * std::get<MapObj>(*obj).map.size());
        for (const auto& [k, v] : std::get<MapObj>(*obj).map) {
          o.parts.push_back(k);
          o.parts.push_back(v);
        }
        stack.push_back(std::move(o));
        return true;
      }
      default: return false;
    }
  }

  // Appends a collection whose parts are all known.
  bool close(const Open& o) {
    const HeapObject& obj = *vm_.heap.get(o.key);
    Node n;
    n.kind = kind_of(obj);
    n.first = out_.items_.size();
    n.count = o.parts.size();
    if (const auto* seq = std::get_if<SeqData>(&obj)) n.seq_kind = seq->kind();
    for (const VMValue& part : o.parts) {
      auto it = item(part);
      if (!it) return false;
      out_.items_.push_back(*it);
    }
    append(o.key, std::move(n));
    return true;
  }

  void append(HeapKey key, Node n) {
    node_of_.emplace(key, static_cast<uint32_t>(out_.nodes_.size()));
    out_.nodes_.push_back(std::move(n));
  }

  // A scalar, or an object already appended.
  std::optional<Item> item(VMValue v) {
    using K = Item::Kind;
    switch (v.tag()) {
      case VTag::Nil: return Item{};
      case VTag::Bool: return Item{K::Bool, v.b() ? 1u : 0u, 0, 0};
      case VTag::Int: return Item{K::Int, 0, v.i(), 0};
      case VTag::Float: return Item{K::Float, 0, std::bit_cast<int64_t>(v.f()), 0};
      case VTag::Ratio: return Item{K::Ratio, 0, v.numer(), v.denom()};
      case VTag::Symbol: return Item{K::Symbol, name(v.id()), 0, 0};
      case VTag::Keyword: return Item{K::Keyword, name(v.id()), 0, 0};
      case VTag::HeapRef: {
        auto it = node_of_.find(v.key());
        if (it == node_of_.end()) return std::nullopt;
        return Item{K::Node, it->second, 0, 0};
      }
      case VTag::NativeFn: break;
    }
    return std::nullopt;
  }

  uint32_t name(uint32_t id) {
    auto [it, added] = name_of_.try_emplace(id, static_cast<uint32_t>(out_.names_.size()));
    if (added) out_.names_.emplace_back(vm_.interner.text(id));
    return it->second;
  }

  const VM& vm_;
  JournalData out_;
  std::unordered_map<HeapKey, uint32_t, HeapKeyHash> node_of_;
  std::unordered_map<uint32_t, uint32_t> name_of_;
};

std::optional<JournalData> JournalData::from_machine(const VM& vm, VMValue v) { return Builder(vm).build(v); }

VMValue JournalData::to_machine(VM& vm) const {
  // Which nodes are wanted plain (the root, the parts of sequences, map
  // values) and which hash-consed (map keys, set elements).
  std::vector<uint8_t> wanted(nodes_.size(), 0);
  constexpr uint8_t kPlain = 1, kKeyed = 2;
  auto want = [&](const Item& it, uint8_t how) {
    if (it.kind == Item::Kind::Node) wanted[it.index] |= how;
  };
  want(root_, kPlain);
  for (const Node& n : nodes_) {
    for (uint64_t i = 0; i < n.count; ++i) {
      bool key = n.kind == HeapKind::Set || (n.kind == HeapKind::Map && i % 2 == 0);
      want(items_[n.first + i], key ? kKeyed : kPlain);
    }
  }
  // Children come first, so one pass in order builds every node.
  std::vector<VMValue> plain(nodes_.size()), keyed(nodes_.size());
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (wanted[i] & kPlain) plain[i] = make_node(vm, nodes_[i], plain, keyed, false);
    if (wanted[i] & kKeyed) keyed[i] = make_node(vm, nodes_[i], plain, keyed, true);
  }
  return item_value(vm, root_, plain, keyed, false);
}

VMValue JournalData::item_value(VM& vm, const Item& item, const std::vector<VMValue>& plain,
                                const std::vector<VMValue>& keyed, bool as_key) const {
  using K = Item::Kind;
  switch (item.kind) {
    case K::Nil: return VMValue::nil();
    case K::Bool: return VMValue::boolean(item.index != 0);
    case K::Int: return VMValue::integer(item.a);
    case K::Float: return VMValue::floating(std::bit_cast<double>(item.a));
    case K::Ratio: return VMValue::ratio(item.a, item.b);
    case K::Symbol: return VMValue::symbol(vm.interner.intern(names_[item.index]));
    case K::Keyword: return VMValue::keyword(vm.interner.intern(names_[item.index]));
    case K::Node: return as_key ? keyed[item.index] : plain[item.index];
  }
  return VMValue::nil();
}

// Nothing here collects: every object is stored with alloc_no_gc or the
// heap's own intern operations.
VMValue JournalData::make_node(VM& vm, const Node& node, const std::vector<VMValue>& plain,
                               const std::vector<VMValue>& keyed, bool as_key) const {
  Heap& heap = vm.heap;
  auto part = [&](uint64_t i, bool key) { return item_value(vm, items_[node.first + i], plain, keyed, key); };
  switch (node.kind) {
    case HeapKind::String:
      return VMValue::heap(as_key ? heap.intern_string(node.text) : heap.alloc_no_gc(StringObj{node.text}));
    case HeapKind::Regex: return VMValue::heap(heap.alloc_no_gc(RegexObj{node.regex}));
    case HeapKind::Seq: {
      VVec data;
      for (uint64_t i = 0; i < node.count; ++i) data.push_back_inplace(part(i, false));
      SeqData seq{std::move(data), node.seq_kind};
      return VMValue::heap(as_key ? heap.intern_seq(std::move(seq)) : heap.alloc_no_gc(std::move(seq)));
    }
    case HeapKind::Set: {
      VSet set = heap.empty_set();
      for (uint64_t i = 0; i < node.count; ++i) set.insert_inplace(part(i, true));
      return VMValue::heap(as_key ? heap.intern_set(std::move(set)) : heap.alloc_no_gc(SetObj{std::move(set)}));
    }
    case HeapKind::Map: {
      VMap map = heap.empty_map();
      for (uint64_t i = 0; i + 1 < node.count; i += 2) map.insert_inplace(part(i, true), part(i + 1, false));
      return VMValue::heap(as_key ? heap.intern_map(std::move(map)) : heap.alloc_no_gc(MapObj{std::move(map)}));
    }
    default: break;
  }
  return VMValue::nil();
}

}  // namespace qv
