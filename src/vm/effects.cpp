// Effects: the handler instructions, handling a perform (an in-language
// handler with a one-shot continuation, or a host handler), resumption, the
// end of a handler clause, and runtime errors raised as the exn effect.
//
// A perform captures everything above the chosen handler's prompt (values,
// frames, the handlers above it), unwinds to the prompt and calls the
// handler's clause with the arguments and the continuation. Resuming puts
// the capture back on top of the clause, preceded by a copy of the frame
// that installed the handler (the body frame), which ends at the handler's
// PopHandler and hands the rest of the body's value back to the clause.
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

// Moves a position recorded at a capture onto the stacks it is restored to:
// positions at or above the capture's base move with it, the others stay.
uint32_t rebase(uint32_t pos, uint32_t old_base, size_t new_base) {
  if (pos == CallFrame::kNone || pos < old_base) return pos;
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

Result<void, VMError> VM::handle_effect(Yield y) {
  // The arguments live outside the roots until the clause has them.
  RootGuard keep(*this, y.args);
  std::optional<size_t> idx = find_handler(y.effect_id);
  if (!idx) return call_host_handler(y);
  const Handler& h = handlers[*idx];
  // A nested run (a guard, a native's callback on the C++ stack) cannot be
  // captured: a handler below its base is out of reach.
  if (!run_bases_.empty() && h.prompt_frame < run_bases_.back().frames + 1) {
    std::optional<std::string> name = effect_name_by_id(y.effect_id);
    return fail(VMError::value_error("cannot perform " + name.value_or("effect #" + std::to_string(y.effect_id)) +
                                     "/" + std::string(interner.text(y.op_name)) +
                                     " inside a native call: its handler lies outside the call"));
  }
  std::optional<HeapKey> clause = h.handler_closure;
  if (h.dispatch_table) {
    const MapObj* table = object_as<MapObj>(VMValue::heap(*h.dispatch_table));
    if (!table) return fail(VMError::type_error("expected dispatch table map"));
    const VMValue* found = table->map.find(VMValue::symbol(y.op_name));
    if (!found || !found->is_heap())
      return fail(VMError::operation_not_handled(y.effect_id, effect_name_by_id(y.effect_id),
                                                 std::string(interner.text(y.op_name))));
    clause = found->key();
  }
  HeapKey k = capture(*idx);
  // Unwind to the prompt; the chosen handler stays, masked while its clause runs.
  const Handler& chosen = handlers[*idx];
  MachineMark prompt{chosen.prompt_sp, chosen.prompt_frame, *idx + 1};
  HandlerGuard guard{k, chosen.prompt_sp, chosen.prompt_frame, chosen.abort_ip};
  cut_to(prompt);
  if (!clause) return fail(VMError::type_error("handler closure is None"));
  handlers[*idx].masked = true;
  if (auto r = grow_stack(y.args.size() + 2); !r) return fail(r.error());
  stack.append(y.args);
  stack.push_back(VMValue::heap(k));
  stack.push_back(VMValue::heap(*clause));
  auto call = do_call(static_cast<uint32_t>(y.args.size() + 1), false, true);
  if (!call) return fail(call.error());
  frames.back().handler_guard = guard;
  return {};
}

Result<void, VMError> VM::call_host_handler(const Yield& y) {
  auto host = native_handlers.find(y.effect_id);
  if (host == native_handlers.end())
    return fail(VMError::effect_not_handled(y.effect_id, effect_name_by_id(y.effect_id)));
  std::shared_ptr<const HostHandler> fn = host->second;  // alive while it runs
  auto action = (*fn)(*this, y.op_name, y.args);
  if (!action) return fail(action.error());
  // Resume and Abort both continue the performing code with the value.
  stack.push_back(action->value);
  return {};
}

// Stores a continuation of everything above handler idx's prompt.
HeapKey VM::capture(size_t idx) {
  const Handler& h = handlers[idx];
  Continuation k;
  k.stack_segment.assign(stack.begin() + h.prompt_sp, stack.end());
  k.frames.assign(frames.begin() + h.prompt_frame, frames.end());
  k.handlers.assign(handlers.begin() + static_cast<ptrdiff_t>(idx) + 1, handlers.end());
  k.prompt_sp = h.prompt_sp;
  k.prompt_frame = h.prompt_frame;
  k.handler_idx = static_cast<uint32_t>(idx);
  if (h.prompt_frame > 0) {
    // The installing frame goes on from where it stood, with its closure,
    // up to the handler's PopHandler.
    k.body = frames[h.prompt_frame - 1];
    k.body.handler_guard = HandlerGuard{};
    k.body.return_at_ip = h.abort_ip == 0 ? 0 : h.abort_ip - 1;
  }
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
  if (frames.size() + k.frames.size() + 1 > kMaxFrames)
    return fail(VMError::value_error("stack overflow: calls nested too deeply"));
  if (auto r = grow_stack(k.stack_segment.size() + 1); !r) return fail(r.error());
  k.resumed = true;
  // The handler on top resumes: it is unmasked for the resumed body and
  // masked again when the body ends.
  uint32_t hi = CallFrame::kNone;
  if (!handlers.empty()) {
    hi = static_cast<uint32_t>(handlers.size() - 1);
    handlers[hi].masked = false;
  }
  size_t base_sp = stack.size(), base_frame = frames.size();
  auto frame_pos = [&](uint32_t f) { return rebase(f, k.prompt_frame, base_frame + 1); };
  uint32_t carried_base = static_cast<uint32_t>(handlers.size());
  auto handler_pos = [&](uint32_t i) -> uint32_t {
    if (i == CallFrame::kNone || i < k.handler_idx) return i;
    if (i == k.handler_idx) return hi;
    return i - (k.handler_idx + 1) + carried_base;
  };
  stack.append(k.stack_segment);
  CallFrame body = k.body;
  body.cleanup_fp = static_cast<uint32_t>(base_sp);
  body.remask_handler_idx = hi;
  frames.push_back(body);
  for (CallFrame f : k.frames) {
    f.fp = rebase(f.fp, k.prompt_sp, base_sp);
    f.cleanup_fp = rebase(f.cleanup_fp, k.prompt_sp, base_sp);
    f.remask_handler_idx = handler_pos(f.remask_handler_idx);
    if (f.has_guard()) {
      f.handler_guard.prompt_sp = rebase(f.handler_guard.prompt_sp, k.prompt_sp, base_sp);
      f.handler_guard.prompt_frame = frame_pos(f.handler_guard.prompt_frame);
    }
    frames.push_back(f);
  }
  for (Handler h : k.handlers) {
    h.prompt_sp = rebase(h.prompt_sp, k.prompt_sp, base_sp);
    h.install_prompt_sp = rebase(h.install_prompt_sp, k.prompt_sp, base_sp);
    h.prompt_frame = frame_pos(h.prompt_frame);
    h.install_prompt_frame = frame_pos(h.install_prompt_frame);
    handlers.push_back(h);
  }
  // Deep handling: a later perform in the resumed body comes back to the
  // resuming handler, which now captures from here.
  if (hi != CallFrame::kNone) {
    handlers[hi].prompt_sp = static_cast<uint32_t>(base_sp);
    handlers[hi].prompt_frame = static_cast<uint32_t>(base_frame + 1);
  }
  stack.push_back(v);
  return {};
}

// --- The end of a handler clause ---

// The clause's frame (with its guard) returned v. Either the with-handler
// form ends with v (the abort path), or, when the frame below the prompt is
// a resumed body of the same form (the perform happened inside a resumed
// computation), that body ends at once with v, which goes back to the clause
// that resumed it (the deep path). True when the run ends here.
Result<bool, VMError> VM::return_from_clause(VMValue v, size_t stop_depth) {
  CallFrame f = frames.back();
  frames.pop_back();
  if (f.remask_handler_idx < handlers.size()) handlers[f.remask_handler_idx].masked = true;
  const HandlerGuard& g = f.handler_guard;
  if (stack.size() > g.prompt_sp) stack.resize(g.prompt_sp);
  if (frames.size() > g.prompt_frame) frames.resize(g.prompt_frame);
  if (frames.size() <= stop_depth) {
    if (!handlers.empty()) handlers.pop_back();
    return true;
  }
  CallFrame& below = frames.back();
  bool resumed_body = !below.is_native() && below.cleanup_fp != CallFrame::kNone && g.abort_ip > 0 &&
                      below.return_at_ip == g.abort_ip - 1;
  if (resumed_body) {
    if (!handlers.empty()) {
      Handler& top = handlers.back();
      top.masked = false;
      top.prompt_sp = g.prompt_sp;
      top.prompt_frame = g.prompt_frame;
    }
    below.ip = below.return_at_ip;
  } else {
    if (!handlers.empty()) handlers.pop_back();
    below.ip = g.abort_ip;
  }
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
  VMap entries;
  entries.insert_inplace(VMValue::keyword(type_kw), VMValue::keyword(kind_kw));
  entries.insert_inplace(VMValue::keyword(message_kw), text);
  VMValue map = VMValue::heap(alloc(MapObj{std::move(entries)}));
  Yield y{kExnEffect, interner.intern("raise"), {map}};
  if (auto r = handle_effect(std::move(y)); !r) return fail(e);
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
