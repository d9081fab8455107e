// Calls: dispatch on the callee's kind, clause selection of closures, the
// run-time pattern matcher, native calls and apply.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "vm/vm.hpp"

namespace qv {

namespace {

uint8_t low8(size_t n) { return static_cast<uint8_t>(n & 0xFF); }

bool accepts_count(const ClauseInfo& c, size_t argc) {
  return c.is_variadic ? argc >= c.arity : argc == c.arity;
}

// Every pattern at position i binds slot i (an empty list qualifies).
bool is_simple_sequential_binding(const ClauseInfo& c) {
  if (c.is_variadic) return false;
  for (size_t i = 0; i < c.patterns.size(); ++i) {
    const auto* b = std::get_if<CompiledPattern::Bind>(&c.patterns[i].node);
    if (!b || b->slot != i) return false;
  }
  return true;
}

std::string arities_text(const std::vector<ClauseInfo>& clauses) {
  std::string out;
  for (const ClauseInfo& c : clauses) {
    if (!out.empty()) out += ", ";
    out += std::to_string(c.arity);
    if (c.is_variadic) out += "+";
  }
  return out;
}

}  // namespace

// --- Dispatch ---

Result<std::optional<VMValue>, VMError> VM::do_call(uint32_t argc, bool tail, bool by_apply) {
  auto callee = pop();
  if (!callee) return fail(callee.error());
  if (stack.size() < argc) return fail(VMError::stack_underflow());
  size_t args_start = stack.size() - argc;
  VMValue f = *callee;

  if (f.is_heap()) {
    const HeapObject* obj = heap.get(f.key());
    if (!obj) return fail(VMError::not_callable());
    HeapKind kind = kind_of(*obj);
    // Code outside the instruction loop calls closures, natives, keywords
    // and sets only.
    if (by_apply && (kind == HeapKind::Continuation || kind == HeapKind::Seq || kind == HeapKind::Map))
      return fail(VMError::not_callable());
    switch (kind) {
      case HeapKind::Closure:
      case HeapKind::ClosureTemplate:
        if (auto r = call_closure_inplace(f.key(), args_start, argc, tail, by_apply); !r) return fail(r.error());
        return std::nullopt;
      case HeapKind::Continuation: {
        if (argc != 1) return fail(VMError::arity(1, low8(argc)));
        VMValue v = stack.back();
        stack.pop_back();
        if (auto r = resume_continuation(f.key(), v); !r) return fail(r.error());
        return std::nullopt;
      }
      case HeapKind::Seq: {
        const auto& seq = std::get<SeqData>(*obj);
        if (seq.kind() != SeqKind::Vector) return fail(VMError::not_callable());
        if (argc != 1) return fail(VMError::arity(1, low8(argc)));
        VMValue idx = stack.back();
        stack.pop_back();
        if (!idx.is_int()) return fail(VMError::type_error("vector index must be integer"));
        if (idx.i() < 0 || static_cast<uint64_t>(idx.i()) >= seq.data.size())
          return fail(VMError::index_out_of_bounds(idx.i(), seq.data.size()));
        stack.push_back(seq.data[static_cast<size_t>(idx.i())]);
        return std::nullopt;
      }
      case HeapKind::Map: {
        if (argc != 1 && argc != 2) return fail(VMError::arity(1, low8(argc)));
        VMValue key = stack[args_start];
        VMValue dflt = argc == 2 ? stack[args_start + 1] : VMValue::nil();
        // Canonicalising may collect: the arguments are still on the stack,
        // the callee (already popped) is rooted here.
        RootGuard keep(*this, f);
        VMValue canon = canonicalize_key(key);
        if (host.halting()) [[unlikely]]
          return fail(host.halt_error());
        const auto* m = object_as<MapObj>(f);
        const VMValue* found = m ? m->map.find(canon) : nullptr;
        VMValue result = found ? *found : dflt;
        stack.resize(args_start);
        stack.push_back(result);
        return std::nullopt;
      }
      case HeapKind::Set: {
        if (argc != 1) return fail(VMError::arity(1, low8(argc)));
        auto r = call_set(f, std::span<const VMValue>(&stack[args_start], 1));
        if (!r) return fail(r.error());
        stack.resize(args_start);
        stack.push_back(*r);
        return std::nullopt;
      }
      default:
        return fail(VMError::not_callable());
    }
  }
  if (f.is_keyword()) {
    if (argc != 1 && argc != 2) return fail(VMError::arity(1, low8(argc)));
    VMValue target = stack[args_start];
    VMValue dflt = argc == 2 ? stack[args_start + 1] : VMValue::nil();
    stack.resize(args_start);
    stack.push_back(callable_keyword(f.id(), target, dflt));
    return std::nullopt;
  }
  if (f.is_native()) {
    // The continuation of a clause run in place answers only the call that
    // the instruction loop makes of it.
    if (f.native_index() == kResumeHereNative) {
      stack.resize(args_start);
      return fail(argc == 1 ? VMError::type_error("expected continuation") : VMError::arity(1, low8(argc)));
    }
    if (tail) return tail_call_native(f.native_index(), argc);
    if (auto r = do_call_native(f.native_index(), argc); !r) return fail(r.error());
    return std::nullopt;
  }
  return fail(VMError::not_callable());
}

VMValue VM::callable_keyword(uint32_t kw, VMValue target, VMValue dflt) const {
  if (const auto* m = object_as<MapObj>(target)) {
    const VMValue* v = m->map.find(VMValue::keyword(kw));
    return v ? *v : dflt;
  }
  if (const auto* inst = object_as<VariantInstance>(target)) {
    std::optional<uint8_t> at = type_registry.field_position(*inst, kw);
    return at ? inst->fields[*at] : dflt;
  }
  return dflt;
}

Result<VMValue, VMError> VM::call_set(VMValue set, std::span<const VMValue> args) {
  if (args.size() != 1) return fail(VMError::arity(1, low8(args.size())));
  VMValue arg = args[0];
  const VMValue keep_alive[] = {set, arg};
  RootGuard keep(*this, keep_alive);
  VMValue canon = canonicalize_key(arg);
  if (host.halting()) [[unlikely]]
    return fail(host.halt_error());
  const auto* s = object_as<SetObj>(set);
  return s && s->set.contains(canon) ? arg : VMValue::nil();
}

// --- Closures ---

bool VM::enter_plain_closure(uint32_t argc) {
  if (stack.size() <= argc || !stack.back().is_heap()) return false;
  HeapKey key = stack.back().key();
  const ClauseInfo* clause = plain_clause(heap.get(key), argc);
  if (!clause || frames.size() >= kMaxFrames) return false;
  size_t args_start = stack.size() - 1 - argc;
  size_t locals = prototypes[clause->proto_idx].locals;
  if (args_start + locals > kMaxStack) return false;
  stack.pop_back();
  if (locals > argc) stack.resize(args_start + locals);
  CallFrame& f = frames.emplace_back();
  f.fp = static_cast<uint32_t>(args_start);
  f.proto_idx = clause->proto_idx;
  f.closure = key;
  f.arg_count = low8(argc);
  return true;
}

namespace {

bool has_guards(const std::vector<ClauseInfo>& clauses) {
  for (const ClauseInfo& c : clauses)
    if (c.guard_proto_idx) return true;
  return false;
}

}  // namespace

// Binds the arguments to a clause's locals; false when its patterns do not
// match. The fast path (plain positional parameters) sets `fast`: the
// arguments are the locals.
Result<bool, VMError> VM::bind_clause(const ClauseInfo& c, std::span<const VMValue> args,
                                      std::vector<VMValue>& locals, bool& fast) {
  size_t n = prototypes[c.proto_idx].locals;
  locals.assign(n, VMValue::nil());
  fast = is_simple_sequential_binding(c);
  if (fast) {
    for (size_t j = 0; j < n && j < args.size(); ++j) locals[j] = args[j];
    return true;
  }
  return bind_pattern_args_for_clause(c, args, locals);
}

// Tries clauses without guards in order; the index of the selected one, or
// none. On the fast path the arguments stay where they are and `fast` is
// set; otherwise `locals` holds the clause's locals.
Result<std::optional<size_t>, VMError> VM::select_clause(const std::vector<ClauseInfo>& clauses,
                                                         std::span<const VMValue> args,
                                                         std::vector<VMValue>& locals, bool& fast) {
  for (size_t i = 0; i < clauses.size(); ++i) {
    if (!accepts_count(clauses[i], args.size())) continue;
    auto bound = bind_clause(clauses[i], args, locals, fast);
    if (!bound) return fail(bound.error());
    if (*bound) return i;
  }
  return std::nullopt;
}

VMError VM::no_clause_error(const std::vector<ClauseInfo>& clauses, size_t argc, bool by_apply) const {
  for (const ClauseInfo& c : clauses)
    if (accepts_count(c, argc)) return VMError::no_matching_clause();
  if (by_apply) {
    // Through apply: the smallest arity, without the instruction's text.
    uint8_t smallest = 0;
    for (size_t i = 0; i < clauses.size(); ++i)
      if (i == 0 || clauses[i].arity < smallest) smallest = clauses[i].arity;
    return VMError::arity(smallest, low8(argc));
  }
  return VMError::value_error("Wrong number of arguments (" + std::to_string(argc) + "), function expects [" +
                              arities_text(clauses) + "]");
}

Result<void, VMError> VM::call_closure_inplace(HeapKey key, size_t args_start, uint32_t argc, bool tail,
                                               bool by_apply) {
  const Closure* closure = object_as<Closure>(VMValue::heap(key));
  if (!closure) {
    stack.resize(args_start);
    return fail(VMError::not_callable());
  }
  ClauseList clauses = closure->clauses;
  std::vector<VMValue> locals;
  bool fast = false;
  std::optional<size_t> chosen;
  if (clauses->size() == 1 && !(*clauses)[0].guard_proto_idx && (*clauses)[0].patterns.empty() &&
      !(*clauses)[0].is_variadic) {
    // The common case: one plain clause.
    if ((*clauses)[0].arity == argc) {
      chosen = 0;
      fast = true;
    }
  } else if (has_guards(*clauses)) {
    // Guards are code of the program: the selection runs in a frame of its own.
    return enter_clause_selection(key, args_start, argc, tail, by_apply);
  } else {
    // Values bound so far live outside the roots until the frame exists.
    Heap::NoGc hold(heap);
    std::vector<VMValue> args(stack.begin() + static_cast<ptrdiff_t>(args_start), stack.end());
    auto sel = select_clause(*clauses, args, locals, fast);
    if (!sel) {
      stack.resize(args_start);
      return fail(sel.error());
    }
    chosen = *sel;
  }
  if (!chosen) {
    stack.resize(args_start);
    return fail(no_clause_error(*clauses, argc, by_apply));
  }
  const ClauseInfo& clause = (*clauses)[*chosen];
  size_t n = prototypes[clause.proto_idx].locals;
  if (fast) {
    if (auto r = grow_stack(n); !r) return r;
    if (stack.size() - args_start < n) stack.resize(args_start + n);
  } else {
    stack.resize(args_start);
    if (auto r = grow_stack(n); !r) return r;
    stack.append(locals);
  }

  if (!tail) {
    CallFrame f;
    f.fp = static_cast<uint32_t>(args_start);
    f.proto_idx = clause.proto_idx;
    f.closure = key;
    f.arg_count = low8(argc);
    return push_frame(std::move(f));
  }
  if (frames.empty()) return fail(VMError::stack_underflow());
  while (!handlers.empty() && handlers.back().prompt_frame >= frames.size()) handlers.pop_back();
  CallFrame& cur = frames.back();
  if (cur.fp != args_start) {
    std::copy(stack.begin() + static_cast<ptrdiff_t>(args_start),
              stack.begin() + static_cast<ptrdiff_t>(args_start + n), stack.begin() + cur.fp);
  }
  stack.resize(size_t{cur.fp} + n);
  cur.proto_idx = clause.proto_idx;
  cur.ip = 0;
  cur.closure = key;
  cur.arg_count = low8(argc);
  return {};
}

// --- Clause selection with guards ---
//
// A closure with guards selects its clause in a native frame over the call:
//   [fp+0] the closure   [fp+1] the selection: the clause being tried, the
//   argument count and whether the call came through apply, in one integer
//   [fp+2, fp+2+argc) the arguments
// and, while a guard runs, the tried clause's locals (the guard runs over a
// copy of them, in a frame of its own above). The chosen clause's frame
// replaces the selection's, over its locals. Everything lives in slots, so
// a guard may collect, perform and recurse as any call does.

namespace {

struct Selection {
  uint32_t clause = 0;
  uint32_t argc = 0;
  bool by_apply = false;

