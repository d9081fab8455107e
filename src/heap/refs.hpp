// The references each kind of heap object holds, described once. Everything
// that follows references goes through for_each_ref: the collector's marking
// and Heap::trace_object (the barrier check, the dangling-reference check,
// the import's reachability walk) read them, the import's remapper rewrites
// them, and the machine gathers the roots of its live frames and handlers
// with the descriptions of CallFrame and Handler.
//
// The walkers that read a value as data do not use it: the printer
// (natives/printer.cpp, printing.cpp), the agent journal
// (runtime/journal_data.cpp), the conversions to C++ and Python values
// (embed/vm_convert.cpp, python/vm_to_py.cpp) and hash-consing
// (heap/hashcons.cpp). They visit the elements and fields that make up what
// a value means, by kind, and treat closures, continuations, atoms and the
// like as opaque; a field added here that changes what a value means is
// theirs to read as well.
//
// for_each_ref(x, v) hands the visitor v every place in x that may hold a
// reference:
//   v.value(val)     a VMValue, which refers to an object when it is a heap
//                    reference;
//   v.key(k)         a HeapKey that names an object;
//   v.elements(c)    a persistent vector, set or map (VVec, VSet, VMap): every
//                    element, key and value, walked the visitor's own way (the
//                    marking skips the nodes it visited before, the remapper
//                    rebuilds sets and maps, whose hashes change with the keys).
// On a const x they are const, so a reading visitor takes const references
// and a rewriting one mutable ones; one description serves both.
//
// Each description names every field of its record with a structured
// binding, the fields that hold no reference included: a field added to a
// record stops the binding from compiling until it is described here. A
// kind of heap object or of optic without a description does not compile
// either (the static_asserts at the end, and std::visit).
#pragma once
#include <concepts>
#include <type_traits>
#include <variant>

#include "heap/heap_object.hpp"

