/*
 * Flattens a machine value into arrays and rebuilds it from them. Builder appends a collection
 * only after those it holds, and Placer depends on that order: one pass from front to back finds
 * each part ready when its holder is built. A node does not store where its items start; the
 * reader keeps a running sum of the counts. Placer first marks the forms each node is needed in,
 * plain or hash-consed, and builds a node twice when both are wanted.
 */
#include "runtime/journal_data.hpp"

#include <bit>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qv {

namespace {

bool is_collection(const HeapObject& obj) {
  HeapKind k = kind_of(obj);
  return k == HeapKind::Seq || k == HeapKind::Set || k == HeapKind::Map;
}

// The node number of each collection appended so far: open addressing with
// linear probing over one array, version 0 marking a free slot (no live
// object's key has it).
class NodeIndex {
 public:
  std::optional<uint32_t> find(HeapKey k) const {
    // An empty table has no usable mask, as its size minus one would wrap. Otherwise the probe
    // ends, because insert leaves at least half of the slots free.
    if (slots_.empty()) return std::nullopt;
    for (size_t i = home(k);; i = (i + 1) & mask()) {
      if (slots_[i].key.version == 0) return std::nullopt;
      if (slots_[i].key == k) return slots_[i].node;
    }
  }
  void insert(HeapKey k, uint32_t node) {
    // Keeps the table at most half full: 16 slots take 8 entries, and the ninth doubles them to
    // 32. The size stays a power of two, which mask() needs. The key must not be present yet,
    // since place() does not compare keys.
    if (2 * (used_ + 1) > slots_.size()) grow();
    place(k, node);
    ++used_;
  }

 private:
  struct Slot {
    HeapKey key;
    uint32_t node = 0;
  };
  size_t mask() const { return slots_.size() - 1; }
  size_t home(HeapKey k) const { return HeapKeyHash()(k) & mask(); }
  void place(HeapKey k, uint32_t node) {
    size_t i = home(k);
    while (slots_[i].key.version != 0) i = (i + 1) & mask();
    slots_[i] = Slot{k, node};
  }
  void grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.empty() ? 16 : 2 * slots_.size()));
    for (const Slot& s : old) {
      if (s.key.version != 0) place(s.key, s.node);
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

}  // namespace

// Walks a machine value depth first with an explicit stack and appends each
// collection as a node once all the collections it holds have been appended.
class JournalData::Builder {
 public:
  Builder(const VM& vm, StepBudget* budget) : vm_(vm), payer_(budget) {}

  std::optional<JournalData> build(VMValue v) {
    // A scalar or string skips the walk and becomes the root item with no nodes. A collection is
    // in the index after its walk, so item() then finds it as a node.
    if (const HeapObject* obj = collection(v); obj && !walk(v.key())) return std::nullopt;
    auto root = item(v);
    if (!root) return std::nullopt;
    out_.root_ = *root;
    return std::move(out_);
  }

 private:
  // A collection whose parts are being appended.
  struct Open {
    HeapKey key;
    std::vector<VMValue> parts;
    size_t next = 0;
  };

  // The collection v refers to, if it refers to one not yet appended.
  const HeapObject* collection(VMValue v) const {
    // Null does not mean failure: the value may be a scalar, a string, a collection already
    // appended or something without a data form. item() tells these apart when the holder is
    // closed.
    if (!v.is_heap()) return nullptr;
    const HeapObject* obj = vm_.heap.get(v.key());
    if (!obj || !is_collection(*obj) || index_.find(v.key())) return nullptr;
    return obj;
  }

  // Appends the collection and every collection it holds; false when
  // something in it has no data form, or when the budget said stop.
  bool walk(HeapKey root) {
    std::vector<Open> stack;
    open(root, *vm_.heap.get(root), stack);
    while (!stack.empty()) {
      Open& top = stack.back();
      if (top.next < top.parts.size()) {
        if (!payer_.step()) return false;
        // The part is copied and next advanced before open() is called, because pushing onto the
        // stack can move its entries and leave top dangling. The loop fetches top again on the
        // next round.
        VMValue part = top.parts[top.next++];
        if (const HeapObject* obj = collection(part)) open(part.key(), *obj, stack);
        continue;
      }
      if (!close(top)) return false;
      stack.pop_back();
    }
    return true;
  }