  VMValue encode() const {
    return VMValue::integer(static_cast<int64_t>(clause) | (static_cast<int64_t>(argc) << 32) |
                            (by_apply ? int64_t{1} << 62 : 0));
  }
  static Selection decode(VMValue v) {
    auto u = static_cast<uint64_t>(v.i());
    return {static_cast<uint32_t>(u), static_cast<uint32_t>((u >> 32) & 0x3FFFFFFF), ((u >> 62) & 1) != 0};
  }
};

constexpr uint32_t kSelClosure = 0, kSelState = 1, kSelArgs = 2;
constexpr uint32_t kGuardAnswer = 1;

}  // namespace

Result<void, VMError> VM::enter_clause_selection(HeapKey key, size_t args_start, uint32_t argc, bool tail,
                                                 bool by_apply) {
  if (auto r = grow_stack(2); !r) {
    stack.resize(args_start);
    return r;
  }
  // The closure and the selection go below the arguments.
  stack.resize(stack.size() + 2);
  std::copy_backward(stack.begin() + static_cast<ptrdiff_t>(args_start), stack.end() - 2, stack.end());
  stack[args_start + kSelClosure] = VMValue::heap(key);
  stack[args_start + kSelState] = Selection{0, argc, by_apply}.encode();
  if (tail && !frames.empty() && frames.back().is_plain() && !frames.back().has_return_point()) {
    // The selection's frame replaces the caller's, over the same slots.
    while (!handlers.empty() && handlers.back().prompt_frame >= frames.size()) handlers.pop_back();
    replace_with_native_frame(kClauseSelectNative, args_start);
    return {};
  }
  auto r = push_native_frame(kClauseSelectNative, args_start);
  if (!r) stack.resize(args_start);
  return r;
}

Result<NativeStep, VMError> VM::clause_select_step(VM& vm, NativeFrame& frame) {
  if (frame.step != kGuardAnswer) return vm.try_clauses(frame);
  VMValue closure = vm.stack[frame.fp + kSelClosure];
  Selection sel = Selection::decode(vm.stack[frame.fp + kSelState]);
  size_t locals_at = size_t{frame.fp} + kSelArgs + sel.argc;
  const Closure* c = vm.object_as<Closure>(closure);
  if (!c) return fail(VMError::not_callable());
  if (!frame.result.is_truthy()) {
    vm.stack.resize(locals_at);
    ++sel.clause;
    vm.stack[frame.fp + kSelState] = sel.encode();
    return vm.try_clauses(frame);
  }
  // The clause is chosen: its locals move down to the frame's base.
  uint32_t proto = (*c->clauses)[sel.clause].proto_idx;
  size_t n = vm.stack.size() - locals_at;
  std::copy(vm.stack.begin() + static_cast<ptrdiff_t>(locals_at), vm.stack.end(), vm.stack.begin() + frame.fp);
  vm.stack.resize(size_t{frame.fp} + n);
  return NativeStep::enter(proto, closure.key(), sel.argc);
}

// Tries the clauses from the selection's current one: binds each, enters
// the first that matches and has no guard, or runs the guard of the first
// that has one.
Result<NativeStep, VMError> VM::try_clauses(const NativeFrame& frame) {
  VMValue closure = stack[frame.fp + kSelClosure];
  const Closure* c = object_as<Closure>(closure);
  if (!c) return fail(VMError::not_callable());
  ClauseList clauses = c->clauses;
  Selection sel = Selection::decode(stack[frame.fp + kSelState]);
  auto args_at = stack.begin() + static_cast<ptrdiff_t>(frame.fp + kSelArgs);
  std::vector<VMValue> args(args_at, args_at + sel.argc);
  std::vector<VMValue> locals;
  for (; sel.clause < clauses->size(); ++sel.clause) {
    const ClauseInfo& clause = (*clauses)[sel.clause];
    if (!accepts_count(clause, args.size())) continue;
    bool fast = false;
    auto bound = bind_clause(clause, args, locals, fast);
    if (!bound) return fail(bound.error());
    if (!*bound) continue;
    if (!clause.guard_proto_idx) {
      stack.resize(frame.fp);
      if (auto r = grow_stack(locals.size()); !r) return fail(r.error());
      stack.append(locals);
      return NativeStep::enter(clause.proto_idx, closure.key(), sel.argc);
    }
    stack[frame.fp + kSelState] = sel.encode();
    // The guard's own locals (a let inside it) get slots of their own, above
    // the clause's bound values.
    size_t slots = std::max<size_t>(locals.size(), prototypes[*clause.guard_proto_idx].locals);
    if (auto r = grow_stack(locals.size() + slots); !r) return fail(r.error());
    stack.append(locals);
    stack.append(locals);
    stack.resize(stack.size() + (slots - locals.size()));
    return NativeStep::run(*clause.guard_proto_idx, closure.key(), static_cast<uint32_t>(slots), kGuardAnswer);
  }
  return fail(no_clause_error(*clauses, sel.argc, sel.by_apply));
}

// Runs a prototype that a step names: a guard in a frame of its own above
// the step's frame, or the chosen clause in the step's frame's stead.
Result<void, VMError> VM::run_step_code(const NativeStep& s) {
  if (s.kind == NativeStep::Kind::Enter) {
    CallFrame& cf = frames.back();
    // A handler clause is chosen: an error raised to it is its own now.
    if (cf.has_guard() && !raised_errors_.empty()) take_raised_error(cf.handler_guard.continuation_key);
    cf.ip = 0;
    cf.proto_idx = s.proto;
    cf.closure = s.closure;
    cf.arg_count = low8(s.argc);
    cf.native_idx = 0;
    return {};
  }
  CallFrame f;
  f.fp = static_cast<uint32_t>(stack.size() - s.argc);
  f.proto_idx = s.proto;
  f.closure = s.closure;
  return push_frame(f);
}

std::optional<VMError> VM::end_guarded_call(size_t call, const VMError& e) {
  const CallFrame& selection = frames[call];
  size_t fp = selection.fp;
  std::optional<HandlerGuard> guard;
  HeapKey clause;
  if (selection.has_guard()) {
    guard = selection.handler_guard;
    clause = stack[fp + kSelClosure].key();
  }
  unwind_to(call, fp);
  if (!guard) return std::nullopt;
  push_rejected_clause(clause, *guard);
  std::optional<VMError> turned_away = take_raised_error(guard->continuation_key);
  // An error that no handler may see (or a halt) ends the run as it is.
  if (!e.is_catchable() || host.halting()) return std::nullopt;
  return turned_away;
}

// --- Binding arguments to a clause ---

Result<bool, VMError> VM::bind_pattern_args_for_clause(const ClauseInfo& clause, std::span<const VMValue> args,
                                                       std::vector<VMValue>& locals) {
  if (clause.patterns.empty()) {
    // Positional binding.
    if (clause.is_variadic) {
      if (args.size() < clause.arity) return false;
      for (size_t i = 0; i < clause.arity && i < locals.size(); ++i) locals[i] = args[i];
      if (clause.arity < locals.size())
        locals[clause.arity] = make_list(std::vector<VMValue>(args.begin() + clause.arity, args.end()));
      return true;
    }
    if (args.size() != clause.arity) return false;
    for (size_t i = 0; i < args.size() && i < locals.size(); ++i) locals[i] = args[i];
    return true;
  }
  for (size_t i = 0; i < clause.patterns.size(); ++i) {
    VMValue v;
    if (clause.is_variadic && i + 1 == clause.patterns.size()) {
      size_t from = i < args.size() ? i : args.size();
      v = make_list(std::vector<VMValue>(args.begin() + static_cast<ptrdiff_t>(from), args.end()));
    } else {
      if (i >= args.size()) return false;
      v = args[i];
    }
    auto m = match_pattern_with_idx(clause.proto_idx, clause.patterns[i], v, locals);
    if (!m) return fail(m.error());
    if (!*m) return false;
  }
  return true;
}

namespace {

void set_slot(std::vector<VMValue>& locals, size_t slot, VMValue v) {
  if (slot < locals.size()) locals[slot] = v;
}

}  // namespace

Result<bool, VMError> VM::match_pattern_with_idx(uint32_t proto_idx, const CompiledPattern& pat, VMValue v,
                                                 std::vector<VMValue>& locals) {
  const std::vector<VMValue>& consts = prototypes[proto_idx].constants;
  auto constant = [&](uint16_t i) { return i < consts.size() ? consts[i] : VMValue::nil(); };
  return std::visit(
      [&](const auto& p) -> Result<bool, VMError> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, CompiledPattern::Bind>) {
          set_slot(locals, p.slot, v);
          return true;
        } else if constexpr (std::is_same_v<P, CompiledPattern::Wildcard>) {
          return true;
        } else if constexpr (std::is_same_v<P, CompiledPattern::Literal>) {
          bool equal = values_equal(constant(p.const_idx), v);
          if (host.halting()) [[unlikely]]
            return fail(host.halt_error());
          return equal;
        } else if constexpr (std::is_same_v<P, CompiledPattern::Sequential>) {
          if (v.is_nil()) return false;
          std::vector<VMValue> items;
          if (const SeqData* seq = seq_of(v)) {
            items.assign(seq->data.begin(), seq->data.end());
          } else if (const SharedString* s = string_of(v)) {
            std::string_view text = s->view();
            for (size_t pos = 0; pos < text.size();) {
              size_t len = text::decode_utf8(text, pos).len;
              items.push_back(alloc_string(s->substr(pos, len)));
              pos += len;
            }
          } else {
            return fail(VMError::type_error("expected sequential"));
          }
          size_t req = p.required.size();
          if (p.rest ? items.size() < req : items.size() != req) return false;
          for (size_t i = 0; i < req; ++i) {
            auto m = match_pattern_with_idx(proto_idx, p.required[i], items[i], locals);
            if (!m || !*m) return m;
          }
          if (p.rest) {
            VMValue rest = make_list(std::vector<VMValue>(items.begin() + static_cast<ptrdiff_t>(req), items.end()));
            auto m = match_pattern_with_idx(proto_idx, *p.rest, rest, locals);
            if (!m || !*m) return m;
          }
          if (p.as_slot) set_slot(locals, *p.as_slot, v);
          return true;
        } else if constexpr (std::is_same_v<P, CompiledPattern::Associative>) {
          if (v.is_nil()) return false;
          const MapObj* m = object_as<MapObj>(v);
          if (!m) return fail(VMError::type_error("expected map"));
          VMap map = m->map;
          for (const auto& kp : p.keys) {
            VMValue got = map_get(map, constant(kp.key_const)).value_or(VMValue::nil());
            if (got.is_nil()) {
              for (const auto& d : p.defaults)
                if (d.key_const == kp.key_const) {
                  got = constant(d.default_const);
                  break;
                }
            }
            auto r = match_pattern_with_idx(proto_idx, kp.pattern, got, locals);
            if (!r || !*r) return r;
          }
          if (p.as_slot) set_slot(locals, *p.as_slot, v);
          return true;
        } else {
          const VariantInstance* inst = object_as<VariantInstance>(v);
          if (!inst || inst->tag != VariantInstance::make_tag(p.type_id, p.variant_idx) ||
              inst->fields.size() != p.field_patterns.size())
            return false;
          std::vector<VMValue> fields = inst->fields;
          for (size_t i = 0; i < fields.size(); ++i) {
            auto r = match_pattern_with_idx(proto_idx, p.field_patterns[i], fields[i], locals);
            if (!r || !*r) return r;
          }
          return true;
        }
      },
      pat.node);
}

