// The intern tables and the heap's structural equality.
#include <bit>
#include <variant>

#include "heap/content_hash.hpp"
#include "heap/equality.hpp"
#include "heap/heap.hpp"

namespace qv {
namespace {

using namespace content_hash;

// The heap's structural equality: same tags, floats by IEEE equality, the
// same key equal without a look, same object kinds only, lists never equal
// vectors, identity objects (closures, atoms, optics, ...) never equal.
struct StructuralPolicy {
  const Heap& heap;

  const HeapObject* resolve(HeapKey k) const { return heap.get(k); }

  Verdict values(const VMValue& a, const VMValue& b) const {
    if (a.tag() != b.tag()) return Verdict::Unequal;
    if (a.is_heap()) return a.key() == b.key() ? Verdict::Equal : Verdict::Walk;
    return VMValueEq()(a, b) ? Verdict::Equal : Verdict::Unequal;
  }

  Verdict objects(const HeapObject& a, const HeapObject& b) const {
    if (a.index() != b.index()) return Verdict::Unequal;
    switch (kind_of(a)) {
      case HeapKind::String:
        return std::get<StringObj>(a).text == std::get<StringObj>(b).text ? Verdict::Equal
                                                                           : Verdict::Unequal;
      case HeapKind::Seq:
        return std::get<SeqData>(a).kind() == std::get<SeqData>(b).kind() ? Verdict::Walk
                                                                       : Verdict::Unequal;
      case HeapKind::Variant:
        return std::get<VariantInstance>(a).tag == std::get<VariantInstance>(b).tag
                   ? Verdict::Walk
                   : Verdict::Unequal;
      case HeapKind::Set:
      case HeapKind::Map: return Verdict::Walk;
      default: return Verdict::Unequal;
    }
  }

  // Members are usually canonical keys, so the member itself is found by its
  // hash; only a heap reference that is not there needs the scan (an equal
  // object may sit under another key). A scalar equals only what VMValueEq
  // equates, so one that is not there is absent.
  Probe probe_set(const VSet& second, const VMValue& element) const {
    if (second.contains(element)) return {Probe::Found};
    return element.is_heap() ? Probe{} : Probe{Probe::Absent};
  }
  Probe probe_map(const VMap& second, const VMValue& key) const {
    if (const VMValue* v = second.find(key)) return {Probe::Found, v};
    return key.is_heap() ? Probe{} : Probe{Probe::Absent};
  }
};

}  // namespace


bool Heap::values_equal(const VMValue& a, const VMValue& b) const {
  StructuralPolicy policy{*this};
  return EqualityWalk<StructuralPolicy>(policy).values_equal(a, b);
}

bool Heap::structurally_equal(const HeapObject& a, const HeapObject& b) const {
  StructuralPolicy policy{*this};
  return EqualityWalk<StructuralPolicy>(policy).objects_equal(a, b);
}

Heap::InternTable* Heap::table_for(HeapKind kind) {
  switch (kind) {
    case HeapKind::String: return &string_intern_;
    case HeapKind::Seq: return &seq_intern_;
    case HeapKind::Set: return &set_intern_;
    case HeapKind::Map: return &map_intern_;
    case HeapKind::Variant: return &variant_intern_;
    default: return nullptr;
  }
}

std::optional<HeapKey> Heap::find_interned(const HeapObject& obj, uint64_t hash) {
  InternTable* table = table_for(kind_of(obj));
  if (!table) return std::nullopt;
  auto it = table->find(hash);
  if (it == table->end() || !interned_live(it->second)) return std::nullopt;
  const HeapObject* existing = get(it->second);
  if (!structurally_equal(obj, *existing)) return std::nullopt;
  return it->second;
}

HeapKey Heap::intern_object(HeapObject obj) {
  // No hash, from a walk that the budget stopped as from an unhashable
  // part: a plain object, for a value that its evaluation's end discards.
  // (The structural equality below pays nothing: a stopped one would make
  // a second interned object of equal content.)
  std::optional<uint64_t> h = compute_collection_hash(obj);
  if (!h) return alloc_no_gc(std::move(obj));
  if (std::optional<HeapKey> found = find_interned(obj, *h)) return *found;
  InternTable* table = table_for(kind_of(obj));
  HeapKey k = store(std::move(obj), h);
  (*table)[*h] = k;
  return k;
}

HeapKey Heap::intern_seq(SeqData seq) { return intern_object(std::move(seq)); }
HeapKey Heap::intern_set(VSet set) { return intern_object(SetObj{std::move(set)}); }
HeapKey Heap::intern_map(VMap map) { return intern_object(MapObj{std::move(map)}); }
HeapKey Heap::intern_variant(VariantInstance v) { return intern_object(std::move(v)); }

HeapKey Heap::intern_string(SharedString s) {
  uint64_t h = string_hash(kInternString, s);
  if (auto it = string_intern_.find(h); it != string_intern_.end() && interned_live(it->second)) {
    const HeapObject* existing = get(it->second);
    const auto* str = existing ? std::get_if<StringObj>(existing) : nullptr;
    if (str && str->text == s) return it->second;
  }
  HeapKey k = store(StringObj{std::move(s)}, h);
  string_intern_[h] = k;
  return k;
}

void Heap::forget_interned(const GcCell& cell, HeapKey key) {
  InternTable* t = table_for(kind_of(cell.obj));
  if (!t) return;
  auto it = t->find(cell.content_hash());
  if (it != t->end() && it->second == key) t->erase(it);
}

}  // namespace qv
