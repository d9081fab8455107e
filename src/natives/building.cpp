// Map, set and building natives: assoc, dissoc, keys, vals, the map and set
// constructors, conj, into and empty. Every key stored into or removed from
// a map and every element added to a set is first made canonical
// (VM::canonicalize_key), since heap references hash by identity; values are
// stored as they are. Results are new objects, never hash-consed, but for a
// rebuilt variant instance.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "natives/args.hpp"
#include "natives/coll.hpp"
#include "vm/vm.hpp"

namespace qv {
namespace {

// A copy of a target that items are added to (conj, into).
using CollType = std::variant<SeqData, VMap, VSet>;

// The target as a copy, nil as an empty list; nothing for any other value.
std::optional<CollType> target_of(const VM& vm, VMValue v) {
  if (v.is_nil()) return CollType(SeqData{VVec(), SeqKind::List});
  if (const SeqData* seq = vm.seq_of(v)) return CollType(*seq);
  if (const MapObj* m = vm.object_as<MapObj>(v)) return CollType(m->map);
  if (const SetObj* s = vm.object_as<SetObj>(v)) return CollType(s->set);
  return std::nullopt;
}

// Adds one item to a sequence: at the front of a list, the back of a vector.
void add_to_seq(SeqData& seq, VMValue item) {
  if (seq.kind() == SeqKind::List) seq.data.push_front_inplace(item);
  else seq.data.push_back_inplace(item);
}

// Adds one item: to a sequence as above; to a set canonicalised; to a map
// as the entry of a list or vector of at least two elements (its first
// two), any other item skipped.
void add_item(VM& vm, CollType& target, VMValue item) {
  if (auto* seq = std::get_if<SeqData>(&target)) {
    add_to_seq(*seq, item);
  } else if (auto* set = std::get_if<VSet>(&target)) {
    set->insert_inplace(vm.canonicalize_key(item));
  } else if (const SeqData* pair = vm.seq_of(item); pair && pair->data.size() >= 2) {
    VMValue k = pair->data[0], v = pair->data[1];
    std::get<VMap>(target).insert_inplace(vm.canonicalize_key(k), v);
  }
}

// Pays the machine's budget for one argument of a call that may take
// millions ((apply hash-set v)); false once the evaluation is to halt, with
// the halt's error in vm.host.halt_error().
bool pay_argument(VM& vm) { return pay(vm.heap.budget()); }

VMValue store(VM& vm, CollType target) {
  if (auto* seq = std::get_if<SeqData>(&target)) return VMValue::heap(vm.alloc(std::move(*seq)));
  if (auto* set = std::get_if<VSet>(&target)) return VMValue::heap(vm.alloc(SetObj{std::move(*set)}));
  return VMValue::heap(vm.alloc(MapObj{std::get<VMap>(std::move(target))}));
}

// A map entry as a new two-element vector [key value].
VMValue entry_vector(VM& vm, const VMValue& k, const VMValue& v) {
  return vm.make_seq(VVec{k, v}, SeqKind::Vector);
}

// A source of items (into, set), copied (in constant time) out of the heap,
// which the canonical keys made meanwhile may reorganise: the elements of a
// list, vector or set, or a map whose entries are items as new vectors.
using Source = std::variant<VVec, VSet, VMap>;

// The source of nil (no items), a list, vector, set or map; nothing for
// anything else.
std::optional<Source> source_of(const VM& vm, VMValue v) {
  if (v.is_nil()) return Source(VVec());
  if (const SeqData* seq = vm.seq_of(v)) return Source(seq->data);
  if (const SetObj* s = vm.object_as<SetObj>(v)) return Source(s->set);
  if (const MapObj* m = vm.object_as<MapObj>(v)) return Source(m->map);
  return std::nullopt;
}

// Adds every item of the source to the target, asking the host in between;
// a halted build is handed to the collector (abandon_build). The entry
// vectors are fresh: the caller holds collection off.
Result<void, VMError> add_items(VM& vm, CollType& target, const Source& source) {
  auto add = [&](VMValue item) -> Result<void, VMError> {
    if (auto r = vm.host_point(); !r) [[unlikely]] {
      store(vm, std::move(target));
      return r;
    }
    add_item(vm, target, item);
    return {};
  };
  if (const VMap* map = std::get_if<VMap>(&source)) {
    for (const auto& [k, v] : *map)
      if (auto r = add(entry_vector(vm, k, v)); !r) return r;
  } else if (const VSet* set = std::get_if<VSet>(&source)) {
    for (const VMValue& x : *set)
      if (auto r = add(x); !r) return r;
  } else {
    for (const VMValue& x : std::get<VVec>(source))
      if (auto r = add(x); !r) return r;
  }
  return {};
}

// A map built part-way goes to the collector, which frees it a piece at a
// time; then the halt.
NativeResult abandon_map(VM& vm, VMap map) {
  vm.alloc(MapObj{std::move(map)});
  return fail(vm.host.halt_error());
}

NativeResult assoc_map(VM& vm, VMap map, NativeArgs args) {
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    if (!pay_argument(vm)) [[unlikely]]
      return abandon_map(vm, std::move(map));
    insert_entry(map, vm.canonicalize_key(args[i]), args[i + 1]);
  }
  return VMValue::heap(vm.alloc(MapObj{std::move(map)}));
}

NativeResult assoc_vector(VM& vm, VVec items, NativeArgs args) {
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    if (!args[i].is_int()) return type_error("vector index must be integer");
    const int64_t k = args[i].i();
    // An index equal to the length is out of bounds too: assoc never appends.
    if (k < 0 || static_cast<uint64_t>(k) >= items.size())
      return fail(VMError::value_error("vector index out of bounds"));
    items.set_inplace(static_cast<size_t>(k), args[i + 1]);
  }
  return vm.make_seq(std::move(items), SeqKind::Vector);
}