// --- Natives ---

bool VM::is_stepping_native(uint16_t idx) const { return idx < natives.size() && natives[idx].step != nullptr; }

void VM::replace_with_native_frame(uint16_t idx, size_t args_start) {
  CallFrame& cur = frames.back();
  std::copy(stack.begin() + static_cast<ptrdiff_t>(args_start), stack.end(), stack.begin() + cur.fp);
  stack.resize(stack.size() - (args_start - cur.fp));
  uint32_t fp = cur.fp;
  cur = CallFrame();
  cur.ip = CallFrame::kNativeEntry;
  cur.fp = fp;
  cur.proto_idx = CallFrame::kNativeProto;
  cur.native_idx = idx;
}

Result<void, VMError> VM::push_native_frame(uint16_t idx, size_t fp) {
  CallFrame f;
  f.ip = CallFrame::kNativeEntry;
  f.fp = static_cast<uint32_t>(fp);
  f.proto_idx = CallFrame::kNativeProto;
  f.native_idx = idx;
  return push_frame(f);
}

Result<void, VMError> VM::do_call_native(uint16_t idx, uint32_t argc) {
  if (is_quick_native(idx, argc, static_cast<ptrdiff_t>(stack.size()))) {
    // The arguments are copied out (the native may run code that grows the
    // stack) and popped; the value goes where they were.
    std::array<VMValue, kInlineNativeArgs> args;
    std::copy(stack.end() - argc, stack.end(), args.begin());
    stack.set_size(stack.size() - argc);
    auto r = run_plain_native(idx, std::span<const VMValue>(args.data(), argc));
    if (!r) return fail(r.error());
    stack.push_back(*r);
    return {};
  }
  if (stack.size() < argc) return fail(VMError::stack_underflow());
  // A stepping native runs in a frame of its own over its arguments; the
  // loop runs it as soon as it is the innermost frame.
  if (is_stepping_native(idx)) {
    auto q = quick_native(idx, argc);
    if (!q) return fail(q.error());
    if (*q) {
      stack.push_back(**q);
      return {};
    }
    return push_native_frame(idx, stack.size() - argc);
  }
  // The arguments are copied out: the native may run code that grows the
  // stack. Most calls pass few, which need no allocation.
  std::array<VMValue, kInlineNativeArgs> few;
  std::vector<VMValue> many;
  std::span<const VMValue> args;
  if (argc <= kInlineNativeArgs) {
    std::copy(stack.end() - argc, stack.end(), few.begin());
    args = std::span<const VMValue>(few.data(), argc);
  } else {
    many.assign(stack.end() - argc, stack.end());
    args = many;
  }
  stack.resize(stack.size() - argc);
  auto r = call_plain_native(idx, args);
  if (!r) return fail(r.error());
  stack.push_back(*r);
  return {};
}

