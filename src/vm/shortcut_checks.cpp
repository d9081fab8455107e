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
//   A copy that no code reads again is no holder. A capture copies the
//   frame that installed the handler (see effects.cpp), so when that frame
//   runs the loop, two copies of the loop's activation hold its slot (and
//   the operand, when it was pushed before the handler's PushHandler): the
//   frame left in place, which goes on after the with-handler form, and the
//   continuation's copy, which runs only inside it, to its PopHandler. The
//   loop's reads of the slot (the accumulating calls, recur's arguments,
//   and the loop's value) all lie on one side of that form, as recur cannot
//   stand inside a handled body: the loop either encloses the form or lies
//   inside it. So of all the copies, only the one changing the collection
//   reads the slot again. A copy is known by its prototype and by the token
//   in its token slot, which no other activation is given; its slot and
//   operand entries are allowed wherever it is, on the machine or in a
//   continuation.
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
    case HeapKind::Seq: return std::get<SeqData>(obj).kind() == SeqKind::Vector ? "a vector" : "a list";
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

// Appends the entries (indices into values, whose first is value-stack
// position base) at which the copies of the loop's activation among frames
// (the loop's own frame left out) hold its slot and operand: frames of its
// prototype whose token slot holds its token. An entry counts only within
// its frame, below the next frame's base.
void copy_entries(const LoopActivation& loop, std::span<const CallFrame> frames, std::span<const VMValue> values,
                  size_t base, std::vector<size_t>& out) {
  for (size_t j = 0; j < frames.size(); ++j) {
    const CallFrame& f = frames[j];
    if (f.is_native() || f.proto_idx != loop.proto || f.fp < base) continue;
    const size_t at = f.fp - base;
    size_t end = values.size();
    if (j + 1 < frames.size() && frames[j + 1].fp >= base) end = std::min(end, frames[j + 1].fp - base);
    const VMValue* token = at + loop.token_at < end ? &values[at + loop.token_at] : nullptr;
    if (!token || !token->is_int() || token->i() != loop.token.i()) continue;
    for (size_t e : loop.entries)
      if (at + e < end) out.push_back(at + e);
  }
}

// How many of the references a continuation holds to key are entries of
// copies of the loop's activation.
size_t held_by_copies(const HeapObject& obj, HeapKey key, const LoopActivation& loop) {
  const auto* box = std::get_if<Box<Continuation>>(&obj);
  if (!box || !*box) return 0;
  const Continuation& k = **box;
  std::vector<size_t> entries;
  copy_entries(loop, k.frames, k.stack_segment, k.base_sp, entries);
  return static_cast<size_t>(std::ranges::count_if(entries, [&](size_t at) {
    const VMValue& v = k.stack_segment[at];
    return v.is_heap() && v.key() == key;
  }));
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

void VM::expect_unshared_accumulator(HeapKey coll, size_t loop_slot, size_t operand, size_t token_at) {
  if (const GcCell* c = heap.cell(coll); c && (c->has_content_hash() || heap.plain_hash(coll)))
    broken("accumulator " + debug_text(coll) + ", about to change in place, has a " +
           (c->has_content_hash() ? "content hash (it is hash-consed)" : "remembered plain hash"));
  if (!accumulator_checks_.due()) return;
  const CallFrame& frame = frames.back();
  const LoopActivation loop{.proto = frame.proto_idx,
                            .token_at = token_at - frame.fp,
                            .token = stack[token_at],
                            .entries = {loop_slot - frame.fp, operand - frame.fp}};
  std::vector<size_t> allowed{loop_slot, operand};
  copy_entries(loop, std::span(frames.data(), frames.size() - 1), stack, 0, allowed);
  size_t walked = 0;
  std::optional<std::string> holder = other_holder(coll, allowed, {}, walked, &loop);
  accumulator_checks_.walked(walked);
  if (holder) broken("accumulator " + debug_text(coll) + ", about to change in place, is also held by " + *holder);
}

// The collector's own roots and tracing, so that the check sees what a
// collection sees.
std::optional<std::string> VM::other_holder(HeapKey key, std::span<const size_t> allowed,
                                            std::span<const VMValue> extra, size_t& walked,
                                            const LoopActivation* loop) const {
  std::vector<HeapKey> work = collect_roots();
  prototype_life_.push_all_constants(work);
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
    const size_t copies = loop ? held_by_copies(*obj, key, *loop) : 0;
    if (static_cast<size_t>(std::ranges::count(children, key)) > copies)
      return std::string(kind_text(*obj)) + " " + debug_text(at);
    std::erase(children, key);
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
