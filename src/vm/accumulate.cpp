// The accumulating calls of loops: AssocOwned and ConjOwned.
//
// The compiler emits them for the (assoc x ...) or (conj x ...) that is
// recur's value for x's own slot, when no other read of x is compiled in the
// loop body but as the loop's value, as recur's value for its own slot or
// as the collection of contains?. The loop's entry takes a fresh token; a
// map, set or vector the native made there is stamped with it. While the slot
// is the only reference to such an object, the next call may add to it in
// place: the trie or vector handle inside keeps its edit token, so the
// nodes it made stay changeable, and shared ones are still copied.
//
// A token is never given twice, so an object stamped by another activation
// (returned by the loop, fed back in as an initial value, kept in a global)
// never matches; nor does the first iteration's value, owned by nobody.
#include "heap/collection_limit.hpp"
#include "vm/vm.hpp"

namespace qv {

namespace {

bool owned_by(const GcCell& cell, VMValue token) {
  return token.is_int() && cell.owner() == static_cast<uint64_t>(token.i());
}

}  // namespace

Result<void, VMError> VM::op_owned_call(uint32_t word) {
  const auto op = static_cast<OpCode>(word & 0xFF);
  const uint32_t argc = word >> 24;
  const size_t token_at = frames.back().fp + ((word >> 8) & 0xFF);
  const VMValue token = token_at < stack.size() ? stack[token_at] : VMValue::nil();
  const bool have_args = argc > 0 && stack.size() >= argc;
  const size_t args_at = stack.size() - (have_args ? argc : 0);
  if (have_args && change_owned(op, stack.data() + args_at, argc, token)) {
    expect_unshared_accumulator(stack[args_at].key(), frames.back().fp + ((word >> 16) & 0xFF), args_at, token_at);
    stack.resize(args_at + 1);  // the collection, changed, is the result
    if (nodes_due()) heap.collect_scheduled(collect_roots());
    return {};
  }
  const VMValue target = have_args ? stack[args_at] : VMValue::nil();
  const uint16_t row = op == OpCode::AssocOwned ? kNativeAssoc : kNativeConj;
  if (auto r = do_call_native(row, argc); !r) return r;
  if (!stack.empty()) take_ownership(op, target, stack.back(), token);
  return {};
}

bool VM::nodes_due() const {
  return heap.needs_gc() || heap.live_count() + heap.node_space()->young_count() >= heap.gc_threshold();
}

bool VM::change_owned(OpCode op, const VMValue* args, uint32_t argc, VMValue token) {
  if (!owned_rows_ || argc < 2 || !args[0].is_heap()) return false;
  const HeapKey key = args[0].key();
  const GcCell* cell = heap.cell(key);
  if (!cell || !owned_by(*cell, token)) return false;
  const HeapObject* obj = &cell->obj;
  if (op == OpCode::AssocOwned) {
    // Key/value pairs only: an odd pair goes to the native, which reports it.
    if (argc < 3 || argc % 2 == 0 || !std::holds_alternative<MapObj>(*obj)) return false;
    Heap::NoGc hold(heap);  // canonical keys are made while the map changes
    // The map may be old: the barrier has the next minor collection walk
    // it again.
    VMap& map = heap.for_write<MapObj>(key)->map;
    for (uint32_t i = 1; i + 1 < argc; i += 2) insert_entry(map, canonicalize_key(args[i]), args[i + 1]);
    return true;
  }
  const SeqData* seq = std::get_if<SeqData>(obj);
  if (!seq) return std::holds_alternative<SetObj>(*obj) && conj_owned_set(key, args, argc);
  if (seq->kind() != SeqKind::Vector || !can_grow(seq->data.size(), argc - 1)) return false;
  VVec& data = heap.for_write<SeqData>(key)->data;
  for (uint32_t i = 1; i < argc; ++i) data.push_back_inplace(args[i]);
  return true;
}

bool VM::conj_owned_set(HeapKey key, const VMValue* args, uint32_t argc) {
  if (!can_grow(std::get<SetObj>(heap.cell(key)->obj).set.size(), argc - 1)) return false;
  Heap::NoGc hold(heap);  // canonical elements are made while the set changes
  // As for maps, the barrier has the next minor collection walk it again.
  VSet& elements = heap.for_write<SetObj>(key)->set;
  for (uint32_t i = 1; i < argc; ++i) {
    const VMValue x = canonicalize_key(args[i]);
    elements.insert_inplace(x, !x.is_heap());
  }
  return true;
}

void VM::take_ownership(OpCode op, VMValue target, VMValue result, VMValue token) {
  if (!owned_rows_ || !token.is_int() || !result.is_heap()) return;
  if (target.is_heap() && target.key() == result.key()) return;  // given back unchanged
  const GcCell* cell = heap.cell(result.key());
  if (!cell || cell->has_content_hash()) return;  // shared by hash-consing
  const auto stamp = static_cast<uint64_t>(token.i());
  const SeqData* s = std::get_if<SeqData>(&cell->obj);
  const bool kind_ok = op == OpCode::AssocOwned
                           ? std::holds_alternative<MapObj>(cell->obj)
                           : (s && s->kind() == SeqKind::Vector) || std::holds_alternative<SetObj>(cell->obj);
  if (kind_ok) heap.set_owner(result.key(), stamp);
}

}  // namespace qv