Result<std::optional<VMValue>, VMError> VM::tail_call_native(uint16_t idx, uint32_t argc) {
  size_t take = argc < stack.size() ? argc : stack.size();
  if (frames.empty()) return fail(VMError::stack_underflow());
  while (!handlers.empty() && handlers.back().prompt_frame >= frames.size()) handlers.pop_back();
  CallFrame& cur = frames.back();
  bool stepping = is_stepping_native(idx);
  if (stepping) {
    auto q = quick_native(idx, static_cast<uint32_t>(take));
    if (!q) return fail(q.error());
    if (*q) return tail_native_value(**q);
    if (cur.is_plain() && !cur.has_return_point()) {
      // The native's frame replaces the caller's, over the same slots.
      replace_with_native_frame(idx, stack.size() - take);
      return std::nullopt;
    }
  }
  std::vector<VMValue> args(stack.end() - static_cast<ptrdiff_t>(take), stack.end());
  stack.resize(stack.size() - take);
  // The quick path has declined already: a stepping native runs nested.
  auto r = stepping ? call_nested(VMValue::native(idx), args) : call_plain_native(idx, args);
  if (!r) return fail(r.error());
  return tail_native_value(*r);
}

// The value of a native called in tail position: the caller's frame goes.
std::optional<VMValue> VM::tail_native_value(VMValue v) {
  uint32_t fp = frames.back().fp;
  frames.pop_back();
  if (fp < stack.size()) stack.resize(fp);
  return v;
}

