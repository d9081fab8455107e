// Import of a compiled unit's scratch heap, and the shifting of prototype
// indices in imported closure templates.
#include <algorithm>
#include <unordered_set>
#include <utility>
#include <variant>

#include "heap/heap.hpp"
#include "heap/refs.hpp"

namespace qv {
namespace {

void remap_key(HeapKey& k, const KeyMap& map) {
  if (auto it = map.find(k); it != map.end()) k = it->second;
}
VMValue remapped(const VMValue& v, const KeyMap& map) {
  if (!v.is_heap()) return v;
  auto it = map.find(v.key());
  return it == map.end() ? v : VMValue::heap(it->second);
}

// Rewrites every heap reference inside an object (for_each_ref) whose key is
// in the map. Maps and sets are rebuilt in this heap's node space (an
// imported one's nodes belong to the other heap). Stopped, it leaves the
// object part rewritten, for the caller to drop.
struct Remapper {
  const KeyMap& map;
  const Heap& heap;
  CountingPayer& payer;
  void value(VMValue& v) const {
    if (payer.step()) v = remapped(v, map);
  }
  void key(HeapKey& k) const {
    if (payer.step()) remap_key(k, map);
  }
  void elements(VVec& d) const {
    for (size_t i = 0; i < d.size(); ++i) {
      if (!payer.step()) return;
      const VMValue& v = d[i];
      if (v.is_heap() && map.contains(v.key())) d.set_inplace(i, remapped(v, map));
    }
  }
  void elements(VSet& s) const {
    VSet out = heap.empty_set();
    for (const VMValue& v : s) {
      if (!payer.step()) return;
      out.insert_inplace(remapped(v, map));
    }
    s = std::move(out);
  }
  void elements(VMap& m) const {
    VMap out = heap.empty_map();
    for (const auto& [k, v] : m) {
      if (!payer.step()) return;
      out.insert_inplace(remapped(k, map), remapped(v, map));
    }
    m = std::move(out);
  }
};

// False when the budget stopped it.
bool remap_refs(HeapObject& obj, const KeyMap& map, const Heap& heap, StepBudget* budget) {
  CountingPayer payer(budget);
  Remapper r{map, heap, payer};
  for_each_ref(obj, r);
  return !payer.stopped();
}

// Whether every key an object refers to is already mapped or is not a live
// key of the source heap (a key foreign to it, left as it is); it stops
// looking at the first one that is not.
struct SettledCheck {
  const Heap& source;
  const KeyMap& map;
  CountingPayer& payer;
  bool settled = true;
  bool going() { return settled && payer.step(); }
  void see(const VMValue& v) {
    if (v.is_heap()) see(v.key());
  }
  void see(HeapKey k) {
    if (!map.contains(k) && source.get(k)) settled = false;
  }
  void value(const VMValue& v) {
    if (going()) see(v);
  }
  void key(HeapKey k) {
    if (going()) see(k);
  }
  void elements(const VVec& d) {
    for (const VMValue& v : d) {
      if (!going()) return;
      see(v);
    }
  }
  void elements(const VSet& s) {
    for (const VMValue& v : s) {
      if (!going()) return;
      see(v);
    }
  }
  void elements(const VMap& m) {
    for (const auto& [k, v] : m) {
      if (!going()) return;
      see(k);
      see(v);
    }
  }
};

// Whether the object's references are settled (SettledCheck); none when
// the budget stopped the look.
std::optional<bool> refs_settled(const HeapObject& obj, const Heap& source, const KeyMap& map, StepBudget* budget) {
  CountingPayer payer(budget);
  SettledCheck check{source, map, payer};
  for_each_ref(obj, check);
  if (payer.stopped()) return std::nullopt;
  return check.settled;
}

}  // namespace

// Visits the source's slots in index order. Interning stores elements before
// their container and the scratch heap never frees, so a hash-consed object
// normally meets its children already mapped: it is remapped at once and,
// when this heap already interns an equal object, mapped onto that object
// instead of being moved. Every other object moves and is remapped once all
// keys are known. Only hash-consed kinds are ever merged, never closure
// templates, so shifting the prototype indices of the map's values later
// touches imported templates only.
KeyMap Heap::import_from(Heap&& other) {
  Heap source = std::move(other);
  KeyMap map;
  import_from(source, map, nullptr);
  return map;
}

// The intern tables learn the unit's new hash-consed objects only at the
// end (its own objects are all distinct, so none of them merges onto
// another): an import that the budget stops, between two cells or inside
// one, leaves the objects it moved unreachable and unfound, for a
// collection to free.
bool Heap::import_from(Heap& source, KeyMap& map, StepBudget* budget) {
  constexpr uint32_t kPayEvery = 1024;  // cells
  // Every object the walk meets must be live.
  if (source.sweeping_) source.sweep_on(nullptr);
  // Sized for every object at once: growing a map of millions of entries
  // rehashes them all in one go.
  map.reserve(source.objects_.size());
  std::vector<HeapKey> moved_later;
  std::vector<HeapKey> interned;
  for (uint32_t i = 1; i < source.objects_.slot_count(); ++i) {
    if (i % kPayEvery == 0 && !pay(budget, kPayEvery)) return false;
    GcCell* c = source.objects_.at(i);
    if (!c) continue;
    if (!import_cell(std::move(*c), source.objects_.key_at(i), source, map, moved_later, budget, &interned))
      return false;
  }
  if (!finish_moved(moved_later, map, budget)) return false;
  for (HeapKey k : interned) {
    const GcCell* c = objects_.get(k);
    register_interned(*table_for(kind_of(c->obj)), c->content_hash(), k);
  }
  return true;
}

// The same walk over the reachable objects only, in slot order, copying
// each cell.
KeyMap Heap::import_reachable(const Heap& source, std::span<const HeapKey> roots) {
  std::vector<HeapKey> worklist(roots.begin(), roots.end());
  std::unordered_set<HeapKey, HeapKeyHash> seen;
  std::vector<HeapKey> reachable;
  while (!worklist.empty()) {
    HeapKey k = worklist.back();
    worklist.pop_back();
    const HeapObject* o = source.get(k);
    if (!o || !seen.insert(k).second) continue;
    reachable.push_back(k);
    trace_object(*o, worklist);
  }
  std::sort(reachable.begin(), reachable.end(), [](HeapKey a, HeapKey b) { return a.index < b.index; });
  KeyMap map;
  std::vector<HeapKey> moved_later;
  for (HeapKey k : reachable) import_cell(GcCell(*source.objects_.get(k)), k, source, map, moved_later, nullptr);
  finish_moved(moved_later, map, nullptr);
  return map;
}

// Remaps the moved objects' references, then the intern tables learn the
// moved hash-consed objects, so the cost follows the unit, not the heap.
// Stopped in the remapping, no table has learnt any of them.
bool Heap::finish_moved(const std::vector<HeapKey>& moved, const KeyMap& map, StepBudget* budget) {
  for (HeapKey k : moved)
    if (!pay(budget) || !remap_refs(*for_write(k), map, *this, budget)) return false;
  for (HeapKey k : moved) {
    const GcCell* c = objects_.get(k);
    if (InternTable* table = c->has_content_hash() ? table_for(kind_of(c->obj)) : nullptr)
      register_interned(*table, c->content_hash(), k);
  }
  return true;
}

bool Heap::import_cell(GcCell cell, HeapKey old, const Heap& source, KeyMap& map, std::vector<HeapKey>& moved_later,
                       StepBudget* budget, std::vector<HeapKey>* interned) {
  if (cell.has_content_hash()) {
    std::optional<bool> settled = refs_settled(cell.obj, source, map, budget);
    if (!settled) return false;
    if (*settled) {
      std::optional<HeapKey> k = import_interned(cell, map, budget, interned);
      if (k) map.emplace(old, *k);
      return k.has_value();
    }
  }
  HeapKey k = store(std::move(cell.obj), cell.content_hash_if_any());
  map.emplace(old, k);
  moved_later.push_back(k);
  return true;
}

std::optional<HeapKey> Heap::import_interned(GcCell& cell, const KeyMap& map, StepBudget* budget,
                                             std::vector<HeapKey>* interned) {
  if (!remap_refs(cell.obj, map, *this, budget)) return std::nullopt;
  uint64_t hash = cell.content_hash();
  if (std::optional<HeapKey> twin = find_interned(cell.obj, hash)) return *twin;
  InternTable* table = table_for(kind_of(cell.obj));
  HeapKey k = store(std::move(cell.obj), hash);
  if (table && interned) interned->push_back(k);
  else if (table) register_interned(*table, hash, k);
  return k;
}

void Heap::offset_proto_refs(uint32_t base, const std::vector<HeapKey>& keys) {
  for (HeapKey k : keys) {
    const HeapObject* o = get(k);
    const auto* t = o ? std::get_if<ClosureTemplate>(o) : nullptr;
    if (!t || !t->clauses) continue;
    // The clause array may be shared: shift a copy of it.
    auto clauses = std::make_shared<std::vector<ClauseInfo>>(*t->clauses);
    for (ClauseInfo& c : *clauses) {
      c.proto_idx += base;
      if (c.guard_proto_idx) *c.guard_proto_idx += base;
    }
    for_write<ClosureTemplate>(k)->clauses = std::move(clauses);
  }
}

}  // namespace qv
