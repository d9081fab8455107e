// Effects: the handler instructions, handling a perform (an in-language
// handler with a one-shot continuation, or a host handler), resumption, the
// end of a handler clause, and runtime errors raised as the exn effect.
//
// The rules, worked out once (deep handlers, one-shot continuations):
//
//   handler h, installed by frame F at F's PushHandler; its prompt is the
//   machine's (stack, frames) just after; F ends the form at abort_ip.
//
//   machine at a perform of h's effect          the continuation k holds
//   +------------------------+                  +-----------------------+
//   | handlers h .. top      |  --- moved --->  | handlers h .. top     |
//   | frames   F .. top      |  --- copied -->  | frames F' .. top      |
//   | values   F.fp .. top   |  --- copied -->  | values F.fp .. top    |
//   +------------------------+                  +-----------------------+
//
//   - Capture: k takes copies of F and of everything above it, values from
//     F's base up. Every position in k (frame bases, cleanup bases, guards'
//     prompts and handler counts, handler bases, handlers' prompts) lies at
//     or above k's bases, so k owns its frames' slots: nothing in k points
//     below it, and it can be resumed from any depth, at any later time.
//     F' (k's first frame) ends at h's PopHandler (its return point).
//   - Unwinding: the stacks are cut to h's prompt and the handler stack to
//     below h; F stays with its slots. The clause runs on top of F, seeing
//     exactly the handlers that were outside h (h and the handlers of the
//     body are gone, not masked). Its frame carries a guard: the prompt, the
//     handler count, abort_ip, and whether F is a resumed copy.
//   - The clause's return: the stacks are cut back to the guard's prompt and
//     handler count; F goes on at abort_ip with the clause's value (the
//     value of the with-handler form), or, when F is a resumed copy F', F'
//     ends at once at its return point and hands the value to its resumer.
//   - Resuming k with v (from any frame R, typically the clause): k's
//     values, frames and handlers are pushed on top of R's stacks, every
//     position moved by the same amount; h comes back first (deep handling),
//     marked resumed, so its next clause's value ends F' as above. Handlers
//     that R installed around the resumption lie below h and the carried
//     handlers: the resumed body sees its own handlers first, then R's, then
//     whatever is outside R. v is the value of the perform.
//   - F' reaching its return point: its value goes to R as the value of the
//     resumption; the stack is cut to F''s base and the handler stack to its
//     length before the resumption.
//   - Errors are performs of exn's raise at the failing instruction and
//     follow the same rules.
//   - A guard runs in a frame above its call's clause selection, and its
//     handlers are installed there: an error raised while it runs goes to
//     them first, as anywhere. One that escapes the guard (the exn handler
//     that takes it, if any, lies below the selection) ends the guarded call
//     first and is raised at the call, where a resumption gives the value
//     of the whole call. A clause run in place stands at its handler's
//     prompt: a guard in the handled body below is none of its own.
//     error_stand holds this rule, and the floor below which handlers are
//     kept, for every error the machine unwinds on.
//   - A clause closure that turns its arguments away (its parameters, or a
//     guard that errs or holds for no clause) fails in a frame of the clause
//     that stands at its last Return and carries the guard: the error is
//     raised there, a value given by resuming there is the clause's value,
//     and the handlers outside stay. A closure with guards selects its
//     clause after the capture, in a frame of its own that carries the
//     guard, so a selection that fails leaves that frame of the clause in
//     its place. An error of the machine that such a closure turns away
//     (exn's) ends the run, as it does when no handler takes it.
//   - A clause that resumes only in tail position (k read nowhere else) is
//     run in place: nothing is captured or unwound, its frame stands on top
//     of the performer with the handlers from h up masked, and resuming is
//     ending that frame with the perform's value. Where it may also return
//     without resuming (or is a function that calls k), k is a stand-in
//     that only the instruction loop's Call answers; returning then cuts
//     the stacks to h's prompt as a captured clause's return does. So a
//     generator's performs cost no frames, however many it makes.
//   - A continuation resumes once; a second resumption fails, uncaught. A
//     resumption takes the continuation out of its heap object: an emptied
//     object is a spent continuation, and its storage serves the next capture.
//   - A clause's frame is the one holder of its continuation when the clause
//     reads it only to call it at once (the compiler marks such clauses) and
//     no capture has copied the frame (one of a handler that the clause
//     installed does). When such a frame returns, the continuation's heap
//     object, emptied, takes the next capture: a continuation kept anywhere
//     else (a slot, a closure, an atom, a copy of a frame) is never recycled.
#include <algorithm>
#include <string>
#include <utility>

