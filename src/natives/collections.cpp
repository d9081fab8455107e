// Collection natives: element access, counts and membership, and the helpers
// the collection natives share. Indexes and counts are compared as 64-bit
// numbers against lengths, so no count is cut to a 32-bit size first.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "natives/args.hpp"
#include "natives/coll.hpp"
#include "vm/numeric.hpp"
#include "vm/vm.hpp"

namespace qv {
namespace {

// The character of s at a character index as a new one-character string, or
// nothing when the index is out of range (a string has no more characters
// than bytes).
std::optional<VMValue> char_at(VM& vm, const SharedString& s, int64_t index) {
  if (index < 0 || static_cast<uint64_t>(index) >= s.size()) return std::nullopt;
  size_t off = text::byte_offset_of_char(s.view(), static_cast<size_t>(index));
  if (off >= s.size()) return std::nullopt;
  size_t len = text::decode_utf8(s.view(), off).len;
  return vm.alloc_string(s.substr(off, len));
}

// The field of a variant named by a keyword, through the type registry.
std::optional<VMValue> variant_field(const VM& vm, const VariantInstance& inst, VMValue key) {
  if (!key.is_keyword()) return std::nullopt;
  std::optional<uint8_t> at = vm.type_registry.field_position(inst, key.id());
  if (!at) return std::nullopt;
  return inst.fields[*at];
}
// Whether an object could equal, by the language's equality, an object of
// other content: one holding a number (1 equals 1.0), a list or vector (a
// list equals a vector) or a pattern, or one the heap holds under no hash
// (not hash-consed). Objects of other content (strings, maps of keywords to
// strings, ...) equal only their hash-consed selves. Past a bound on the
// objects looked at, the answer is yes.
bool may_equal_other_content(const VM& vm, VMValue canon) {
  constexpr size_t kLook = 64;
  const GcCell* cell = vm.heap.cell(canon.key());
  if (!cell || !cell->has_content_hash()) return true;
  std::vector<VMValue> todo{canon};
  for (size_t seen = 0; !todo.empty(); ++seen) {
    if (seen == kLook) return true;
    const VMValue v = todo.back();
    todo.pop_back();
    if (v.is_int() || v.is_float() || v.is_ratio()) return true;
    const HeapObject* o = v.is_heap() ? vm.heap.get(v.key()) : nullptr;
    if (!o) continue;
    if (std::holds_alternative<SeqData>(*o) || std::holds_alternative<RegexObj>(*o)) return true;
    if (const auto* set = std::get_if<SetObj>(o)) {
      for (const VMValue& x : set->set) todo.push_back(x);
    } else if (const auto* map = std::get_if<MapObj>(o)) {
      for (const auto& [k, x] : map->map) todo.insert(todo.end(), {k, x});
    } else if (const auto* var = std::get_if<VariantInstance>(o)) {
      todo.insert(todo.end(), var->fields.begin(), var->fields.end());
    } else if (const auto* box = std::get_if<KeyBox>(o)) {
      todo.push_back(box->value);
    }
    if (todo.size() > kLook) return true;
  }
  return false;
}

bool valid_index(VMValue key, size_t len) {
  return key.is_int() && key.i() >= 0 && static_cast<uint64_t>(key.i()) < len;
}

}  // namespace

// Whether some element of the set equals the key by the language's
// equality (1 finds 1.0). A set's elements hash so that scalars equal
// across their kinds are found together (ElementHash): a scalar is looked
// for where they sit. An object is looked for as its canonical key, and
// then, only when it could equal an object of other content, by a scan of
// the set's objects.
bool set_has(VM& vm, const VSet& stored, VMValue key) {
  if (!key.is_heap()) {
    // Nothing allocates: the set is looked into where it is, and a copy of
    // its handle, which would take the edit token of a set a loop builds in
    // place, is not made.
    auto equal = [&](const VMValue& x) {
      return x.tag() == key.tag() ? VMValueEq()(x, key) : numeric_equals(x, key);
    };
    return find_equal_scalar(stored, key, equal) != nullptr;
  }
  const VSet set = stored;
  const VMValue canon = vm.canonicalize_key(key);  // may allocate: the set is a copy
  if (set.contains(canon)) return true;
  if (!may_equal_other_content(vm, canon)) return false;
  for (const VMValue& x : set)
    if (x.is_heap() && vm.values_equal(x, canon)) return true;
  return false;
}

size_t clamp_count(int64_t n, size_t len) {
  if (n < 0) return 0;
  return static_cast<uint64_t>(n) >= len ? len : static_cast<size_t>(n);
}

std::unexpected<VMError> abandon_build(VM& vm, VVec built, VMError why) {
  vm.make_seq(std::move(built), SeqKind::List);
  return fail(std::move(why));
}

Result<void, VMError> push_chars(VM& vm, const SharedString& s, uint64_t skip, VVec& out) {
  if (skip >= s.size()) return {};
  size_t off = text::byte_offset_of_char(s.view(), static_cast<size_t>(skip));
  while (off < s.size()) {
    if (auto r = vm.host_point(); !r) return r;
    size_t len = text::decode_utf8(s.view(), off).len;
    out.push_back_inplace(vm.alloc_string(s.substr(off, len)));
    off += len;
  }
  return {};
}

// (nth coll index [default]): the index is checked before the collection.
NativeResult native_nth(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 2)) return fail(*e);
  if (!args[1].is_int()) return type_error("index must be integer");
  VMValue dflt = args.size() >= 3 ? args[2] : VMValue::nil();
  if (args[0].is_nil()) return dflt;
  if (vm.seq_of(args[0])) {
    const VMValue* x = vm.seq_element(args[0], args[1]);
    return x ? *x : dflt;
  }
  if (const SharedString* s = vm.string_of(args[0])) {
    SharedString text = *s;
    return char_at(vm, text, args[1].i()).value_or(dflt);
  }
  return type_error("nth requires a sequence");
}

