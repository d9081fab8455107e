// The machine's two in-place shortcuts and their rules, checked where each
// acts in the GC-stress build.
//
// Both change an object that a copy would leave alone, and both are sound
// only while nothing else refers to it: another holder would see the
// change. The compiler proves the rule; these checks catch a proof gone
// wrong (a missed read, a missed capture) at the point where it would
// matter, by a walk from every root over every object it reaches (the
// collector's roots and tracing: an object no root reaches can never be
// used again, so it holds nothing).
//
//   Recycling a continuation object (return_from_clause): the clause was
//   marked as reading its continuation only to call it at once
//   (Prototype::continuation_only_called), and no capture copied its frame.
//   When that frame has returned, nothing refers to the continuation's
//   object, not even the clause's value: it takes the next capture, and a
//   holder left anywhere would later resume that other capture.
//
//   Changing an accumulator in place (change_owned): the loop's entry gave
//   it a token, and no read of the loop slot was compiled in the body but
//   the accumulating call and the loop's value. At each change, only the
//   loop slot and the operand the call consumes refer to the map or vector,
//   and no hash of it is remembered (a remembered plain hash would go
//   stale with the change; a hash-consed one is never owned).
//
// A walk is O(reachable heap): after a walk that saw n references, the next
// check of the same shortcut runs n / kCheckWork events later.
#include "vm/vm.hpp"

#if QUORVEL_GC_STRESS
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qv {

namespace {

constexpr size_t kCheckWork = 2048;

const char* kind_text(const HeapObject& obj) {
  switch (kind_of(obj)) {
    case HeapKind::String: return "a string";
    case HeapKind::Seq: return std::get<SeqData>(obj).kind == SeqKind::Vector ? "a vector" : "a list";
    case HeapKind::Set: return "a set";
    case HeapKind::Map: return "a map";
    case HeapKind::Closure: return "a closure";
    case HeapKind::ClosureTemplate: return "a closure template";
    case HeapKind::Continuation: return "a continuation";
    case HeapKind::Atom: return "an atom";
    case HeapKind::Optic: return "an optic";
    case HeapKind::KeyBox: return "a key box";
    case HeapKind::Regex: return "a regular expression";
    case HeapKind::Effect: return "an effect";
    case HeapKind::Variant: return "a variant instance";
  }
  return "an object";
}

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "GC stress: %s\n", what.c_str());
  std::abort();
}

}  // namespace

void VM::CheckSchedule::walked(size_t n) {
  since = 0;
  every = std::max<size_t>(1, n / kCheckWork);
}

void VM::expect_unheld_continuation(HeapKey k, VMValue clause_value) {
  if (!recycle_checks_.due()) return;
  size_t walked = 0;
  std::optional<std::string> holder = other_holder(k, {}, std::span(&clause_value, 1), walked);
  recycle_checks_.walked(walked);
  if (holder) broken("continuation " + debug_text(k) + ", recycled as its clause's frame returns, is still held by " + *holder);
}

void VM::expect_unshared_accumulator(HeapKey coll, size_t loop_slot, size_t operand) {
  if (const GcCell* c = heap.cell(coll); c && (c->content_hash || heap.plain_hash(coll)))
    broken("accumulator " + debug_text(coll) + ", about to change in place, has a " +
           (c->content_hash ? "content hash (it is hash-consed)" : "remembered plain hash"));
  if (!accumulator_checks_.due()) return;
  const size_t allowed[] = {loop_slot, operand};
  size_t walked = 0;
  std::optional<std::string> holder = other_holder(coll, allowed, {}, walked);
  accumulator_checks_.walked(walked);
  if (holder) broken("accumulator " + debug_text(coll) + ", about to change in place, is also held by " + *holder);
}

// The collector's own roots and tracing, so that the check sees what a
// collection sees.
std::optional<std::string> VM::other_holder(HeapKey key, std::span<const size_t> allowed,
                                            std::span<const VMValue> extra, size_t& walked) const {
  std::vector<HeapKey> work = collect_roots();
  size_t allowed_holding = 0;
  for (size_t at : allowed) allowed_holding += at < stack.size() && stack[at].is_heap() && stack[at].key() == key;
  if (static_cast<size_t>(std::count(work.begin(), work.end(), key)) > allowed_holding)
    return root_holder(key, allowed);
  for (const VMValue& v : extra) {
    if (!v.is_heap()) continue;
    if (v.key() == key) return "the clause's value";
    work.push_back(v.key());
  }
  walked = work.size();
  std::vector<bool> seen;
  std::vector<HeapKey> children;
  while (!work.empty()) {
    HeapKey at = work.back();
    work.pop_back();
    const HeapObject* obj = heap.get(at);
    if (!obj) continue;
    if (at.index >= seen.size()) seen.resize(at.index + 1 + at.index / 2);
    if (seen[at.index]) continue;
    seen[at.index] = true;
    children.clear();
    Heap::trace_object(*obj, children);
    walked += children.size();
    if (std::ranges::find(children, key) != children.end()) return std::string(kind_text(*obj)) + " " + debug_text(at);
    work.insert(work.end(), children.begin(), children.end());
  }
  return std::nullopt;
}

// Names a root holding key; run only once the roots were found to hold it.
std::string VM::root_holder(HeapKey key, std::span<const size_t> allowed) const {
  auto holds = [&](const VMValue& v) { return v.is_heap() && v.key() == key; };
  for (size_t i = 0; i < stack.size(); ++i)
    if (holds(stack[i]) && std::ranges::find(allowed, i) == allowed.end()) return stack_entry_text(i);
  for (const auto& [sym, slot] : global_index)
    if (slot < globals.size() && holds(globals[slot])) return "the global " + std::string(interner.text(sym));
  for (size_t f = 0; f < frames.size(); ++f) {
    if (frames[f].has_closure() && frames[f].closure == key) return "the closure of frame " + std::to_string(f);
    if (frames[f].has_guard() && frames[f].handler_guard.continuation_key == key)
      return "the handler guard of frame " + std::to_string(f);
  }
  for (size_t h = 0; h < handlers.size(); ++h)
    if (handlers[h].handler_closure == key || handlers[h].dispatch_table == key)
      return "handler " + std::to_string(h);
  for (size_t p = 0; p < prototypes.size(); ++p)
    if (std::ranges::any_of(prototypes[p].constants, holds)) return "a constant of prototype " + std::to_string(p);
  if (std::ranges::find(recycled_, key) != recycled_.end()) return "the list of recycled continuations";
  if (std::ranges::any_of(temp_roots_, holds)) return "a value rooted by native code";
  return "a root of the runtime or the type registry";
}

// A value-stack entry by the frame it belongs to.
std::string VM::stack_entry_text(size_t at) const {
  for (size_t f = frames.size(); f-- > 0;) {
    const CallFrame& frame = frames[f];
    if (frame.fp > at) continue;
    std::string where = " of frame " + std::to_string(f);
    if (frame.is_native()) return "slot " + std::to_string(at - frame.fp) + " of native frame " + std::to_string(f);
    const Prototype& p = prototypes[frame.proto_idx];
    if (p.name) where += " (" + std::string(interner.text(*p.name)) + ")";
    if (at - frame.fp < p.locals) return "local slot " + std::to_string(at - frame.fp) + where;
    return "an operand" + where;
  }
  return "value-stack entry " + std::to_string(at);
}

}  // namespace qv
#endif