#include "heap/opcode.hpp"
#include "vm/vm.hpp"

namespace qv {

namespace {

// The index just after the PopHandler that closes the PushHandler before
// `from`, or the code's length when there is none.
uint32_t find_abort_ip(const std::vector<uint32_t>& code, uint32_t from) {
  uint32_t depth = 1;
  for (size_t i = from; i < code.size(); ++i) {
    auto op = static_cast<OpCode>(code[i] & 0xFF);
    if (op == OpCode::PushHandler) ++depth;
    if (op == OpCode::PopHandler && --depth == 0) return static_cast<uint32_t>(i + 1);
  }
  return static_cast<uint32_t>(code.size());
}

// Empties a resumed continuation for the next capture. Its vectors keep
// their storage unless it is large: a generator's captures and resumptions
// then allocate nothing.
void empty_for_reuse(Continuation& k) {
  constexpr size_t kLargest = 1024;
  auto empty = [](auto& v) {
    if (v.capacity() > kLargest) std::remove_reference_t<decltype(v)>().swap(v);
    v.clear();
  };
  empty(k.stack_segment);
  empty(k.frames);
  empty(k.handlers);
}

// Moves a position recorded at a capture onto the stacks it is restored to.
uint32_t rebase(uint32_t pos, uint32_t old_base, size_t new_base) {
  if (pos == CallFrame::kNone) return pos;
  return static_cast<uint32_t>(pos - old_base + new_base);
}

}  // namespace

// --- Handler instructions ---

Result<void, VMError> VM::op_push_handler(uint32_t word, const Prototype& proto) {
  const VMValue& c = proto.constants[arg_u16(word)];
  VMValue eff = c;
  if (c.is_symbol()) {
    auto g = get_global(c.id());
    if (!g) return fail(VMError::undefined_global(std::string(interner.text(c.id()))));
    eff = *g;
  } else if (!c.is_heap()) {
    return fail(VMError::type_error("expected symbol or effect for handler"));
  }
  const Effect* e = object_as<Effect>(eff);
  if (!e) return fail(VMError::type_error("expected effect"));
  Handler h;
  h.effect_id = e->id;
  auto hv = pop();
  if (!hv) return fail(hv.error());
  if (hv->is_heap()) {
    if (object_as<MapObj>(*hv)) {
      h.dispatch_table = hv->key();
    } else if (const Closure* cl = object_as<Closure>(*hv)) {
      if (cl->clauses->empty()) return fail(VMError::not_callable());
      h.handler_closure = hv->key();
      h.handler_proto = cl->clauses->front().proto_idx;
    } else {
      return fail(VMError::type_error("expected closure or map for handler"));
    }
  } else if (!hv->is_nil()) {
    return fail(VMError::type_error("expected closure, map, or nil for handler"));
  }
  h.abort_ip = find_abort_ip(proto.code, frames.back().ip);
  h.prompt_sp = h.install_prompt_sp = static_cast<uint32_t>(stack.size());
  h.prompt_frame = h.install_prompt_frame = static_cast<uint32_t>(frames.size());
  handlers.push_back(h);
  return {};
}

// --- Performs ---

std::optional<size_t> VM::find_handler(EffectId id) const {
  for (size_t i = handlers.size(); i-- > 0;)
    if (handlers[i].effect_id == id && !handlers[i].masked) return i;
  return std::nullopt;
}

// A perform of the instruction loop, its argc arguments on top of the stack.
Result<void, VMError> VM::perform(VMValue effect_sym, VMValue op_sym, uint8_t argc) {
  if (stack.size() < argc) return fail(VMError::stack_underflow());
  auto rejected = [&](VMError e) {
    stack.resize(stack.size() - argc);
    return fail(std::move(e));
  };
  if (!effect_sym.is_symbol()) return rejected(VMError::type_error("expected symbol for effect"));
  if (!op_sym.is_symbol()) return rejected(VMError::type_error("expected symbol for operation"));
  // The global's slot is looked up once for a run of performs of one
  // effect: slots never move.
  if (effect_sym.id() != perform_slot_.sym) {
    auto it = global_index.find(effect_sym.id());
    if (it == global_index.end())
      return rejected(VMError::undefined_global(std::string(interner.text(effect_sym.id()))));
    perform_slot_ = {effect_sym.id(), it->second};
  }
  const Effect* e = object_as<Effect>(globals[perform_slot_.slot]);
  if (!e) return rejected(VMError::type_error("expected effect"));
  return handle_effect(e->id, op_sym.id(), argc);
}

// Handles a perform of an operation whose argc arguments are on top of the
// stack. A failure before the handler takes them leaves them consumed, as a
// failing instruction's operands are.
Result<void, VMError> VM::handle_effect(EffectId id, uint32_t op_name, size_t argc) {
  auto rejected = [&](VMError e) {
    stack.resize(stack.size() - argc);
    return fail(std::move(e));
  };
  std::optional<size_t> idx = find_handler(id);
  if (!idx) return call_host_handler(id, op_name, argc);
  // A nested run (a native's callback or a macro on the C++ stack, a host's
  // evaluation inside a callback) cannot be captured: a handler below its
  // base is out of reach.
  if (run_bases_.empty() || handlers[*idx].prompt_frame < run_bases_.back().frames + 1) {
    std::optional<std::string> name = effect_name_by_id(id);
    return rejected(VMError::value_error("cannot perform " + name.value_or("effect #" + std::to_string(id)) + "/" +
                                         std::string(interner.text(op_name)) + std::string(out_of_reach_text())));
  }
  auto clause = handler_clause(handlers[*idx], id, op_name);
  if (!clause) return rejected(clause.error());
  if (!*clause) return rejected(VMError::type_error("handler closure is None"));
  const ClauseInfo* direct = direct_clause(**clause, argc);
  if (direct && (prototypes[direct->proto_idx].resumes_in_place || prototypes[direct->proto_idx].resumes_by_tail_call))
    return call_clause_in_place(*idx, **clause, *direct, argc);
  return call_clause_captured(*idx, **clause, direct, argc);
}

// The clause of a closure that takes argc arguments and the continuation
// as they are (its only clause, plain): it gets its frame directly. None for
// any other, which is called the common way (where a failure to take the
// arguments is raised in the clause's own frame).
const ClauseInfo* VM::direct_clause(HeapKey clause, size_t argc) const {
  const Closure* c = object_as<Closure>(VMValue::heap(clause));
  if (!c || c->clauses->size() != 1) return nullptr;
  const ClauseInfo& only = c->clauses->front();
  bool plain = only.arity == argc + 1 && !only.is_variadic && only.patterns.empty() && !only.guard_proto_idx;
  return plain ? &only : nullptr;
}

// Captures the continuation of handler idx, unwinds to its prompt and calls
// the clause there with the argc arguments from the top of the stack and the
// continuation.
// A direct clause that only calls its continuation is the continuation's one
// holder: its frame's end recycles it.
Result<void, VMError> VM::call_clause_captured(size_t idx, HeapKey clause, const ClauseInfo* direct, size_t argc) {
  if (auto r = grow_stack(2); !r) {
    stack.resize(stack.size() - argc);
    return fail(r.error());
  }
  HeapKey k = capture(idx, argc);
  // Unwind to the prompt: the chosen handler and those above it go; the
  // arguments move down to it.
  const Handler& chosen = handlers[idx];
  HandlerGuard guard{.continuation_key = k,
                     .prompt_sp = chosen.prompt_sp,
                     .prompt_frame = chosen.prompt_frame,
                     .abort_ip = chosen.abort_ip,
                     .handlers = static_cast<uint32_t>(idx),
                     .to_return_point = chosen.resumed};
  size_t args_at = stack.size() - argc;
  std::copy(stack.begin() + static_cast<ptrdiff_t>(args_at), stack.end(),
            stack.begin() + static_cast<ptrdiff_t>(guard.prompt_sp));
  cut_to(MachineMark{guard.prompt_sp + argc, guard.prompt_frame, idx});
  stack.push_back(VMValue::heap(k));
  if (auto call = call_clause(clause, direct, argc); !call) return clause_call_failed(clause, guard, call.error());
  guard.recycle_continuation = direct && prototypes[direct->proto_idx].continuation_only_called;
  frames.back().handler_guard = guard;
  return {};
}

// Calls a clause over the argc arguments and the continuation on top of the
// stack: a direct clause (see direct_clause) gets its frame at once; any
// other closure is called the common way. A failure leaves them consumed.
Result<void, VMError> VM::call_clause(HeapKey clause, const ClauseInfo* only, size_t argc) {
  if (!only) {
    stack.push_back(VMValue::heap(clause));
    if (auto call = do_call(static_cast<uint32_t>(argc + 1), false, true); !call) return fail(call.error());
    return {};
  }
  size_t fp = stack.size() - (argc + 1);
  size_t slots = std::max<size_t>(prototypes[only->proto_idx].locals, argc + 1);
  CallFrame f;
  f.fp = static_cast<uint32_t>(fp);
  f.proto_idx = only->proto_idx;
  f.closure = clause;
  f.arg_count = static_cast<uint8_t>(argc + 1);
  auto pushed = grow_stack(slots - (argc + 1));
  if (pushed) pushed = push_frame(f);
  if (!pushed) {
    stack.resize(fp);
    return fail(pushed.error());
  }
  stack.resize(fp + slots);
  return {};
}

// The clause's call failed (its parameters do not take the arguments): the
// error is the clause's own. A frame of the clause, standing at its final
// Return and carrying the guard, is where it is raised: the clause's
// handlers see it (not the handled body's), and a value given by resuming
// there is the clause's value.
std::unexpected<VMError> VM::clause_call_failed(HeapKey clause, const HandlerGuard& guard, VMError e) {
  push_rejected_clause(clause, guard);
  return fail(std::move(e));
}

void VM::push_rejected_clause(HeapKey clause, const HandlerGuard& guard) {
  const Closure* c = object_as<Closure>(VMValue::heap(clause));
  uint32_t proto = c && !c->clauses->empty() ? c->clauses->front().proto_idx : CallFrame::kNone;
  const std::vector<uint32_t>* code = proto != CallFrame::kNone ? &prototypes[proto].code : nullptr;
  if (!code || code->empty() || static_cast<OpCode>(code->back() & 0xFF) != OpCode::Return ||
      frames.size() >= kMaxFrames) {
    return;
  }
  CallFrame f;
  f.fp = static_cast<uint32_t>(stack.size());
  f.proto_idx = proto;
  f.closure = clause;
  f.ip = static_cast<uint32_t>(code->size() - 1);
  f.handler_guard = guard;
  f.handler_guard.rejected_arguments = true;
  frames.push_back(f);
}

// The clause closure of a handler for an operation (none for a nil handler).
// The handler keeps the last one it found: a loop performing one operation
// looks it up once.
Result<std::optional<HeapKey>, VMError> VM::handler_clause(Handler& h, EffectId id, uint32_t op_name) {
  if (!h.dispatch_table) return h.handler_closure;
  if (h.cached_op == op_name) return std::optional<HeapKey>(h.cached_clause);
  const MapObj* table = object_as<MapObj>(VMValue::heap(*h.dispatch_table));
  if (!table) return fail(VMError::type_error("expected dispatch table map"));
  const VMValue* found = table->map.find(VMValue::symbol(op_name));
  if (!found || !found->is_heap())
    return fail(VMError::operation_not_handled(id, effect_name_by_id(id), std::string(interner.text(op_name))));
  const Closure* c = object_as<Closure>(*found);
  if (!c || c->clauses->empty()) return fail(VMError::type_error("expected closure for handler clause"));
  h.cached_op = op_name;
  h.cached_clause = found->key();
  return std::optional<HeapKey>(found->key());
}

// A direct clause that resumes only in tail runs on top of the performer,
// nothing captured, over the argc arguments on top of the stack: the
// handlers from the chosen one up are masked while it runs (it sees what it
// would see at the prompt). A clause that resumes in tail everywhere (its
// calls of k compiled to their argument) gives the value of the perform by
// returning. One that resumes by calling k (a function, or a clause that
// may also stop) is given kResumeHereNative as k: calling it gives the
// value of the perform, and returning ends the with-handler form.
Result<void, VMError> VM::call_clause_in_place(size_t idx, HeapKey clause, const ClauseInfo& direct, size_t argc) {
  if (auto r = grow_stack(2); !r) {
    stack.resize(stack.size() - argc);
    return fail(r.error());
  }
  size_t top = handlers.size();
  bool by_call = prototypes[direct.proto_idx].resumes_by_tail_call;
  stack.push_back(by_call ? VMValue::native(kResumeHereNative) : VMValue::nil());
  if (auto call = call_clause(clause, &direct, argc); !call) return fail(call.error());
  for (size_t i = idx; i < top; ++i) ++handlers[i].masked;
  HandlerGuard& g = frames.back().handler_guard;
  g.handlers = static_cast<uint32_t>(idx);
  g.masked_to = static_cast<uint32_t>(top);
  g.resumes_by_call = by_call;
  return {};
}

// A host's handler takes the argc arguments from the top of the stack; its
// value is the perform's.
Result<void, VMError> VM::call_host_handler(EffectId id, uint32_t op_name, size_t argc) {
  std::vector<VMValue> args(stack.end() - static_cast<ptrdiff_t>(argc), stack.end());
  stack.resize(stack.size() - argc);
  auto host = native_handlers.find(id);
  if (host == native_handlers.end()) return fail(VMError::effect_not_handled(id, effect_name_by_id(id)));
  // The arguments live outside the roots while the handler runs.
  RootGuard keep(*this, args);
  std::shared_ptr<const HostHandler> fn = host->second;  // alive while it runs
  auto action = (*fn)(*this, op_name, args);
  if (!action) return fail(action.error());
  // Resume and Abort both continue the performing code with the value.
  stack.push_back(action->value);
  return {};
}

// Stores a continuation of handler idx's installing frame and everything
// above it, but for the argc values on top of the stack (the perform's
// arguments).
HeapKey VM::capture(size_t idx, size_t argc) {
  const Handler& h = handlers[idx];
  size_t body = h.prompt_frame - 1;
  CallFrame& installer = frames[body];
  // A clause's frame that installed the handler stays, and k holds a copy
  // of it that may still call the clause's continuation: the frame is no
  // longer its one holder.
  installer.handler_guard.recycle_continuation = false;
  // The continuation resumed last, emptied, is reused.
  std::unique_ptr<Continuation> stored = spare_ ? std::move(spare_) : std::make_unique<Continuation>();
  Continuation& k = *stored;
  k.base_sp = installer.fp;
  k.base_frame = static_cast<uint32_t>(body);
  k.base_handler = static_cast<uint32_t>(idx);
  k.stack_segment.assign(stack.begin() + installer.fp, stack.end() - static_cast<ptrdiff_t>(argc));
  k.frames.assign(frames.begin() + static_cast<ptrdiff_t>(body), frames.end());
  k.handlers.assign(handlers.begin() + static_cast<ptrdiff_t>(idx), handlers.end());
  // The installing frame goes on from where it stood, with its closure and
  // its own copy of its slots, up to the handler's PopHandler.
  CallFrame& first = k.frames.front();
  first.handler_guard = HandlerGuard{};
  first.return_at_ip = h.abort_ip == 0 ? 0 : h.abort_ip - 1;
  first.cleanup_fp = installer.fp;
  return store_continuation(std::move(stored));
}

// A heap object for a continuation: a recycled one (see
// recycle_continuation), else a new one.
HeapKey VM::store_continuation(std::unique_ptr<Continuation> k) {
  while (!recycled_.empty()) {
    HeapKey key = recycled_.back();
    recycled_.pop_back();
    // The object may be marked already: the new capture's references are
    // stored through the write barrier.
    if (auto* box = for_write<Box<Continuation>>(VMValue::heap(key))) {
      *box = Box<Continuation>(std::move(k));
      return key;
    }
  }
  // Everything captured is still on the machine while this collects.
  maybe_collect();
  return heap.alloc_no_gc(Box<Continuation>(std::move(k)));
}

// The frame that was the one holder of the continuation has ended: nothing
// refers to its heap object any more, which keeps it (emptied) for the next
// capture instead of leaving it to the collector.
void VM::recycle_continuation(HeapKey key) {
  constexpr size_t kMostKept = 16384;
  auto* box = for_write<Box<Continuation>>(VMValue::heap(key));
  if (!box || recycled_.size() >= kMostKept) return;
  if (*box) {  // never resumed
    spare_ = box->take();
    empty_for_reuse(*spare_);
  }
  recycled_.push_back(key);
}

// --- Resumption ---

Result<void, VMError> VM::resume_continuation(HeapKey key, VMValue v) {
  auto* box = for_write<Box<Continuation>>(VMValue::heap(key));
  if (!box) return fail(VMError::type_error("expected continuation"));
  if (!*box) return fail(VMError::invalid_continuation());  // resumed before
  Continuation& k = **box;
  if (frames.size() + k.frames.size() > kMaxFrames)
    return fail(VMError::value_error("stack overflow: calls nested too deeply"));
  if (auto r = grow_stack(k.stack_segment.size() + 1); !r) return fail(r.error());
  // Every position moves by the same amount: from k's bases to the tops of
  // the stacks now.
  const size_t base_sp = stack.size(), base_frame = frames.size(), base_handler = handlers.size();
  const uint32_t old_sp = k.base_sp, old_frame = k.base_frame, old_handler = k.base_handler;
  auto sp_at = [=](uint32_t p) { return rebase(p, old_sp, base_sp); };
  auto frame_at = [=](uint32_t p) { return rebase(p, old_frame, base_frame); };
  auto handler_at = [=](uint32_t p) { return rebase(p, old_handler, base_handler); };
  stack.append(k.stack_segment);
  frames.append(k.frames.data(), k.frames.data() + k.frames.size());
  for (CallFrame* f = frames.data() + base_frame, *end = frames.end(); f != end; ++f) {
    f->fp = sp_at(f->fp);
    f->cleanup_fp = sp_at(f->cleanup_fp);
    f->handler_base = handler_at(f->handler_base);
    HandlerGuard& g = f->handler_guard;
    if (f->has_guard()) {
      g.prompt_sp = sp_at(g.prompt_sp);
      g.prompt_frame = frame_at(g.prompt_frame);
      g.handlers = handler_at(g.handlers);
    } else if (f->in_place()) {
      g.handlers = handler_at(g.handlers);
      g.masked_to = handler_at(g.masked_to);
    }
  }
  frames[base_frame].handler_base = static_cast<uint32_t>(base_handler);
  for (const Handler& carried : k.handlers) {
    Handler& h = handlers.emplace_back(carried);
    h.prompt_sp = sp_at(h.prompt_sp);
    h.install_prompt_sp = sp_at(h.install_prompt_sp);
    h.prompt_frame = frame_at(h.prompt_frame);
    h.install_prompt_frame = frame_at(h.install_prompt_frame);
  }
  // The chosen handler is back, installed by the resumed copy of its frame.
  if (!k.handlers.empty()) handlers[base_handler].resumed = true;
  stack.push_back(v);
  // A resumed continuation is never read again: it leaves its box now (an
  // empty box is a resumed continuation), what it held goes at once, not
  // when it is collected, and its storage goes to the next capture.
  spare_ = box->take();
  empty_for_reuse(*spare_);
  return {};
}

// --- The end of a handler clause ---

// The clause's frame (with its guard) returned v: the stacks go back to the
// prompt, and the installing frame ends the with-handler form with v (at
// abort_ip), or, as a resumed copy, ends itself with v at its return point.
// True when the run ends here.
Result<bool, VMError> VM::return_from_clause(VMValue v, size_t stop_depth) {
  HandlerGuard g = frames.back().handler_guard;
  if (g.masked_to != 0) {
    if (g.resumes_by_call) return stop_in_place(g, v, stop_depth);
    // In place: the handlers it masked are visible again; v goes to the
    // performer like any return value.
    unmask(g);
    return finish_frame(v, stop_depth);
  }
  frames.pop_back();
  cut_to(MachineMark{g.prompt_sp, g.prompt_frame, g.handlers});
  if (g.recycle_continuation) {
    expect_unheld_continuation(g.continuation_key, v);
    recycle_continuation(g.continuation_key);
  }
  if (frames.size() <= stop_depth) return true;
  CallFrame& below = frames.back();
  below.ip = g.to_return_point ? below.return_at_ip : g.abort_ip;
  stack.push_back(v);
  return false;
}

Result<bool, VMError> VM::resume_in_place(VMValue v, size_t stop_depth) {
  const CallFrame& f = frames.back();
  if (!f.in_place() || !f.handler_guard.resumes_by_call) return fail(VMError::type_error("expected continuation"));
  unmask(f.handler_guard);
  return finish_frame(v, stop_depth);
}

// The stacks go back to the chosen handler's prompt, as when a clause that
// captured returns without resuming: the handler and those above it go
// (the clause's masks with them), and the installing frame ends the form
// with v at abort_ip, or, as a resumed copy, ends itself at its return point.
Result<bool, VMError> VM::stop_in_place(const HandlerGuard& g, VMValue v, size_t stop_depth) {
  if (g.handlers >= handlers.size()) return fail(VMError::invalid_continuation());
  const Handler& h = handlers[g.handlers];
  const uint32_t abort_ip = h.abort_ip;
  const bool to_return_point = h.resumed;
  cut_to(MachineMark{h.prompt_sp, h.prompt_frame, g.handlers});
  if (frames.size() <= stop_depth) return true;
  CallFrame& below = frames.back();
  below.ip = to_return_point ? below.return_at_ip : abort_ip;
  stack.push_back(v);
  return false;
}

void VM::unmask(const HandlerGuard& g) {
  for (size_t i = g.handlers; i < g.masked_to && i < handlers.size(); ++i) --handlers[i].masked;
}

// --- Errors as effects ---

// Offers a catchable error to the exn effect's raise operation, as a map
// {:type :kind-name :message "text"}. Succeeds when a handler took it.
Result<void, VMError> VM::try_raise_error(const VMError& e) {
  if (!e.is_catchable() || host.halting()) return fail(e);
  if (!find_handler(kExnEffect) && !native_handlers.contains(kExnEffect)) return fail(e);
  uint32_t type_kw = interner.intern("type"), message_kw = interner.intern("message");
  uint32_t kind_kw = interner.intern(e.error_type());
  std::string message = e.display();
  VMValue text = alloc_string(std::string_view(message));
  RootGuard keep(*this, text);
  VMap entries = heap.empty_map();
  entries.insert_inplace(VMValue::keyword(type_kw), VMValue::keyword(kind_kw));
  entries.insert_inplace(VMValue::keyword(message_kw), text);
  VMValue map = VMValue::heap(alloc(MapObj{std::move(entries)}));
  stack.push_back(map);
  if (auto r = handle_effect(kExnEffect, interner.intern("raise"), 1); !r) return fail(e);
  // A closure with guards selects its clause in a frame that has not run
  // yet: if it turns the error away, the error ends the run, as when the
  // closure's parameters reject it at once (above).
  const CallFrame& top = frames.back();
  if (top.is_native() && top.native_idx == kClauseSelectNative && top.has_guard() &&
      top.ip == CallFrame::kNativeEntry)
    keep_raised_error(top.handler_guard.continuation_key, e);
  return {};
}

void VM::keep_raised_error(HeapKey continuation, const VMError& e) {
  constexpr size_t kMostKept = 64;
  if (raised_errors_.size() >= kMostKept) raised_errors_.erase(raised_errors_.begin());
  raised_errors_.emplace_back(continuation, e);
}

bool VM::raised_error_kept(HeapKey continuation) const {
  return std::ranges::any_of(raised_errors_, [&](const auto& kept) { return kept.first == continuation; });
}

std::optional<VMError> VM::take_raised_error(HeapKey continuation) {
  auto it = std::ranges::find_if(raised_errors_, [&](const auto& kept) { return kept.first == continuation; });
  if (it == raised_errors_.end()) return std::nullopt;
  VMError e = std::move(it->second);
  raised_errors_.erase(it);
  return e;
}

// The one rule for where an error stands when the machine unwinds. The
// handler of exn that would take it (the innermost visible one) marks a
// floor: the frames from its prompt up are its handled body, and the error
// stays inside them. Walking down from the innermost frame to that floor
// (or to the run's base):
//   - a native frame whose call_catching call is running, and catches this
//     error, takes it back (hand_back): the innermost such one;
//   - a clause selection is a guarded call whose guard (or whose selection)
//     the error escapes: the outermost one ends, and the error is raised at
//     that call. A handler clause's selection that an error of the machine
//     was raised to ends there and then: its closure turned the error away;
//   - a clause run in place stands where its handler was installed: the
//     frames between are the handled body it was performed from, and
//     nothing among them (a guard, a catching native) is the clause's.
// Anything else is raised where it happened. Errors that are not catchable
// (or a halt) pass only guards: no handler can see them.
VM::ErrorStand VM::error_stand(size_t depth, const VMError& e) const {
  bool catchable = e.is_catchable() && !host.halting();
  size_t floor = depth;
  if (catchable)
    if (auto h = find_handler(kExnEffect)) floor = std::max<size_t>(floor, handlers[*h].prompt_frame);
  ErrorStand at;
  for (size_t i = frames.size(); i-- > floor;) {
    const CallFrame& f = frames[i];
    bool catches = f.catching == CallFrame::kCatches ||
                   (f.catching == CallFrame::kCatchesTypes && e.kind() == VMErrorKind::TypeError);
    if (catchable && catches) return {ErrorStand::Kind::HandedBack, i};
    if (f.is_native() && f.native_idx == kClauseSelectNative) {
      at = {ErrorStand::Kind::CallEnds, i};
      bool turned_away_raise = catchable && f.has_guard() && !raised_errors_.empty() &&
                               raised_error_kept(f.handler_guard.continuation_key);
      if (turned_away_raise) return at;
    } else if (f.in_place()) {
      size_t h = f.handler_guard.handlers;
      if (h < handlers.size() && handlers[h].prompt_frame <= i) i = handlers[h].prompt_frame;
    }
  }
  return at;
}

void VM::unwind_to(size_t count, size_t sp) {
  for (size_t i = count; i < frames.size(); ++i)
    if (frames[i].in_place()) unmask(frames[i].handler_guard);
  while (!handlers.empty() && handlers.back().prompt_frame > count) handlers.pop_back();
  if (frames.size() > count) frames.resize(count);
  if (stack.size() > sp) stack.resize(sp);
}

// --- Lookups ---

std::optional<EffectId> VM::get_effect_id(std::string_view name) const {
  auto sym = interner.lookup(name);
  if (!sym) return std::nullopt;
  auto v = get_global(*sym);
  if (!v) return std::nullopt;
  const Effect* e = object_as<Effect>(*v);
  if (!e) return std::nullopt;
  return e->id;
}

std::optional<std::string> VM::effect_name_by_id(EffectId id) const {
  std::optional<std::string> name;
  heap.iter_objects([&](HeapKey, const HeapObject& obj) {
    const Effect* e = std::get_if<Effect>(&obj);
    if (!e || e->id != id) return true;
    if (e->name) name = std::string(interner.text(*e->name));
    return false;
  });
  return name;
}

}  // namespace qv