// (first coll)
NativeResult native_first(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  if (args[0].is_nil()) return VMValue::nil();
  if (const SeqData* seq = vm.seq_of(args[0])) return seq->data.empty() ? VMValue::nil() : seq->data.front();
  return type_error("first requires a sequence");
}

// (last coll)
NativeResult native_last(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  if (args[0].is_nil()) return VMValue::nil();
  if (const SeqData* seq = vm.seq_of(args[0])) return seq->data.empty() ? VMValue::nil() : seq->data.back();
  return type_error("last requires a sequence");
}

// (get coll key [default]): never fails but for its count; whatever cannot
// be looked up gives the default. A set gives back the key argument itself.
NativeResult native_get(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 2)) return fail(*e);
  VMValue coll = args[0], key = args[1];
  VMValue dflt = args.size() >= 3 ? args[2] : VMValue::nil();
  if (vm.seq_of(coll)) {
    const VMValue* x = vm.seq_element(coll, key);
    return x ? *x : dflt;
  }
  if (const MapObj* m = vm.object_as<MapObj>(coll)) {
    if (m->map.empty()) return dflt;
    VMap map = m->map;  // canonicalising the key may allocate
    return vm.map_get(map, key).value_or(dflt);
  }
  if (const SetObj* s = vm.object_as<SetObj>(coll)) return set_has(vm, s->set, key) ? key : dflt;
  if (const VariantInstance* inst = vm.object_as<VariantInstance>(coll))
    return variant_field(vm, *inst, key).value_or(dflt);
  return dflt;
}

// (contains? coll key): a valid index of a list or vector, a key of a map,
// an element of a set by the language's equality (see set_has).
NativeResult native_contains(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 2)) return fail(*e);
  VMValue coll = args[0], key = args[1];
  if (coll.is_nil()) return VMValue::boolean(false);
  if (const SeqData* seq = vm.seq_of(coll)) return VMValue::boolean(valid_index(key, seq->data.size()));
  if (const MapObj* m = vm.object_as<MapObj>(coll)) {
    VMap map = m->map;  // canonicalising the key may allocate
    return VMValue::boolean(vm.map_get(map, key).has_value());
  }
  if (const SetObj* s = vm.object_as<SetObj>(coll)) return VMValue::boolean(set_has(vm, s->set, key));
  return type_error("contains? requires a map, set, or vector");
}

// (count coll): characters of a string, elements of a collection.
uint64_t element_count(const VM& vm, VMValue coll) {
  if (const SeqData* seq = vm.seq_of(coll)) return seq->data.size();
  if (const SetObj* set = vm.object_as<SetObj>(coll)) return set->set.size();
  if (const MapObj* m = vm.object_as<MapObj>(coll)) return m->map.size();
  return 0;
}

NativeResult native_count(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  VMValue coll = args[0];
  uint64_t n = 0;
  if (coll.is_nil()) n = 0;
  else if (const SharedString* s = vm.string_of(coll)) n = text::char_count(s->view());
  else if (const SeqData* seq = vm.seq_of(coll)) n = seq->data.size();
  else if (const SetObj* set = vm.object_as<SetObj>(coll)) n = set->set.size();
  else if (const MapObj* m = vm.object_as<MapObj>(coll)) n = m->map.size();
  else return type_error("count requires a collection");
  return VMValue::integer(static_cast<int64_t>(n));
}

// (empty? coll): a string is empty when it has no bytes.
NativeResult native_empty(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  VMValue coll = args[0];
  if (coll.is_nil()) return VMValue::boolean(true);
  if (const SharedString* s = vm.string_of(coll)) return VMValue::boolean(s->size() == 0);
  if (const SeqData* seq = vm.seq_of(coll)) return VMValue::boolean(seq->data.empty());
  if (const SetObj* set = vm.object_as<SetObj>(coll)) return VMValue::boolean(set->set.empty());
  if (const MapObj* m = vm.object_as<MapObj>(coll)) return VMValue::boolean(m->map.empty());
  return type_error("empty? requires a collection");
}

}  // namespace qv