Result<std::optional<VMValue>, VMError> VM::run_quick_native(uint16_t idx, std::span<const VMValue> args) {
  Heap::NoGc hold(heap);
  return unless_halted(natives[idx].quick(*this, args));
}

// A stepping native's quick path over the top argc slots: its value, the
// arguments popped; or none, the stack as it was, when the call needs the
// native's frame (or the native has no quick path).
Result<std::optional<VMValue>, VMError> VM::quick_native(uint16_t idx, uint32_t argc) {
  constexpr uint32_t kQuickArgs = 4;
  if (!natives[idx].quick || argc > kQuickArgs || argc > stack.size()) return std::optional<VMValue>();
  // Copied out: the quick path pushes slots of its own, and the stack may move.
  std::array<VMValue, kQuickArgs> args;
  std::copy(stack.end() - argc, stack.end(), args.begin());
  auto r = run_quick_native(idx, std::span<const VMValue>(args.data(), argc));
  if (!r || *r) stack.resize(stack.size() - argc);
  return r;
}

NativeResult VM::call_plain_native(uint16_t idx, std::span<const VMValue> args) {
  if (idx < natives.size()) return run_plain_native(idx, args);
  Heap::NoGc hold(heap);
  size_t k = idx - natives.size();
  if (k >= dynamic_natives.size()) return fail(VMError::not_callable());
  std::shared_ptr<const HostNative> fn = dynamic_natives[k].func;  // alive while it runs
  return unless_halted((*fn)(*this, args));
}