// Pairs whose key is a keyword naming a field replace that field; others
// are skipped. Unchanged, the variant itself comes back.
NativeResult assoc_variant(VM& vm, VariantInstance inst, NativeArgs args) {
  const TypeDef* type = vm.type_registry.get(inst.type_id());
  if (!type) return type_error("unknown variant type");
  const VariantDef* def = inst.variant_index() < type->variants.size() ? &type->variants[inst.variant_index()] : nullptr;
  bool changed = false;
  for (size_t i = 1; def && i + 1 < args.size(); i += 2) {
    if (!args[i].is_keyword()) continue;
    auto it = def->field_index.find(args[i].id());
    if (it == def->field_index.end() || it->second >= inst.fields.size()) continue;
    inst.fields[it->second] = args[i + 1];
    changed = true;
  }
  if (!changed) return args[0];
  return VMValue::heap(vm.heap.intern_variant(std::move(inst)));
}

}  // namespace

// (assoc coll k v [k v ...]): a last key without a value is ignored.
NativeResult native_assoc(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 3)) return fail(*e);
  Heap::NoGc hold(vm.heap);  // canonical keys are made while the map is a local
  VMValue target = args[0];
  if (target.is_nil()) return assoc_map(vm, vm.heap.empty_map(), args);
  if (const MapObj* m = vm.object_as<MapObj>(target)) return assoc_map(vm, m->map, args);
  if (const SeqData* seq = vm.seq_of(target); seq && seq->kind() == SeqKind::Vector)
    return assoc_vector(vm, seq->data, args);
  if (const VariantInstance* inst = vm.object_as<VariantInstance>(target)) return assoc_variant(vm, *inst, args);
  return type_error("assoc requires a map, vector, or variant");
}

// (dissoc map k ...): keys the map does not hold are ignored.
NativeResult native_dissoc(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 2)) return fail(*e);
  const MapObj* m = vm.object_as<MapObj>(args[0]);
  if (!m) return type_error("dissoc requires a map");
  Heap::NoGc hold(vm.heap);  // canonical keys are made while the map is a local
  VMap map = m->map;
  for (size_t i = 1; i < args.size(); ++i) {
    if (!pay_argument(vm)) [[unlikely]]
      return abandon_map(vm, std::move(map));
    map.erase_inplace(vm.canonicalize_key(args[i]));
  }
  return VMValue::heap(vm.alloc(MapObj{std::move(map)}));
}

// (keys map) and (vals map): lists in the map's iteration order (the same
// for both); nil for nil.
NativeResult native_keys(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  if (args[0].is_nil()) return VMValue::nil();
  const MapObj* m = vm.object_as<MapObj>(args[0]);
  if (!m) return type_error("keys requires a map");
  VVec items;
  for (const auto& [k, v] : m->map) {
    if (auto r = vm.host_point(); !r) [[unlikely]]
      return abandon_build(vm, std::move(items), r.error());
    items.push_back_inplace(k);
  }
  return vm.make_seq(std::move(items), SeqKind::List);
}

NativeResult native_vals(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  if (args[0].is_nil()) return VMValue::nil();
  const MapObj* m = vm.object_as<MapObj>(args[0]);
  if (!m) return type_error("vals requires a map");
  VVec items;
  for (const auto& [k, v] : m->map) {
    if (auto r = vm.host_point(); !r) [[unlikely]]
      return abandon_build(vm, std::move(items), r.error());
    items.push_back_inplace(v);
  }
  return vm.make_seq(std::move(items), SeqKind::List);
}