  static void open(HeapKey key, const HeapObject& obj, std::vector<Open>& stack) {
    Open o{key, {}};
    if (const auto* seq = std::get_if<SeqData>(&obj)) {
      o.parts.assign(seq->data.begin(), seq->data.end());
    } else if (const auto* set = std::get_if<SetObj>(&obj)) {
      o.parts.assign(set->set.begin(), set->set.end());
    } else {
      const VMap& map = std::get<MapObj>(obj).map;
      o.parts.reserve(2 * map.size());
      // Keys and values alternate, so {a 1, b 2} gives the four parts a, 1, b, 2. Placer tells
      // keys from values by this even and odd position.
      for (const auto& [k, v] : map) {
        o.parts.push_back(k);
        o.parts.push_back(v);
      }
    }
    stack.push_back(std::move(o));
  }

  // Appends a collection whose parts are all known.
  bool close(const Open& o) {
    const HeapObject& obj = *vm_.heap.get(o.key);
    Node n;
    n.kind = kind_of(obj);
    n.count = o.parts.size();
    if (const auto* seq = std::get_if<SeqData>(&obj)) n.seq_kind = seq->kind();
    // The collections inside are closed by now, so these items land side by side. For [1 [2 3]]
    // the inner node 0 stores 2, 3 and the outer node 1 then stores 1, node 0; the items of node 1
    // start at 2, the count of node 0.
    for (const VMValue& part : o.parts) {
      auto it = item(part);
      if (!it) return false;
      out_.items_.push_back(*it);
    }
    index_.insert(o.key, static_cast<uint32_t>(out_.nodes_.size()));
    out_.nodes_.push_back(n);
    return true;
  }

  // A scalar, a string or pattern, or a collection already appended.
  std::optional<Item> item(VMValue v) {
    using K = Item::Kind;
    switch (v.tag()) {
      case VTag::Nil: return Item{};
      case VTag::Bool: return Item{K::Bool, v.b() ? 1u : 0u, 0};
      case VTag::Int: return Item{K::Int, 0, v.i()};
      // The bit pattern is stored, so -0.0 and NaN need no special case.
      case VTag::Float: return Item{K::Float, 0, std::bit_cast<int64_t>(v.f())};
      case VTag::Ratio:
        out_.ratios_.emplace_back(v.numer(), v.denom());
        return Item{K::Ratio, static_cast<uint32_t>(out_.ratios_.size() - 1), 0};
      case VTag::Symbol: return Item{K::Symbol, name(v.id()), 0};
      case VTag::Keyword: return Item{K::Keyword, name(v.id()), 0};
      case VTag::HeapRef: return heap_item(v.key());
      case VTag::NativeFn: break;
    }
    return std::nullopt;
  }

  std::optional<Item> heap_item(HeapKey key) {
    using K = Item::Kind;
    if (auto node = index_.find(key)) return Item{K::Node, *node, 0};
    const HeapObject* obj = vm_.heap.get(key);
    if (!obj) return std::nullopt;
    if (const auto* s = std::get_if<StringObj>(obj)) {
      out_.texts_.push_back(s->text);
      return Item{K::String, static_cast<uint32_t>(out_.texts_.size() - 1), 0};
    }
    if (const auto* r = std::get_if<RegexObj>(obj)) {
      out_.regexes_.push_back(r->regex);
      return Item{K::Regex, static_cast<uint32_t>(out_.regexes_.size() - 1), 0};
    }
    // One such object, however deep, fails the whole conversion: close() and walk() pass the
    // failure up, and the arrays filled so far are dropped.
    return std::nullopt;
  }

  uint32_t name(uint32_t id) {
    // The current size is the number a new name would get, and it is used only if the id was not
    // seen before. A symbol and a keyword with the same id share one entry; the item's kind tells
    // them apart.
    auto [it, added] = name_of_.try_emplace(id, static_cast<uint32_t>(out_.names_.size()));
    if (added) out_.names_.emplace_back(vm_.interner.text(id));
    return it->second;
  }

  const VM& vm_;
  CountingPayer payer_;
  JournalData out_;
  NodeIndex index_;
  std::unordered_map<uint32_t, uint32_t> name_of_;
};

std::optional<JournalData> JournalData::from_machine(const VM& vm, VMValue v, StepBudget* budget) {
  return Builder(vm, budget).build(v);
}

// Builds the machine's objects node by node, children first. Nothing here
// collects: every object is stored with alloc_no_gc or the heap's own intern
// operations.
class JournalData::Placer {
 public:
  Placer(const JournalData& data, VM& vm, StepBudget* budget)
      : d_(data), vm_(vm), payer_(budget), plain_(data.nodes_.size()), keyed_(data.nodes_.size()) {}