NativeResult VM::call_native_by_idx(uint16_t idx, std::span<const VMValue> args) {
  if (is_stepping_native(idx)) {
    if (natives[idx].quick) {
      auto q = run_quick_native(idx, args);
      if (!q) return fail(q.error());
      if (*q) return **q;
    }
    return call_nested(VMValue::native(idx), args);
  }
  return call_plain_native(idx, args);
}

// A native's failure is raised at its call site: its frame and slots go, as
// a plain native's arguments do. A clause selection's failure is its call's,
// which error_stand ends where the error stands: its frame stays for that.
std::unexpected<VMError> VM::native_failed(VMError e) {
  if (frames.back().is_native() && frames.back().native_idx == kClauseSelectNative) return fail(std::move(e));
  uint32_t fp = frames.back().fp;
  frames.pop_back();
  if (stack.size() > fp) stack.resize(fp);
  return fail(std::move(e));
}

void VM::hand_back(size_t native, size_t top, VMError e) {
  unwind_to(native + 1, top);
  stack.push_back(VMValue::nil());  // the call's value, read with the error
  frames.back().catching = CallFrame::kCaught;
  caught_ = std::move(e);
}

// Runs the native frames at the top of the frame stack: each step either
// finishes its frame (its value goes to the frame below) or makes a call.
// Stops with false when a call has pushed a frame of compiled code, and with
// true (the value in `out`) when the frame count has come back to
// stop_depth. Iterative: natives calling natives never recurse here.
Result<bool, VMError> VM::run_native_frames(size_t stop_depth, VMValue& out) {
  for (;;) {
    // Between steps everything live is on the stacks (a native calling
    // natives runs here only, so this is its collection point). The host is
    // asked in here too: a step whose callee is a native, or compiled code
    // without calls or loops, meets no other point.
    if (heap.needs_gc()) [[unlikely]]
      maybe_collect();
    if (!host.pay_step()) [[unlikely]]
      return native_failed(host.halt_error());
    CallFrame& cf = frames.back();
    NativeFrame nf{cf.fp, 0, VMValue::nil(), std::nullopt};
    if (cf.ip != CallFrame::kNativeEntry) {
      nf.step = cf.ip;
      nf.result = stack.back();
      stack.pop_back();
      if (cf.catching == CallFrame::kCaught) [[unlikely]] {
        nf.error = std::move(caught_);
        cf.catching = 0;
      }
    }
    NativeStepFunc fn = cf.native_idx == kClauseSelectNative ? &VM::clause_select_step : natives[cf.native_idx].step;
    Result<NativeStep, VMError> r = [&] {
      Heap::NoGc hold(heap);  // a step is short work that never calls out
      return unless_halted(fn(*this, nf));
    }();
    if (!r) return native_failed(r.error());
    if (r->kind == NativeStep::Kind::Done) {
      auto stop = finish_frame(r->value, stop_depth);
      if (!stop) return fail(stop.error());
      if (*stop) {
        out = r->value;
        return true;
      }
    } else if (r->kind != NativeStep::Kind::Call) {
      frames.back().ip = r->next;
      frames.back().catching = 0;
      if (auto c = run_step_code(*r); !c) return native_failed(c.error());
    } else {
      frames.back().ip = r->next;
      frames.back().catching = static_cast<uint8_t>(r->catches);  // the frame's own values
      if (r->argc >= stack.size()) return native_failed(VMError::stack_underflow());
      if (enter_plain_closure(r->argc)) return false;
      size_t depth = frames.size(), top = stack.size() - r->argc - 1;
      auto c = do_call(r->argc, false, true);
      if (!c && frames.size() != depth) return fail(c.error());
      if (!c && r->catches != NativeStep::Catch::None &&
          error_stand(depth - 1, c.error()).kind == ErrorStand::Kind::HandedBack) {
        hand_back(depth - 1, top, c.error());
        continue;
      }
      if (!c) return native_failed(c.error());
    }
    if (!frames.back().is_native()) return false;
  }
}

