// Collection natives: element access, sequences and building.
// Results are new objects, never hash-consed; a persistent structure read
// from the heap is copied (in constant time) before anything is allocated.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/text.hpp"
#include "natives/args.hpp"
#include "natives/natives.hpp"
#include "vm/vm.hpp"

namespace qv {
namespace {

// A count argument as a length: negative counts as 0.
size_t clamp_count(int64_t n) { return n < 0 ? 0 : static_cast<size_t>(n); }

// The character of s at a character index as a new one-character string, or
// nothing when the index is out of range.
std::optional<VMValue> char_at(VM& vm, const SharedString& s, int64_t index) {
  if (index < 0) return std::nullopt;
  size_t off = text::byte_offset_of_char(s.view(), static_cast<size_t>(index));
  if (off >= s.size()) return std::nullopt;
  size_t len = text::decode_utf8(s.view(), off).len;
  return vm.alloc_string(s.substr(off, len));
}

// Appends one new one-character string for each character of s after the
// first `skip` characters.
void push_chars(VM& vm, const SharedString& s, size_t skip, VVec& out) {
  size_t off = text::byte_offset_of_char(s.view(), skip);
  while (off < s.size()) {
    size_t len = text::decode_utf8(s.view(), off).len;
    out.push_back_inplace(vm.alloc_string(s.substr(off, len)));
    off += len;
  }
}

// The field of a variant named by a keyword, through the type registry.
std::optional<VMValue> variant_field(const VM& vm, const VariantInstance& inst, VMValue key) {
  if (!key.is_keyword()) return std::nullopt;
  const TypeDef* type = vm.type_registry.get(inst.type_id());
  if (!type || inst.variant_index() >= type->variants.size()) return std::nullopt;
  const VariantDef& def = type->variants[inst.variant_index()];
  auto it = def.field_index.find(key.id());
  if (it == def.field_index.end() || it->second >= inst.fields.size()) return std::nullopt;
  return inst.fields[it->second];
}

}  // namespace

// (nth coll index [default]): the index is checked before the collection.
NativeResult native_nth(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 2)) return fail(*e);
  if (!args[1].is_int()) return type_error("index must be integer");
  int64_t index = args[1].i();
  VMValue dflt = args.size() >= 3 ? args[2] : VMValue::nil();
  if (args[0].is_nil()) return dflt;
  if (const SharedString* s = vm.string_of(args[0])) {
    SharedString text = *s;
    return char_at(vm, text, index).value_or(dflt);
  }
  if (const SeqData* seq = vm.seq_of(args[0])) {
    if (index < 0 || static_cast<uint64_t>(index) >= seq->data.size()) return dflt;
    return seq->data[static_cast<size_t>(index)];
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

// (rest coll): all but the first element, in a sequence of coll's kind.
NativeResult native_rest(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  if (args[0].is_nil()) return vm.make_seq(VVec(), SeqKind::List);
  if (const SeqData* seq = vm.seq_of(args[0])) {
    SeqKind kind = seq->kind;
    return vm.make_seq(seq->data.drop(1), kind);
  }
  return type_error("rest requires a sequence");
}

// (cons x coll): a list of x followed by coll's elements (a string's
// characters as one-character strings).
NativeResult native_cons(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 2)) return fail(*e);
  VMValue coll = args[1];
  VVec items;
  if (const SeqData* seq = vm.seq_of(coll)) {
    items = seq->data;
  } else if (const SharedString* s = vm.string_of(coll)) {
    SharedString text = *s;
    push_chars(vm, text, 0, items);
  } else if (!coll.is_nil()) {
    return type_error("cons requires a sequence");
  }
  return vm.make_seq(items.push_front(args[0]), SeqKind::List);
}

// (get coll key [default]): never fails but for its count; whatever cannot
// be looked up gives the default.
NativeResult native_get(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 2)) return fail(*e);
  VMValue coll = args[0], key = args[1];
  VMValue dflt = args.size() >= 3 ? args[2] : VMValue::nil();
  if (const SeqData* seq = vm.seq_of(coll)) {
    if (!key.is_int() || key.i() < 0 || static_cast<uint64_t>(key.i()) >= seq->data.size()) return dflt;
    return seq->data[static_cast<size_t>(key.i())];
  }
  if (const MapObj* m = vm.object_as<MapObj>(coll)) {
    if (m->map.empty()) return dflt;
    VMap map = m->map;  // canonicalising the key may allocate
    return vm.map_get(map, key).value_or(dflt);
  }
  if (const SetObj* s = vm.object_as<SetObj>(coll)) {
    for (const VMValue& x : s->set)
      if (vm.values_equal(x, key)) return key;
    return dflt;
  }
  if (const VariantInstance* inst = vm.object_as<VariantInstance>(coll))
    return variant_field(vm, *inst, key).value_or(dflt);
  return dflt;
}

// (drop n coll): coll without its first n elements, in a sequence of its
// kind; a string gives a list of its remaining characters.
NativeResult native_drop(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 2)) return fail(*e);
  if (!args[0].is_int()) return type_error("drop requires integer count");
  size_t n = clamp_count(args[0].i());
  VMValue coll = args[1];
  if (coll.is_nil()) return vm.make_seq(VVec(), SeqKind::List);
  if (const SeqData* seq = vm.seq_of(coll)) {
    SeqKind kind = seq->kind;
    return vm.make_seq(seq->data.drop(n), kind);
  }
  if (const SharedString* s = vm.string_of(coll)) {
    SharedString text = *s;
    VVec items;
    push_chars(vm, text, n, items);
    return vm.make_seq(std::move(items), SeqKind::List);
  }
  return type_error("drop requires a sequence");
}

// (list x ...)
NativeResult native_list_constructor(VM& vm, NativeArgs args) {
  return vm.make_seq(VVec::from_range(args.begin(), args.end()), SeqKind::List);
}

// (concat coll ...): one list of the elements of every nil, list or vector
// argument, in order.
NativeResult native_concat(VM& vm, NativeArgs args) {
  VVec items;
  for (const VMValue& a : args) {
    if (a.is_nil()) continue;
    const SeqData* seq = vm.seq_of(a);
    if (!seq) return type_error("concat requires sequences");
    items = items.concat(seq->data);
  }
  return vm.make_seq(std::move(items), SeqKind::List);
}

// (vec coll): a new vector of coll's elements.
NativeResult native_vec(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  if (args[0].is_nil()) return vm.make_seq(VVec(), SeqKind::Vector);
  if (const SeqData* seq = vm.seq_of(args[0])) return vm.make_seq(seq->data, SeqKind::Vector);
  return type_error("vec requires a sequence");
}

}  // namespace qv