  VMValue place() {
    std::vector<uint8_t> wanted = wanted_forms();
    uint64_t first = 0;
    for (size_t i = 0; i < d_.nodes_.size(); ++i) {
      const Node& n = d_.nodes_[i];
      // In [v #{v}] the node of v is wanted both ways and gets two objects, one for the sequence
      // and one for the set.
      if (wanted[i] & kPlain) plain_[i] = node(n, first, false);
      if (wanted[i] & kKeyed) keyed_[i] = node(n, first, true);
      // A node is finished even if the budget runs out midway, since part() ignores the result of
      // step(); the stop is noticed here, before the next node.
      if (payer_.stopped()) return VMValue::nil();
      first += n.count;
    }
    return value(d_.root_, false);
  }

 private:
  static constexpr uint8_t kPlain = 1, kKeyed = 2;

  // Which nodes are wanted plain (the root, the parts of sequences, map
  // values) and which hash-consed (map keys, set elements).
  std::vector<uint8_t> wanted_forms() const {
    std::vector<uint8_t> wanted(d_.nodes_.size(), 0);
    auto want = [&](const Item& it, uint8_t how) {
      if (it.kind == Item::Kind::Node) wanted[it.index] |= how;
    };
    want(d_.root_, kPlain);
    uint64_t first = 0;
    for (const Node& n : d_.nodes_) {
      for (uint64_t i = 0; i < n.count; ++i) {
        // The form depends on the holder's kind alone, not on how the holder itself is wanted:
        // even a hash-consed sequence takes its elements plain. That is why one pass over the
        // nodes is enough.
        bool key = n.kind == HeapKind::Set || (n.kind == HeapKind::Map && i % 2 == 0);
        want(d_.items_[first + i], key ? kKeyed : kPlain);
      }
      first += n.count;
    }
    return wanted;
  }

  VMValue value(const Item& item, bool as_key) {
    using K = Item::Kind;
    Heap& heap = vm_.heap;
    switch (item.kind) {
      case K::Nil: return VMValue::nil();
      case K::Bool: return VMValue::boolean(item.index != 0);
      case K::Int: return VMValue::integer(item.a);
      case K::Float: return VMValue::floating(std::bit_cast<double>(item.a));
      case K::Ratio: return VMValue::ratio(d_.ratios_[item.index].first, d_.ratios_[item.index].second);
      // Interned by text, because the recording machine's id for the name need not be this
      // machine's.
      case K::Symbol: return VMValue::symbol(vm_.interner.intern(d_.names_[item.index]));
      case K::Keyword: return VMValue::keyword(vm_.interner.intern(d_.names_[item.index]));
      case K::String: {
        const SharedString& text = d_.texts_[item.index];
        return VMValue::heap(as_key ? heap.intern_string(text) : heap.alloc_no_gc(StringObj{text}));
      }
      // Patterns have a single form, so as_key makes no difference here.
      case K::Regex: return VMValue::heap(heap.alloc_no_gc(RegexObj{d_.regexes_[item.index]}));
      case K::Node: return as_key ? keyed_[item.index] : plain_[item.index];
    }
    return VMValue::nil();
  }

  VMValue node(const Node& n, uint64_t first, bool as_key) {
    Heap& heap = vm_.heap;
    auto part = [&](uint64_t i, bool key) {
      payer_.step();
      return value(d_.items_[first + i], key);
    };
    switch (n.kind) {
      case HeapKind::Seq: {
        VVec data;
        for (uint64_t i = 0; i < n.count; ++i) data.push_back_inplace(part(i, false));
        SeqData seq{std::move(data), n.seq_kind};
        return VMValue::heap(as_key ? heap.intern_seq(std::move(seq)) : heap.alloc_no_gc(std::move(seq)));
      }
      case HeapKind::Set: {
        VSet set = heap.empty_set();
        for (uint64_t i = 0; i < n.count; ++i) set.insert_inplace(part(i, true));
        return VMValue::heap(as_key ? heap.intern_set(std::move(set)) : heap.alloc_no_gc(SetObj{std::move(set)}));
      }
      case HeapKind::Map: {
        VMap map = heap.empty_map();
        // Takes the parts in pairs: a count of 4 maps item 0 to item 1 and item 2 to item 3,
        // counted from first.
        for (uint64_t i = 0; i + 1 < n.count; i += 2) map.insert_inplace(part(i, true), part(i + 1, false));
        return VMValue::heap(as_key ? heap.intern_map(std::move(map)) : heap.alloc_no_gc(MapObj{std::move(map)}));
      }
      default: break;
    }
    return VMValue::nil();
  }

  const JournalData& d_;
  VM& vm_;
  CountingPayer payer_;
  // Indexed by node number and filled only in the forms wanted. The references held here are not
  // registered as roots, so a collection during placing could free the objects behind them.
  std::vector<VMValue> plain_, keyed_;
};

VMValue JournalData::to_machine(VM& vm, StepBudget* budget) const { return Placer(*this, vm, budget).place(); }

}  // namespace qv