// --- Apply ---

NativeResult VM::apply(VMValue f, std::span<const VMValue> args, RunPlace place) {
  if (f.is_native()) return call_native_by_idx(f.native_index(), args);
  if (f.is_keyword()) {
    if (args.size() != 1 && args.size() != 2) return fail(VMError::arity(1, low8(args.size())));
    return callable_keyword(f.id(), args[0], args.size() == 2 ? args[1] : VMValue::nil());
  }
  if (object_as<SetObj>(f)) return call_set(f, args);
  if (object_as<Closure>(f)) return call_nested(f, args, place);
  return fail(VMError::not_callable());
}

// The one way C++ code runs language code on a nested run of the loop: the
// callee runs above a recorded base, and whatever way the run ends, the
// machine is cut back to that base.
NativeResult VM::call_nested(VMValue f, std::span<const VMValue> args, RunPlace place) {
  MachineMark base = mark();
  if (auto r = enter_nested_run(place); !r) return fail(r.error());
  NativeResult v = [&]() -> NativeResult {
    if (auto r = grow_stack(args.size() + 1); !r) return fail(r.error());
    stack.append(args);
    stack.push_back(f);
    auto c = do_call(static_cast<uint32_t>(args.size()), false, true);
    if (!c) return fail(c.error());
    if (frames.size() == base.frames) return pop();  // answered at once
    return drive(base.frames, true);
  }();
  leave_nested_run();
  cut_to(base);
  return v;
}

}  // namespace qv
