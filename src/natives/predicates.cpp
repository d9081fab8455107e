// The native `type` and the type predicates.
#include <string>
#include <string_view>

#include "natives/args.hpp"
#include "natives/predicates.hpp"
#include "vm/vm.hpp"

namespace qv {
namespace {

// Names by storage kind alone. "list" and "variant" are fallbacks: heap_kind settles sequences
// itself, and comes here for a variant when its type is not registered.
std::string_view heap_kind_name(HeapKind k) {
  switch (k) {
    case HeapKind::String: return "string";
    case HeapKind::Seq: return "list";  // refined by the caller
    case HeapKind::Set: return "set";
    case HeapKind::Map: return "map";
    case HeapKind::Closure: return "fn";
    case HeapKind::ClosureTemplate: return "closure-template";
    case HeapKind::Continuation: return "continuation";
    case HeapKind::Atom: return "atom";
    case HeapKind::Optic: return "optic";
    case HeapKind::KeyBox: return "keybox";
    case HeapKind::Regex: return "regex";
    case HeapKind::Effect: return "effect";
    case HeapKind::Variant: return "variant";  // refined by the caller
  }
  return "unknown";
}

// A native function gives "fn", the same name as a closure, so `type` does not tell them apart.
// native_type handles heap references before calling this, so HeapRef has no name of its own.
std::string_view scalar_kind_name(VTag t) {
  switch (t) {
    case VTag::Nil: return "nil";
    case VTag::Bool: return "bool";
    case VTag::Int: return "int";
    case VTag::Float: return "float";
    case VTag::Ratio: return "ratio";
    case VTag::Symbol: return "symbol";
    case VTag::Keyword: return "keyword";
    case VTag::NativeFn: return "fn";
    case VTag::HeapRef: break;
  }
  return "unknown";
}

VMValue keyword(VM& vm, std::string_view name) { return VMValue::keyword(vm.interner.intern(name)); }

// The kind name of a live heap object: a sequence by its kind, a variant by
// the name of its type when the type is registered.
VMValue heap_kind(VM& vm, const HeapObject& o) {
  if (const auto* seq = std::get_if<SeqData>(&o)) return keyword(vm, seq->kind() == SeqKind::List ? "list" : "vector");
  if (const auto* inst = std::get_if<VariantInstance>(&o)) {
    // The type's name is copied into a string first, so keyword does not intern a view into the
    // interner's own text. For a type the registry does not know, control falls through to the
    // plain "variant".
    if (const TypeDef* type = vm.type_registry.get(inst->type_id()))
      return keyword(vm, std::string(vm.interner.text(type->name)));
  }
  return keyword(vm, heap_kind_name(kind_of(o)));
}

// The first operand, for the predicates that take any count.
std::optional<VMValue> first(NativeArgs args) {
  // No operand is not an error for these predicates: each turns the empty optional into false.
  // Operands after the first are ignored.
  if (args.empty()) return std::nullopt;
  return args[0];
}

// One test covers several cases: no operand, and a value for which object_as finds no T, both give
// false.
template <class T>
bool is_live(const VM& vm, std::optional<VMValue> v) {
  return v && vm.object_as<T>(*v) != nullptr;
}

// Lists and vectors share SeqData and differ in their kind, so the object's type alone would not
// separate them.
bool is_seq_of(const VM& vm, std::optional<VMValue> v, SeqKind kind) {
  const SeqData* seq = v ? vm.seq_of(*v) : nullptr;
  return seq && seq->kind() == kind;
}

VMValue truth(bool b) { return VMValue::boolean(b); }

}  // namespace

// (type x)
NativeResult native_type(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 1)) return fail(*e);
  const VMValue x = args[0];
  if (!x.is_heap()) return keyword(vm, scalar_kind_name(x.tag()));
  // A reference whose object the heap no longer finds is reported as "unknown" instead of raising
  // an error.
  const HeapObject* o = vm.heap.get(x.key());
  if (!o) return keyword(vm, "unknown");
  return heap_kind(vm, *o);
}

// An absent operand does not count as nil: called with no arguments, this gives false.
NativeResult native_nil(VM&, NativeArgs args) {
  auto x = first(args);
  return truth(x && x->is_nil());
}
// Takes in ints, floats and ratios, so it holds wherever the int, float or ratio predicate does.
NativeResult native_number(VM&, NativeArgs args) {
  auto x = first(args);
  return truth(x && (x->is_int() || x->is_float() || x->is_ratio()));
}
NativeResult native_string(VM& vm, NativeArgs args) { return truth(is_live<StringObj>(vm, first(args))); }
NativeResult native_keyword_pred(VM&, NativeArgs args) {
  auto x = first(args);
  return truth(x && x->is_keyword());
}
NativeResult native_symbol_pred(VM&, NativeArgs args) {
  auto x = first(args);
  return truth(x && x->is_symbol());
}
// A native function or a live closure; keywords and sets, though callable,
// are not functions.
NativeResult native_fn(VM& vm, NativeArgs args) {
  auto x = first(args);
  return truth(x && (x->is_native() || is_live<Closure>(vm, x)));
}
// nil is neither a list nor a vector here, although native_coll accepts it.
NativeResult native_list(VM& vm, NativeArgs args) { return truth(is_seq_of(vm, first(args), SeqKind::List)); }
NativeResult native_vector(VM& vm, NativeArgs args) { return truth(is_seq_of(vm, first(args), SeqKind::Vector)); }
NativeResult native_map(VM& vm, NativeArgs args) { return truth(is_live<MapObj>(vm, first(args))); }
NativeResult native_set(VM& vm, NativeArgs args) { return truth(is_live<SetObj>(vm, first(args))); }
// nil or a live list, vector, set or map; a string is no collection here.
NativeResult native_coll(VM& vm, NativeArgs args) {
  auto x = first(args);
  return truth(x && (x->is_nil() || is_live<SeqData>(vm, x) || is_live<SetObj>(vm, x) || is_live<MapObj>(vm, x)));
}
NativeResult native_ratio_pred(VM&, NativeArgs args) {
  auto x = first(args);
  return truth(x && x->is_ratio());
}

// Unlike the predicates above, this one raises an error when called with no operand, but it still
// ignores extra ones.
NativeResult native_effect_pred(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  return truth(is_live<Effect>(vm, args[0]));
}
// Exactly one operand is required, and the tag decides, not the numeric value: 2 gives true, while
// the float 2.0 gives false.
NativeResult native_int_pred(VM&, NativeArgs args) {
  if (auto e = check_exact(args, 1)) return fail(*e);
  return truth(args[0].is_int());
}
NativeResult native_float_pred(VM&, NativeArgs args) {
  if (auto e = check_exact(args, 1)) return fail(*e);
  return truth(args[0].is_float());
}
// A keyword counts as an optic although `type` names it "keyword", so the two natives can differ
// on the same value. Other values, such as an integer index, give false unless they are live optic
// objects.
NativeResult native_optic_pred(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 1)) return fail(*e);
  return truth(args[0].is_keyword() || is_live<OpticKind>(vm, args[0]));
}

}  // namespace qv
