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
//   - A continuation resumes once; a second resumption fails, uncaught.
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

// Empties `used`, keeping its storage in `spare` unless it is large: a
// generator's captures and resumptions then allocate no vectors.
template <class T>
void keep_spare(std::vector<T>& spare, std::vector<T>& used) {
  constexpr size_t kLargest = 1024;
  if (used.capacity() <= kLargest && used.capacity() > spare.capacity()) {
    spare = std::move(used);
    spare.clear();
  }
  std::vector<T>().swap(used);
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
  if (resumes_in_place(**clause, argc)) return call_clause_in_place(*idx, **clause, argc);
  return call_clause_captured(*idx, **clause, argc);
}

// Captures the continuation of handler idx, unwinds to its prompt and calls
// the clause there with the argc arguments from the top of the stack and the
// continuation.
Result<void, VMError> VM::call_clause_captured(size_t idx, HeapKey clause, size_t argc) {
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
  if (auto call = call_clause(clause, argc); !call) return clause_call_failed(clause, guard, call.error());
  frames.back().handler_guard = guard;
  return {};
}

// Calls a clause over the argc arguments and the continuation on top of the
// stack. A single plain clause that takes them gets its frame at once; any
// other is called the common way. A failure leaves them consumed.
Result<void, VMError> VM::call_clause(HeapKey clause, size_t argc) {
  const Closure* c = object_as<Closure>(VMValue::heap(clause));
  const ClauseInfo* only = c && c->clauses->size() == 1 ? &c->clauses->front() : nullptr;
  if (!only || only->arity != argc + 1 || only->is_variadic || !only->patterns.empty() || only->guard_proto_idx) {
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
  const Closure* c = object_as<Closure>(VMValue::heap(clause));
  uint32_t proto = c && !c->clauses->empty() ? c->clauses->front().proto_idx : CallFrame::kNone;
  const std::vector<uint32_t>* code = proto != CallFrame::kNone ? &prototypes[proto].code : nullptr;
  if (!code || code->empty() || static_cast<OpCode>(code->back() & 0xFF) != OpCode::Return ||
      frames.size() >= kMaxFrames) {
    return fail(std::move(e));
  }
  CallFrame f;
  f.fp = static_cast<uint32_t>(stack.size());
  f.proto_idx = proto;
  f.closure = clause;
  f.ip = static_cast<uint32_t>(code->size() - 1);
  f.handler_guard = guard;
  frames.push_back(f);
  return fail(std::move(e));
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

// A clause that takes the arguments (and the continuation) and resumes in
// tail everywhere. One that would reject them is called the common way,
// where its failure is raised in its own frame.
bool VM::resumes_in_place(HeapKey clause, size_t argc) const {
  const Closure* c = object_as<Closure>(VMValue::heap(clause));
  if (!c || c->clauses->size() != 1) return false;
  const ClauseInfo& only = c->clauses->front();
  return prototypes[only.proto_idx].resumes_in_place && only.arity == argc + 1 && !only.is_variadic &&
         only.patterns.empty() && !only.guard_proto_idx;
}

// A clause that resumes in tail everywhere runs on top of the performer,
// nothing captured, over the argc arguments on top of the stack: the
// handlers from the chosen one up are masked while it runs (it sees what it
// would see at the prompt), and its value is the value of the perform.
Result<void, VMError> VM::call_clause_in_place(size_t idx, HeapKey clause, size_t argc) {
  if (auto r = grow_stack(2); !r) {
    stack.resize(stack.size() - argc);
    return fail(r.error());
  }
  size_t top = handlers.size();
  stack.push_back(VMValue::nil());  // the continuation, never called
  if (auto call = call_clause(clause, argc); !call) return fail(call.error());
  for (size_t i = idx; i < top; ++i) ++handlers[i].masked;
  HandlerGuard& g = frames.back().handler_guard;
  g.handlers = static_cast<uint32_t>(idx);
  g.masked_to = static_cast<uint32_t>(top);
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
  const CallFrame& installer = frames[body];
  Continuation k;
  // The storage of the continuation resumed last, if any, is reused.
  k.stack_segment = std::move(spare_.stack_segment);
  k.frames = std::move(spare_.frames);
  k.handlers = std::move(spare_.handlers);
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
  // Everything captured is still on the machine while this collects.
  maybe_collect();
  return heap.alloc_no_gc(Box<Continuation>(std::move(k)));
}

// --- Resumption ---

Result<void, VMError> VM::resume_continuation(HeapKey key, VMValue v) {
  auto* box = object_as<Box<Continuation>>(VMValue::heap(key));
  if (!box || !*box) return fail(VMError::type_error("expected continuation"));
  Continuation& k = **box;
  if (k.resumed) return fail(VMError::invalid_continuation());
  if (frames.size() + k.frames.size() > kMaxFrames)
    return fail(VMError::value_error("stack overflow: calls nested too deeply"));
  if (auto r = grow_stack(k.stack_segment.size() + 1); !r) return fail(r.error());
  k.resumed = true;
  // Every position moves by the same amount: from k's bases to the tops of
  // the stacks now.
  size_t base_sp = stack.size(), base_frame = frames.size(), base_handler = handlers.size();
  auto sp_at = [&](uint32_t p) { return rebase(p, k.base_sp, base_sp); };
  auto frame_at = [&](uint32_t p) { return rebase(p, k.base_frame, base_frame); };
  auto handler_at = [&](uint32_t p) { return rebase(p, k.base_handler, base_handler); };
  stack.append(k.stack_segment);
  frames.append(k.frames.data(), k.frames.data() + k.frames.size());
  for (size_t i = base_frame; i < frames.size(); ++i) {
    CallFrame& f = frames[i];
    f.fp = sp_at(f.fp);
    f.cleanup_fp = sp_at(f.cleanup_fp);
    f.handler_base = handler_at(f.handler_base);
    if (f.has_guard()) {
      f.handler_guard.prompt_sp = sp_at(f.handler_guard.prompt_sp);
      f.handler_guard.prompt_frame = frame_at(f.handler_guard.prompt_frame);
      f.handler_guard.handlers = handler_at(f.handler_guard.handlers);
    } else if (f.in_place()) {
      f.handler_guard.handlers = handler_at(f.handler_guard.handlers);
      f.handler_guard.masked_to = handler_at(f.handler_guard.masked_to);
    }
  }
  frames[base_frame].handler_base = static_cast<uint32_t>(base_handler);
  handlers.insert(handlers.end(), k.handlers.begin(), k.handlers.end());
  for (size_t i = base_handler; i < handlers.size(); ++i) {
    Handler& h = handlers[i];
    h.prompt_sp = sp_at(h.prompt_sp);
    h.install_prompt_sp = sp_at(h.install_prompt_sp);
    h.prompt_frame = frame_at(h.prompt_frame);
    h.install_prompt_frame = frame_at(h.install_prompt_frame);
  }
  // The chosen handler is back, installed by the resumed copy of its frame.
  if (!k.handlers.empty()) handlers[base_handler].resumed = true;
  stack.push_back(v);
  // A resumed continuation is never read again: what it held goes now,
  // not when it is collected, its storage to the next capture.
  keep_spare(spare_.stack_segment, k.stack_segment);
  keep_spare(spare_.frames, k.frames);
  keep_spare(spare_.handlers, k.handlers);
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
    // In place: the handlers it masked are visible again; v goes to the
    // performer like any return value.
    for (size_t i = g.handlers; i < g.masked_to && i < handlers.size(); ++i) --handlers[i].masked;
    return finish_frame(v, stop_depth);
  }
  frames.pop_back();
  cut_to(MachineMark{g.prompt_sp, g.prompt_frame, g.handlers});
  if (frames.size() <= stop_depth) return true;
  CallFrame& below = frames.back();
  below.ip = g.to_return_point ? below.return_at_ip : g.abort_ip;
  stack.push_back(v);
  return false;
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
  return {};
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