// (hash-map k v ...): later pairs replace earlier values of equal keys.
NativeResult native_hash_map(VM& vm, NativeArgs args) {
  if (args.size() % 2 != 0) return type_error("hash-map requires even number of arguments");
  Heap::NoGc hold(vm.heap);  // canonical keys are made while the map is a local
  VMap map = vm.heap.empty_map();
  for (size_t i = 0; i < args.size(); i += 2) {
    if (!pay_argument(vm)) [[unlikely]]
      return abandon_map(vm, std::move(map));
    map.insert_inplace(vm.canonicalize_key(args[i]), args[i + 1]);
  }
  return VMValue::heap(vm.alloc(MapObj{std::move(map)}));
}

// (hash-set x ...)
NativeResult native_hash_set(VM& vm, NativeArgs args) {
  Heap::NoGc hold(vm.heap);  // canonical elements are made while the set is a local
  VSet set = vm.heap.empty_set();
  for (const VMValue& x : args) {
    if (!pay_argument(vm)) [[unlikely]] {
      vm.alloc(SetObj{std::move(set)});
      return fail(vm.host.halt_error());
    }
    set.insert_inplace(vm.canonicalize_key(x));
  }
  return VMValue::heap(vm.alloc(SetObj{std::move(set)}));
}

// (set coll): a set of coll's items; a string gives its characters.
NativeResult native_set_constructor(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 1)) return fail(*e);
  Heap::NoGc hold(vm.heap);  // items and canonical elements live in locals
  std::optional<Source> source;
  if (const SharedString* s = vm.string_of(args[0])) {
    SharedString text = *s;
    VVec chars;
    if (auto r = push_chars(vm, text, 0, chars); !r) return abandon_build(vm, std::move(chars), r.error());
    source = Source(std::move(chars));
  } else {
    source = source_of(vm, args[0]);
    if (!source) return type_error("seqable required");
  }
  CollType set = vm.heap.empty_set();
  if (auto r = add_items(vm, set, *source); !r) return fail(r.error());
  return store(vm, std::move(set));
}

// (conj coll x ...)
NativeResult native_conj(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 2)) return fail(*e);
  if (const SeqData* seq = vm.seq_of(args[0])) {
    // Nothing to make canonical: only the result allocates.
    if (!can_grow(seq->data.size(), args.size() - 1)) return fail(collection_too_large());
    // Built as the heap object it becomes, so that it moves only into its cell.
    HeapObject out(std::in_place_type<SeqData>, *seq);
    for (size_t i = 1; i < args.size(); ++i) add_to_seq(*std::get_if<SeqData>(&out), args[i]);
    return VMValue::heap(vm.alloc(std::move(out)));
  }
  std::optional<CollType> target = target_of(vm, args[0]);
  if (!target) return type_error("conj requires a collection");
  if (!can_grow(element_count(vm, args[0]), args.size() - 1)) return fail(collection_too_large());
  Heap::NoGc hold(vm.heap);  // canonical keys are made while the copy is a local
  for (size_t i = 1; i < args.size(); ++i) {
    if (!pay_argument(vm)) [[unlikely]] {
      store(vm, std::move(*target));
      return fail(vm.host.halt_error());
    }
    add_item(vm, *target, args[i]);
  }
  return store(vm, std::move(*target));
}

// (into target source): the source is checked before the target; a map
// source gives its entries as [key value] vectors.
NativeResult native_into(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 2)) return fail(*e);
  // Checked before the source's items are walked.
  if (!can_grow(element_count(vm, args[0]), element_count(vm, args[1]))) return fail(collection_too_large());
  Heap::NoGc hold(vm.heap);  // entry vectors and canonical keys live in locals
  std::optional<Source> source = source_of(vm, args[1]);
  if (!source) return type_error("into requires a seqable source");
  std::optional<CollType> target = target_of(vm, args[0]);
  if (!target) return type_error("into requires a collection");
  if (auto r = add_items(vm, *target, *source); !r) return fail(r.error());
  return store(vm, std::move(*target));
}

// (empty coll): an empty collection of coll's kind; nil for nil.
NativeResult native_empty_coll(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  VMValue coll = args[0];
  if (coll.is_nil()) return VMValue::nil();
  if (vm.string_of(coll)) return vm.alloc_string(std::string_view());
  if (const SeqData* seq = vm.seq_of(coll)) return vm.make_seq(VVec(), seq->kind());
  if (vm.object_as<SetObj>(coll)) return VMValue::heap(vm.alloc(SetObj{vm.heap.empty_set()}));
  if (vm.object_as<MapObj>(coll)) return VMValue::heap(vm.alloc(MapObj{vm.heap.empty_map()}));
  return type_error("empty requires a collection");
}

}  // namespace qv