namespace qv {

// S is T, const or not.
template <class S, class T>
concept RefsOf = std::same_as<std::remove_const_t<S>, T>;

// --- Records inside objects ---

template <RefsOf<HandlerGuard> S, class V>
void for_each_ref(S& g, V& v) {
  [[maybe_unused]] auto& [continuation_key, prompt_sp, prompt_frame, abort_ip, handlers, masked_to, to_return_point,
                          recycle_continuation, rejected_arguments, resumes_by_call] = g;
  if (continuation_key.version != 0) v.key(continuation_key);
}

template <RefsOf<CallFrame> S, class V>
void for_each_ref(S& f, V& v) {
  [[maybe_unused]] auto& [ip, fp, proto_idx, closure, arg_count, catching, native_idx, return_at_ip, cleanup_fp,
                          handler_base, handler_guard] = f;
  if (closure.version != 0) v.key(closure);
  for_each_ref(handler_guard, v);
}

// cached_clause caches a value of the dispatch table, which keeps it alive;
// it is visited all the same, so that an import's remapper rewrites it with
// the table.
template <RefsOf<Handler> S, class V>
void for_each_ref(S& h, V& v) {
  [[maybe_unused]] auto& [effect_id, handler_ip, handler_proto, handler_closure, dispatch_table, prompt_sp,
                          prompt_frame, install_prompt_sp, install_prompt_frame, masked, cached_op, cached_clause,
                          abort_ip, resumed] = h;
  if (handler_closure) v.key(*handler_closure);
  if (dispatch_table) v.key(*dispatch_table);
  if (cached_clause.version != 0) v.key(cached_clause);
}

template <RefsOf<Continuation> S, class V>
void for_each_ref(S& k, V& v) {
  [[maybe_unused]] auto& [stack_segment, frames, handlers, base_sp, base_frame, base_handler] = k;
  for (auto& x : stack_segment) v.value(x);
  for (auto& f : frames) for_each_ref(f, v);
  for (auto& h : handlers) for_each_ref(h, v);
}

// A clause holds prototype and constant indices, never keys; nothing walks
// it, the binding only stops a new field from passing unseen.
inline void clause_holds_no_refs(const ClauseInfo& c) {
  [[maybe_unused]] auto& [proto_idx, arity, is_variadic, patterns, guard_proto_idx] = c;
}

// --- Optics ---

template <RefsOf<optic::Key> S, class V>
void for_each_ref(S& o, V& v) {
  auto& [key] = o;
  v.key(key);
}
template <RefsOf<optic::Index> S, class V>
void for_each_ref(S& o, V&) {
  [[maybe_unused]] auto& [index] = o;
}
template <RefsOf<optic::Slice> S, class V>
void for_each_ref(S& o, V&) {
  [[maybe_unused]] auto& [from, to] = o;
}

// The optics that hold nothing.
template <class T>
concept EmptyOptic = std::is_empty_v<T> && (std::same_as<T, optic::Each> || std::same_as<T, optic::Vals> ||
                                             std::same_as<T, optic::Keys> || std::same_as<T, optic::Deep> ||
                                             std::same_as<T, optic::Some>);
template <class S, class V>
  requires EmptyOptic<std::remove_const_t<S>>
void for_each_ref(S&, V&) {}

template <RefsOf<optic::Compose> S, class V>
void for_each_ref(S& o, V& v) {
  auto& [optics] = o;
  for (auto& k : optics) v.key(k);
}
template <RefsOf<optic::Filtered> S, class V>
void for_each_ref(S& o, V& v) {
  auto& [pred] = o;
  v.key(pred);
}
template <RefsOf<optic::When> S, class V>
void for_each_ref(S& o, V& v) {
  auto& [pred] = o;
  v.key(pred);
}
template <RefsOf<optic::First> S, class V>
void for_each_ref(S& o, V& v) {
  auto& [inner] = o;
  v.key(inner);
}
template <RefsOf<optic::Custom> S, class V>
void for_each_ref(S& o, V& v) {
  auto& [get, set] = o;
  v.key(get);
  v.key(set);
}
template <RefsOf<optic::FalsyKey> S, class V>
void for_each_ref(S& o, V& v) {
  auto& [key] = o;
  v.key(key);
}
template <RefsOf<optic::Compare> S, class V>
void for_each_ref(S& o, V& v) {
  [[maybe_unused]] auto& [key, op, value] = o;
  v.key(key);
  v.value(value);
}

// --- The kinds of heap object ---

template <RefsOf<StringObj> S, class V>
void for_each_ref(S& s, V&) {
  [[maybe_unused]] auto& [text] = s;
}

template <RefsOf<SeqData> S, class V>
void for_each_ref(S& s, V& v) {
  auto& [data] = s;
  v.elements(data);
}

template <RefsOf<SetObj> S, class V>
void for_each_ref(S& s, V& v) {
  auto& [set] = s;
  v.elements(set);
}

template <RefsOf<MapObj> S, class V>
void for_each_ref(S& m, V& v) {
  auto& [map] = m;
  v.elements(map);
}

template <RefsOf<Closure> S, class V>
void for_each_ref(S& c, V& v) {
  [[maybe_unused]] auto& [clauses, upvalues] = c;  // clauses: see clause_holds_no_refs
  for (auto& x : upvalues) v.value(x);
}

template <RefsOf<ClosureTemplate> S, class V>
void for_each_ref(S& t, V&) {
  [[maybe_unused]] auto& [clauses] = t;  // see clause_holds_no_refs
}

// An empty box: a continuation already resumed.
template <RefsOf<Box<Continuation>> S, class V>
void for_each_ref(S& k, V& v) {
  if (k) for_each_ref(*k, v);
}

template <RefsOf<AtomCell> S, class V>
void for_each_ref(S& a, V& v) {
  auto& [value] = a;
  v.value(value);
}

template <RefsOf<OpticKind> S, class V>
void for_each_ref(S& o, V& v) {
  std::visit([&v](auto& kind) { for_each_ref(kind, v); }, o);
}

template <RefsOf<KeyBox> S, class V>
void for_each_ref(S& b, V& v) {
  auto& [value] = b;
  v.value(value);
}

template <RefsOf<RegexObj> S, class V>
void for_each_ref(S& r, V&) {
  [[maybe_unused]] auto& [regex] = r;
}

// Operation names are interned ids, not keys.
template <RefsOf<Effect> S, class V>
void for_each_ref(S& e, V&) {
  [[maybe_unused]] auto& [id, name, ops] = e;
}

template <RefsOf<VariantInstance> S, class V>
void for_each_ref(S& x, V& v) {
  [[maybe_unused]] auto& [tag, fields] = x;
  for (auto& f : fields) v.value(f);
}

template <RefsOf<HeapObject> S, class V>
void for_each_ref(S& o, V& v) {
  std::visit([&v](auto& payload) { for_each_ref(payload, v); }, o);
}

// --- Every kind described ---

namespace refs_detail {
// Stands for any visitor.
struct AnyVisitor {
  template <class X>
  void value(X&);
  template <class X>
  void key(X&);
  template <class X>
  void elements(X&);
};
template <class T>
concept Described = requires(T& x, const T& c, AnyVisitor& v) {
  for_each_ref(x, v);
  for_each_ref(c, v);
};
template <class... T>
constexpr bool all_described(const std::variant<T...>*) {
  return (Described<T> && ...);
}
}  // namespace refs_detail

static_assert(refs_detail::all_described(static_cast<const HeapObject*>(nullptr)),
              "describe the references of every kind of heap object");
static_assert(refs_detail::all_described(static_cast<const OpticKind*>(nullptr)),
              "describe the references of every kind of optic");

}  // namespace qv
