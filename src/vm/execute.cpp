// The instruction loop and the loops that drive it.
//
// run_loop executes instructions of the innermost frame until the frame
// count comes back to a stop depth (a return) or an instruction fails;
// performs are handled inside it. The drivers (the main run, the nested run
// behind apply, the guard run) differ only in what they do with those two
// exits.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <new>
#include <utility>

#include "heap/opcode.hpp"
#include "vm/numeric.hpp"
#include "vm/vm.hpp"

namespace qv {

namespace {

inline uint8_t op_a(uint32_t w) { return static_cast<uint8_t>(w >> 8); }
inline uint8_t op_b(uint32_t w) { return static_cast<uint8_t>(w >> 16); }
inline uint8_t op_c(uint32_t w) { return static_cast<uint8_t>(w >> 24); }

inline int64_t wrap_add(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
inline int64_t wrap_sub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
inline int64_t wrap_mul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }

}  // namespace

VM::LoopExit VM::returned(VMValue v) {
  LoopExit x;
  x.value = v;
  return x;
}

VM::LoopExit VM::failed(VMError e) {
  LoopExit x;
  x.kind = LoopExit::Kind::Failed;
  x.error = std::move(e);
  return x;
}

Result<VMValue, VMError> VM::pop() {
  if (stack.empty()) return fail(VMError::stack_underflow());
  VMValue v = stack.back();
  stack.pop_back();
  return v;
}

Result<void, VMError> VM::push_frame(const CallFrame& f) {
  if (frames.size() >= kMaxFrames) return fail(VMError::value_error("stack overflow: calls nested too deeply"));
  frames.push_back(f);
  return {};
}

VMError VM::stack_exhausted() { return VMError::value_error("stack overflow: value stack exhausted"); }

bool VM::grow_for_push() {
  if (stack.size() >= kMaxStack) return false;
  stack.reserve(stack.size() + 1);
  return true;
}

Result<bool, VMError> VM::finish_frame(VMValue v, size_t stop_depth) {
  CallFrame f = frames.back();
  frames.pop_back();
  stack.resize(f.fp < stack.size() ? f.fp : stack.size());
  if (frames.size() <= stop_depth) {
    return true;
  }
  stack.push_back(v);
  return false;
}

// The loop. Locals cache the innermost frame (prototype, code, constants, ip,
// locals) and the value stack's top; every instruction that calls out (to
// code that may look at the stack or the frames) writes them back first and
// reloads them afterwards.
//
// The loop starts on a page of its own, and its instructions' entry points
// on 32-byte blocks (see CMakeLists.txt): where the handlers lie in the
// instruction caches and branch predictors then depends on this loop alone,
// not on how much code the linker happens to place before it.
[[gnu::aligned(4096)]] VM::LoopExit VM::run_loop(size_t stop_depth) {
  if (frames.empty()) return failed(VMError::stack_underflow());

  CallFrame* frame;
  const Prototype* proto;
  const uint32_t* code;
  const VMValue* consts;
  const uint32_t* pc;  // the frame's ip as a pointer into its code
  VMValue* locals;    // the frame's local slot 0
  VMValue* sbase;     // the value stack's storage
  VMValue* sp;        // one past its top value
  VMValue* slimit;    // the end of its storage
  uint32_t w;

#define QV_SYNC_OUT() stack.set_size(static_cast<size_t>(sp - sbase))
#define QV_SYNC_IN()                               \
  do {                                             \
    sbase = stack.data();                          \
    sp = sbase + stack.size();                     \
    slimit = sbase + stack.capacity();             \
    locals = sbase + frame->fp;                    \
  } while (0)
#define QV_LOAD_FRAME()                                         \
  do {                                                          \
    frame = &frames.back();                                     \
    if (frame->is_native()) [[unlikely]]                        \
      goto native_frames;                                       \
    proto = &prototypes[frame->proto_idx];                      \
    code = proto->code.data();                                  \
    consts = proto->constants.data();                           \
    pc = code + frame->ip;                                      \
    locals = sbase + frame->fp;                                 \
  } while (0)
#define QV_LOAD()    \
  do {               \
    frame = &frames.back(); \
    QV_SYNC_IN();    \
    QV_LOAD_FRAME(); \
  } while (0)
#define QV_SAVE() (frame->ip = static_cast<uint32_t>(pc - code))
#define QV_OUT()     \
  do {               \
    QV_SAVE();       \
    QV_SYNC_OUT();   \
  } while (0)
#define QV_FAIL(err)          \
  do {                        \
    QV_OUT();                 \
    return failed(err);       \
  } while (0)
  // A Result-valued step of an instruction: its error fails the loop.
#define QV_OR_FAIL(expr)                    \
  do {                                      \
    auto qv_r_ = (expr);                    \
    if (!qv_r_) QV_FAIL(qv_r_.error());     \
  } while (0)
  // Operands popped by an instruction that then fails stay consumed.
#define QV_NEED(n)                                         \
  do {                                                     \
    if (sp - sbase < static_cast<ptrdiff_t>(n)) {          \
      sp = sbase;                                          \
      QV_FAIL(VMError::stack_underflow());                 \
    }                                                      \
  } while (0)
  // Room for one more value on the stack (growing it moves the storage).
#define QV_ROOM()                                                   \
  do {                                                              \
    if (sp == slimit) [[unlikely]] {                                \
      QV_SYNC_OUT();                                                \
      if (!grow_for_push()) QV_FAIL(stack_exhausted()); \
      QV_SYNC_IN();                                                 \
    }                                                               \
  } while (0)
#define QV_JUMP() (pc += arg_i16(w))

  QV_LOAD();

  // Computed-goto dispatch (GCC and Clang): one indirect jump per instruction.
#define QV_R1(x) x,
#define QV_R4(x) QV_R1(x) QV_R1(x) QV_R1(x) QV_R1(x)
#define QV_R16(x) QV_R4(x) QV_R4(x) QV_R4(x) QV_R4(x)
#define QV_R64(x) QV_R16(x) QV_R16(x) QV_R16(x) QV_R16(x)
#define QV_LABEL(name, layout) &&op_##name,
  // Sized by its initialisers, so that the count below is checked: one
  // label for every value of the low byte, no more and no fewer (an entry
  // left out would be a null jump target).
  static void* const kLabels[] = {
      QV_OPCODES(QV_LABEL)  // 46 opcodes, then 210 invalid bytes
      QV_R64(&&op_invalid) QV_R64(&&op_invalid) QV_R64(&&op_invalid) QV_R16(&&op_invalid) QV_R1(&&op_invalid)
      QV_R1(&&op_invalid)
  };
  static_assert(std::size(kLabels) == 256, "one label for each opcode byte: adjust the invalid bytes");
#undef QV_LABEL
#undef QV_R1
#undef QV_R4
#undef QV_R16
#undef QV_R64
  // A frame restored by a resumption carries a return point: the index of
  // the PopHandler that ends the handled body (or of the final Return when
  // the body has none). The frame ends when it is about to run that
  // instruction, so only those two instructions test for it.
#define QV_DISPATCH()                     \
  do {                                    \
    w = *pc++;                            \
    goto* kLabels[w & 0xFF];              \
  } while (0)
#define QV_CASE(name) op_##name:
#define QV_NEXT() QV_DISPATCH()
  if (static_cast<int64_t>(pc - code) == frame->return_at_ip) goto return_point;
  QV_DISPATCH();

  QV_CASE(Const) {
    QV_ROOM();
    *sp++ = consts[arg_u16(w)];
    QV_NEXT();
  }
  QV_CASE(Pop) {
    QV_NEED(1);
    --sp;
    QV_NEXT();
  }
  QV_CASE(Dup) {
    QV_NEED(1);
    QV_ROOM();
    *sp = sp[-1];
    ++sp;
    QV_NEXT();
  }
  QV_CASE(GetLocal) {
    size_t a = op_a(w);
    if (locals + a >= sp) QV_FAIL(VMError::index_out_of_bounds(static_cast<int64_t>(locals + a - sbase), static_cast<size_t>(sp - sbase)));
    QV_ROOM();
    *sp++ = locals[a];
    QV_NEXT();
  }
  QV_CASE(SetLocal) {
    QV_NEED(1);
    VMValue v = *--sp;
    VMValue* slot = locals + op_a(w);
    if (slot >= sp) QV_FAIL(VMError::index_out_of_bounds(static_cast<int64_t>(slot - sbase), static_cast<size_t>(sp - sbase)));
    *slot = v;
    QV_NEXT();
  }
  QV_CASE(GetUpvalue) {
    if (!frame->has_closure()) QV_FAIL(VMError::type_error("no closure for upvalue access"));
    const Closure* c = object_as<Closure>(VMValue::heap(frame->closure));
    if (!c) QV_FAIL(VMError::type_error("expected closure"));
    uint8_t a = op_a(w);
    if (a >= c->upvalues.size()) QV_FAIL(VMError::index_out_of_bounds(a, c->upvalues.size()));
    QV_ROOM();
    *sp++ = c->upvalues[a];
    QV_NEXT();
  }
  QV_CASE(SetUpvalue) {
    if (!frame->has_closure()) QV_FAIL(VMError::type_error("no closure for upvalue access"));
    QV_NEED(1);
    VMValue v = *--sp;
    Closure* c = for_write<Closure>(VMValue::heap(frame->closure));
    if (!c) QV_FAIL(VMError::type_error("expected closure"));
    uint8_t a = op_a(w);
    if (a >= c->upvalues.size()) QV_FAIL(VMError::index_out_of_bounds(a, c->upvalues.size()));
    c->upvalues[a] = v;
    QV_NEXT();
  }
  QV_CASE(GetGlobal) {
    QV_OUT();
    QV_OR_FAIL(op_get_global(w, *frame));
    QV_SYNC_IN();
    QV_NEXT();
  }
  QV_CASE(SetGlobal)
  QV_CASE(DefGlobal) {
    QV_OUT();
    QV_OR_FAIL(op_def_global(w, *proto));
    QV_SYNC_IN();
    QV_NEXT();
  }

#define QV_ARITH(name, intop, fop, slow)                          \
  QV_CASE(name) {                                                 \
    QV_NEED(2);                                                   \
    VMValue b = *--sp;                                            \
    VMValue& a = sp[-1];                                          \
    if (a.is_int() && b.is_int()) {                               \
      a = VMValue::integer(intop(a.i(), b.i()));                  \
    } else if (a.is_float() && b.is_float()) {                    \
      a = VMValue::floating(a.f() fop b.f());                     \
    } else {                                                      \
      VMValue av = a;                                             \
      --sp;                                                       \
      auto r = slow(av, b);                                       \
      if (!r) QV_FAIL(r.error());                                 \
      *sp++ = *r;                                                 \
    }                                                             \
    QV_NEXT();                                                    \
  }
  QV_ARITH(Add, wrap_add, +, binary_add)
  QV_ARITH(Sub, wrap_sub, -, binary_sub)
  QV_ARITH(Mul, wrap_mul, *, binary_mul)
#undef QV_ARITH

#define QV_SLOW_BINARY(name, fn)         \
  QV_CASE(name) {                        \
    QV_NEED(2);                          \
    VMValue b = *--sp;                   \
    VMValue a = *--sp;                   \
    auto r = fn(a, b);                   \
    if (!r) QV_FAIL(r.error());          \
    *sp++ = *r;                          \
    QV_NEXT();                           \
  }
  QV_SLOW_BINARY(Div, binary_div)
#undef QV_SLOW_BINARY

  QV_CASE(Rem) {
    QV_NEED(2);
    VMValue b = *--sp;
    VMValue& a = sp[-1];
    if (a.is_int() && b.is_int() && b.i() > 0) {
      a = VMValue::integer(a.i() % b.i());
    } else {
      VMValue av = a;
      --sp;
      auto r = binary_rem(av, b);
      if (!r) QV_FAIL(r.error());
      *sp++ = *r;
    }
    QV_NEXT();
  }

  QV_CASE(Neg) {
    QV_NEED(1);
    VMValue a = *--sp;
    auto r = unary_neg(a);
    if (!r) QV_FAIL(r.error());
    *sp++ = *r;
    QV_NEXT();
  }
  // A comparison followed by a conditional jump (the code of every `if` on a
  // comparison) branches at once instead of pushing the boolean for the
  // jump to pop; the jump is still counted as executed.
#define QV_PUSH_TEST(result)                                          \
  do {                                                                \
    bool qv_t_ = (result);                                            \
    uint32_t qv_nx_ = *pc;                                            \
    uint8_t qv_op_ = static_cast<uint8_t>(qv_nx_);                    \
    if (qv_op_ == static_cast<uint8_t>(OpCode::JumpIfFalse)) {        \
      --sp;                                                           \
      ++pc;                                                           \
      w = qv_nx_;                                                     \
      if (!qv_t_) QV_JUMP();                                          \
    } else if (qv_op_ == static_cast<uint8_t>(OpCode::JumpIfTrue)) {  \
      --sp;                                                           \
      ++pc;                                                           \
      w = qv_nx_;                                                     \
      if (qv_t_) QV_JUMP();                                           \
    } else {                                                          \
      sp[-1] = VMValue::boolean(qv_t_);                               \
    }                                                                 \
  } while (0)

  QV_CASE(Eq)
  QV_CASE(Ne) {
    QV_NEED(2);
    VMValue b = *--sp;
    const VMValue& a = sp[-1];
    bool eq;
    if (a.is_int() && b.is_int()) {
      eq = a.i() == b.i();
    } else {
      eq = values_equal(a, b);
      if (host.stopped()) [[unlikely]]
        QV_FAIL(host.halt_error());  // a stopped comparison's answer is not used
    }
    bool want_eq = (w & 0xFF) == static_cast<uint8_t>(OpCode::Eq);
    QV_PUSH_TEST(eq == want_eq);
    QV_NEXT();
  }

#define QV_COMPARE(name, cmp, slow)                               \
  QV_CASE(name) {                                                 \
    QV_NEED(2);                                                   \
    VMValue b = *--sp;                                            \
    VMValue& a = sp[-1];                                          \
    if (a.is_int() && b.is_int()) {                               \
      QV_PUSH_TEST(a.i() cmp b.i());                              \
    } else if (a.is_float() && b.is_float()) {                    \
      QV_PUSH_TEST(a.f() cmp b.f());                              \
    } else {                                                      \
      VMValue av = a;                                             \
      --sp;                                                       \
      auto r = slow(av, b);                                       \
      if (!r) QV_FAIL(r.error());                                 \
      *sp++ = VMValue::boolean(*r);                               \
    }                                                             \
    QV_NEXT();                                                    \
  }
  QV_COMPARE(Lt, <, compare_lt)
  QV_COMPARE(Le, <=, compare_le)
  QV_COMPARE(Gt, >, compare_gt)
  QV_COMPARE(Ge, >=, compare_ge)
#undef QV_COMPARE

  QV_CASE(Not) {
    QV_NEED(1);
    sp[-1] = VMValue::boolean(sp[-1].is_falsy());
    QV_NEXT();
  }
  QV_CASE(Jump) {
    // A backward jump (a loop) is a collection point: everything live is on
    // the machine's stacks, so no program can tell that it collected. The
    // host is asked in here too.
    if (arg_i16(w) < 0) {
      if (!host.pay_step()) [[unlikely]]
        QV_FAIL(host.halt_error());
      if (heap.needs_gc()) [[unlikely]] {
        QV_OUT();
        maybe_collect();
        QV_SYNC_IN();
      }
    }
    QV_JUMP();
    QV_NEXT();
  }
  QV_CASE(JumpIfFalse) {
    QV_NEED(1);
    if ((--sp)->is_falsy()) QV_JUMP();
    QV_NEXT();
  }
  QV_CASE(JumpIfTrue) {
    QV_NEED(1);
    if ((--sp)->is_truthy()) QV_JUMP();
    QV_NEXT();
  }
  QV_CASE(Call) {
    if (!host.pay_step()) [[unlikely]]
      QV_FAIL(host.halt_error());
    {
      // Fast paths: a closure with one plain clause of the right arity, a
      // continuation given its value, and the continuation of a clause run
      // in place.
      uint8_t argc = op_a(w);
      if (sp - sbase > argc && sp[-1].is_heap()) {
        HeapKey key = sp[-1].key();
        const HeapObject* obj = heap.get(key);
        if (const ClauseInfo* plain = plain_clause(obj, argc)) {
          const ClauseInfo& clause = *plain;
          if (frames.size() < kMaxFrames) {
            const Prototype& target = prototypes[clause.proto_idx];
            --sp;
            VMValue* args = sp - argc;
            if (argc < target.locals) {
              size_t need = target.locals - argc;
              if (slimit - sp < static_cast<ptrdiff_t>(need)) {
                size_t at = static_cast<size_t>(args - sbase);
                QV_SYNC_OUT();
                if (at + target.locals > kMaxStack) QV_FAIL(stack_exhausted());
                stack.reserve(at + target.locals);
                QV_SYNC_IN();
                args = sbase + at;
              }
              for (size_t i = argc; i < target.locals; ++i) args[i] = VMValue::nil();
              sp = args + target.locals;
            }
            QV_SAVE();
            CallFrame& nf = frames.emplace_back();
            nf.fp = static_cast<uint32_t>(args - sbase);
            nf.proto_idx = clause.proto_idx;
            nf.closure = key;
            nf.arg_count = argc;
            frame = &nf;
            proto = &target;
            code = target.code.data();
            consts = target.constants.data();
            pc = code;
            locals = args;
            QV_NEXT();
          }
        } else if (argc == 1 && obj && std::holds_alternative<Box<Continuation>>(*obj)) {
          // Resuming a continuation with a value.
          VMValue v = sp[-2];
          sp -= 2;
          QV_OUT();
          if (auto r = resume_continuation(key, v); !r) return failed(r.error());
          QV_LOAD();
          QV_NEXT();
        }
      } else if (argc == 1 && sp - sbase >= 2 && sp[-1].is_native() &&
                 sp[-1].native_index() == kResumeHereNative) [[unlikely]] {
        // A clause run in place resumes: it ends, its argument the value of
        // the perform.
        VMValue v = sp[-2];
        sp -= 2;
        QV_OUT();
        auto ended = resume_in_place(v, stop_depth);
        if (!ended) return failed(ended.error());
        if (*ended) return returned(v);
        QV_LOAD();
        QV_NEXT();
      }
    }
    QV_OUT();
    auto r = do_call(op_a(w), false);
    if (!r) return failed(r.error());
    QV_LOAD();
    QV_NEXT();
  }
  QV_CASE(TailCall) {
    QV_OUT();
    QV_OR_FAIL(host_point());
    auto r = do_call(op_a(w), true);
    if (!r) return failed(r.error());
    if (*r) {
      // A native tail call ended the frame: its value is the frame's result.
      if (frames.size() <= stop_depth) return returned(**r);
      stack.push_back(**r);
    }
    QV_LOAD();
    QV_NEXT();
  }
  QV_CASE(Return) {
    if (static_cast<int64_t>(pc - 1 - code) == frame->return_at_ip) [[unlikely]] {
      --pc;
      goto return_point;
    }
    QV_NEED(1);
    VMValue v = *--sp;
    if (frame->is_plain() && frames.size() > stop_depth + 1) {
      // Back to the caller's operands.
      sp = locals;
      *sp++ = v;
      frames.pop_back();
      QV_LOAD_FRAME();
      QV_NEXT();
    }
    QV_OUT();
    if (frame->has_guard() || frame->in_place()) {
      auto ended = return_from_clause(v, stop_depth);
      if (!ended) return failed(ended.error());
      if (*ended) return returned(v);
      QV_LOAD();
      if (static_cast<int64_t>(pc - code) == frame->return_at_ip) goto return_point;
      QV_NEXT();
    }
    auto done = finish_frame(v, stop_depth);
    if (!done) return failed(done.error());
    if (*done) return returned(v);
    QV_LOAD();
    QV_NEXT();
  }
  QV_CASE(MakeClosure) {
    QV_OUT();
    QV_OR_FAIL(op_make_closure(w));
    QV_LOAD();
    QV_NEXT();
  }
  QV_CASE(MakeMultiClosure) {
    QV_OUT();
    QV_OR_FAIL(op_make_multi_closure(w, *proto));
    QV_LOAD();
    QV_NEXT();
  }
  QV_CASE(MakeList) {
    QV_OUT();
    QV_OR_FAIL(op_make_seq(w, SeqKind::List));
    QV_SYNC_IN();
    QV_NEXT();
  }
  QV_CASE(MakeVector) {
    QV_OUT();
    QV_OR_FAIL(op_make_seq(w, SeqKind::Vector));
    QV_SYNC_IN();
    QV_NEXT();
  }
  QV_CASE(MakeMap) {
    QV_OUT();
    QV_OR_FAIL(op_make_map(w));
    QV_LOAD();
    QV_NEXT();
  }
  QV_CASE(MakeSet) {
    QV_OUT();
    QV_OR_FAIL(op_make_set(w));
    QV_LOAD();
    QV_NEXT();
  }
  QV_CASE(PushHandler) {
    QV_OUT();
    QV_OR_FAIL(op_push_handler(w, *proto));
    QV_LOAD();
    QV_NEXT();
  }
  QV_CASE(PopHandler) {
    if (static_cast<int64_t>(pc - 1 - code) == frame->return_at_ip) [[unlikely]] {
      --pc;
      goto return_point;
    }
    if (!handlers.empty()) handlers.pop_back();
    QV_NEXT();
  }
  QV_CASE(Perform)
  QV_CASE(PerformOp) {
    // Handled here: the clause's frame (or the host's value) is on top next.
    QV_OUT();
    bool with_op = (w & 0xFF) == static_cast<uint8_t>(OpCode::PerformOp);
    uint16_t eff = with_op ? op_a(w) : arg_u16(w);
    auto r = perform(consts[eff], consts[with_op ? op_b(w) : eff], op_c(w));
    if (!r) return failed(r.error());
    QV_LOAD();
    QV_NEXT();
  }
  QV_CASE(Resume) {
    QV_NEED(2);
    VMValue v = *--sp;
    VMValue k = *--sp;
    QV_OUT();
    if (!k.is_heap()) return failed(VMError::type_error("expected continuation"));
    auto r = resume_continuation(k.key(), v);
    if (!r) return failed(r.error());
    QV_LOAD();
    QV_NEXT();
  }
  QV_CASE(CallNative) {
    // nth and get of an element of a list or vector answer here.
    if (op_c(w) == 2 && sp - sbase >= 2 && is_element_row(arg_u16(w))) {
      if (const VMValue* x = seq_element(sp[-2], sp[-1])) {
        VMValue v = *x;
        *(--sp - 1) = v;
        QV_NEXT();
      }
    }
    QV_OUT();
    auto r = do_call_native(arg_u16(w), op_c(w));
    if (!r) return failed(r.error());
    QV_LOAD();
    QV_NEXT();
  }
  QV_CASE(GetGlobalSlot) {
    uint16_t slot = arg_u16(w);
    if (slot >= globals.size()) QV_FAIL(VMError::value_error("invalid global slot " + std::to_string(slot)));
    QV_ROOM();
    *sp++ = globals[slot];
    QV_NEXT();
  }
  QV_CASE(MakeVariant) {
    QV_OUT();
    QV_OR_FAIL(op_make_variant(w));
    QV_SYNC_IN();
    QV_NEXT();
  }

  QV_CASE(SetLocalToken) {
    // The entry of an accumulating loop: its first binding, and a new token.
    QV_NEED(1);
    VMValue v = *--sp;
    VMValue* slot = locals + op_a(w);
    VMValue* token = locals + op_b(w);
    if (slot >= sp || token >= sp)
      QV_FAIL(VMError::index_out_of_bounds(static_cast<int64_t>(std::max(slot, token) - sbase),
                                           static_cast<size_t>(sp - sbase)));
    *slot = v;
    *token = new_owner_token();
    QV_NEXT();
  }
  QV_CASE(AssocOwned)
  QV_CASE(ConjOwned) {
    QV_OUT();
    auto r = op_owned_call(w);
    if (!r) return failed(r.error());
    QV_LOAD();
    QV_NEXT();
  }

op_invalid:
  QV_FAIL(VMError::invalid_opcode(static_cast<uint8_t>(w & 0xFF)));

native_frames: {
  // The innermost frame is a native's: run its steps until it calls
  // compiled code or the run ends. Its frame has no code, so only the stack
  // top is written back.
  QV_SYNC_OUT();
  VMValue v;
  auto r = run_native_frames(stop_depth, v);
  if (!r) return failed(r.error());
  if (*r) return returned(v);
  QV_LOAD();
  QV_DISPATCH();
}

return_point: {
  // A frame restored by a resumption ends here as if it had returned.
  QV_NEED(1);
  VMValue v = *--sp;
  QV_OUT();
  CallFrame f = frames.back();
  frames.pop_back();
  size_t cut = f.cleanup_fp != CallFrame::kNone ? f.cleanup_fp : f.fp;
  if (cut < stack.size()) stack.resize(cut);
  if (f.handler_base < handlers.size()) handlers.resize(f.handler_base);
  if (frames.size() <= stop_depth) return returned(v);
  stack.push_back(v);
  QV_LOAD();
  if (static_cast<int64_t>(pc - code) == frame->return_at_ip) goto return_point;
  QV_DISPATCH();
}

#undef QV_SYNC_OUT
#undef QV_SYNC_IN
#undef QV_LOAD_FRAME
#undef QV_LOAD
#undef QV_SAVE
#undef QV_OUT
#undef QV_FAIL
#undef QV_OR_FAIL
#undef QV_NEED
#undef QV_ROOM
#undef QV_JUMP
#undef QV_PUSH_TEST
#undef QV_CASE
#undef QV_NEXT
#undef QV_DISPATCH
}

// --- Instructions off the hot path ---

Result<void, VMError> VM::op_get_global(uint32_t word, CallFrame& frame) {
  Prototype& proto = prototypes[frame.proto_idx];
  const VMValue& c = proto.constants[arg_u16(word)];
  if (!c.is_symbol()) return fail(VMError::type_error("expected symbol"));
  auto it = global_index.find(c.id());
  if (it == global_index.end()) return fail(VMError::undefined_global(std::string(interner.text(c.id()))));
  uint32_t slot = it->second;
  stack.push_back(globals[slot]);
  // Slots never move and globals are never removed: once a name has a slot,
  // later executions of this instruction can read it directly.
  if (slot <= UINT16_MAX) proto.code[frame.ip - 1] = encode_ab(OpCode::GetGlobalSlot, static_cast<uint16_t>(slot));
  return {};
}

Result<void, VMError> VM::op_def_global(uint32_t word, const Prototype& proto) {
  const VMValue& c = proto.constants[arg_u16(word)];
  if (!c.is_symbol()) return fail(VMError::type_error("expected symbol"));
  auto v = pop();
  if (!v) return fail(v.error());
  set_global(c.id(), *v);
  if (const Effect* e = object_as<Effect>(*v); e && !e->name) for_write<Effect>(*v)->name = c.id();
  return {};
}

Result<void, VMError> VM::op_make_closure(uint32_t word) {
  if (auto r = host_point(); !r) return r;
  uint16_t p = arg_u16(word);
  uint8_t n = op_c(word);
  if (p >= prototypes.size()) return fail(VMError::value_error("invalid prototype index"));
  // Collect while the captured values are still on the stack.
  maybe_collect();
  const Prototype& proto = prototypes[p];
  size_t take = n < stack.size() ? n : stack.size();
  std::vector<VMValue> upvalues(stack.end() - static_cast<ptrdiff_t>(take), stack.end());
  stack.resize(stack.size() - take);
  auto clauses = std::make_shared<const std::vector<ClauseInfo>>(
      std::vector<ClauseInfo>{ClauseInfo{p, proto.arity, proto.is_variadic, {}, std::nullopt}});
  stack.push_back(VMValue::heap(heap.alloc_no_gc(Closure{std::move(clauses), std::move(upvalues)})));
  return {};
}

Result<void, VMError> VM::op_make_multi_closure(uint32_t word, const Prototype& proto) {
  if (auto r = host_point(); !r) return r;
  uint16_t k = arg_u16(word);
  uint8_t n = op_c(word);
  if (k >= proto.constants.size() || !proto.constants[k].is_heap())
    return fail(VMError::type_error("expected closure template constant"));
  HeapKey tkey = proto.constants[k].key();
  if (!object_as<ClosureTemplate>(VMValue::heap(tkey))) return fail(VMError::type_error("expected closure template"));
  maybe_collect();
  ClauseList clauses = object_as<ClosureTemplate>(VMValue::heap(tkey))->clauses;
  size_t take = n < stack.size() ? n : stack.size();
  std::vector<VMValue> upvalues(stack.end() - static_cast<ptrdiff_t>(take), stack.end());
  stack.resize(stack.size() - take);
  stack.push_back(VMValue::heap(heap.alloc_no_gc(Closure{std::move(clauses), std::move(upvalues)})));
  return {};
}

Result<void, VMError> VM::op_make_seq(uint32_t word, SeqKind kind) {
  if (auto r = host_point(); !r) return r;
  maybe_collect();  // the elements are still on the stack
  size_t n = arg_u16(word);
  size_t take = n < stack.size() ? n : stack.size();
  auto first = stack.end() - static_cast<ptrdiff_t>(take);
  VVec items = VVec::from_range(first, stack.end());
  stack.resize(stack.size() - take);
  stack.push_back(VMValue::heap(heap.alloc_no_gc(SeqData{std::move(items), kind})));
  return {};
}

Result<void, VMError> VM::op_make_map(uint32_t word) {
  if (auto r = host_point(); !r) return r;
  maybe_collect();  // the entries are still on the stack
  size_t n = size_t{arg_u16(word)} * 2;
  size_t take = n < stack.size() ? n : stack.size();
  size_t base = stack.size() - take;
  // Canonical keys replace the keys in their stack slots, so everything stays
  // rooted while canonicalisation may collect.
  for (size_t i = base; i + 1 < stack.size(); i += 2) stack[i] = canonicalize_key(stack[i]);
  if (host.halting()) [[unlikely]]
    return fail(host.halt_error());  // a stopped hash made a key that is not canonical
  VMap map = heap.empty_map();
  for (size_t i = base; i + 1 < stack.size(); i += 2) map.insert_inplace(stack[i], stack[i + 1]);
  stack.resize(base);
  stack.push_back(VMValue::heap(heap.alloc_no_gc(MapObj{std::move(map)})));
  return {};
}

Result<void, VMError> VM::op_make_set(uint32_t word) {
  if (auto r = host_point(); !r) return r;
  maybe_collect();  // the elements are still on the stack
  size_t n = arg_u16(word);
  size_t take = n < stack.size() ? n : stack.size();
  size_t base = stack.size() - take;
  for (size_t i = base; i < stack.size(); ++i) stack[i] = canonicalize_key(stack[i]);
  if (host.halting()) [[unlikely]]
    return fail(host.halt_error());  // a stopped hash made a key that is not canonical
  VSet set = heap.empty_set();
  for (size_t i = base; i < stack.size(); ++i) set.insert_inplace(stack[i]);
  stack.resize(base);
  stack.push_back(VMValue::heap(heap.alloc_no_gc(SetObj{std::move(set)})));
  return {};
}

Result<void, VMError> VM::op_make_variant(uint32_t word) {
  TypeId t = arg_u16(word);
  uint8_t k = op_c(word);
  const TypeDef* def = type_registry.get(t);
  if (!def || k >= def->variants.size()) return fail(VMError::type_error("unknown variant type"));
  const VariantDef& var = def->variants[k];
  size_t n = var.field_names.size();
  if (n == 0) {
    if (!var.singleton_key) return fail(VMError::type_error("unknown variant type"));
    stack.push_back(VMValue::heap(*var.singleton_key));
    return {};
  }
  if (auto r = host_point(); !r) return r;
  maybe_collect();  // the fields are still on the stack
  size_t take = n < stack.size() ? n : stack.size();
  std::vector<VMValue> fields(stack.end() - static_cast<ptrdiff_t>(take), stack.end());
  stack.resize(stack.size() - take);
  stack.push_back(VMValue::heap(heap.alloc_no_gc(VariantInstance::make(t, k, std::move(fields)))));
  return {};
}

// --- Drivers ---

Result<VMValue, VMError> VM::drive(size_t depth, bool raise_errors) {
  for (;;) {
    LoopExit x = run_loop(depth);
    if (x.kind == LoopExit::Kind::Returned) return x.value;
    ErrorStand at = error_stand(depth, x.error);
    if (at.kind == ErrorStand::Kind::HandedBack && at.frame + 1 < frames.size()) {
      hand_back(at.frame, frames[at.frame + 1].fp, std::move(x.error));
      continue;
    }
    if (at.kind == ErrorStand::Kind::CallEnds)
      if (auto turned_away = end_guarded_call(at.frame, x.error)) return fail(std::move(*turned_away));
    if (!raise_errors) return fail(std::move(x.error));
    if (auto r = try_raise_error(x.error); !r) return fail(std::move(x.error));
  }
}

Result<void, VMError> VM::enter_nested_run(RunPlace place) {
  if (run_bases_.size() >= kMaxNestedRuns || NativeStack::current().low())
    return fail(VMError::value_error("stack overflow: calls nested too deeply"));
  run_bases_.push_back(mark());
  run_places_.push_back(place);
  return {};
}

std::string_view VM::out_of_reach_text() const {
  switch (run_places_.empty() ? RunPlace::NativeCall : run_places_.back()) {
    case RunPlace::Evaluation: return " inside a host callback: its handler lies outside the callback";
    case RunPlace::MacroExpansion: return " inside a macro expansion: its handler lies outside the expansion";
    default: return " inside a native call: its handler lies outside the call";
  }
}

void VM::cut_to(const MachineMark& m) {
  if (stack.size() > m.stack) stack.resize(m.stack);
  if (frames.size() > m.frames) frames.resize(m.frames);
  if (handlers.size() > m.handlers) handlers.resize(m.handlers);
}

RichVMError VM::make_error(const VMError& e) const {
  RichVMError r{e, std::nullopt, {}};
  std::vector<VMStackFrame> trace = build_stack_trace(frames, prototypes, interner);
  r.stack_trace.reserve(trace.size());
  bool located = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    const CallFrame& f = frames[frames.size() - 1 - i];
    // A clause that rejected its arguments never ran: the error happened
    // where the frames below it stand.
    if (f.has_guard() && f.handler_guard.rejected_arguments) continue;
    if (f.is_native()) {
      // Native frames are named after their native and have no span.
      if (f.native_idx < natives.size()) trace[i].name = std::string(natives[f.native_idx].name);
    } else if (!located) {
      // The span of the innermost frame of compiled code.
      r.span = trace[i].span;
      located = true;
    }
    r.stack_trace.push_back(std::move(trace[i]));
  }
  return r;
}

Result<VMValue, RichVMError> VM::run(uint32_t proto_idx, std::vector<VMValue> args) {
  // Held before its frame is pushed (a variadic entry collects first).
  PrototypePin pin(*this, proto_idx);
  MachineMark base = mark();
  size_t runs = run_bases_.size();
  // An outermost evaluation starts and ends free of any halt of the host's
  // (HostPoll), however it ends.
  HostPoll::Evaluation evaluation(host);
  try {
    return run_from(base, proto_idx, std::move(args));
  } catch (const std::bad_alloc&) {
    // A failed allocation ends the run, never the process; it is not offered
    // to handlers, and the machine goes back to where it stood.
    run_bases_.resize(runs);
    run_places_.resize(runs);
    cut_to(base);
    collect_now();  // what the run made is garbage now
    return fail(RichVMError{VMError::value_error("out of memory"), std::nullopt, {}});
  }
}

Result<VMValue, RichVMError> VM::run_from(const MachineMark& base, uint32_t proto_idx, std::vector<VMValue> args) {
  const Prototype& p = prototypes[proto_idx];
  auto low8 = [](size_t n) { return static_cast<uint8_t>(n & 0xFF); };
  CallFrame frame;
  frame.proto_idx = proto_idx;
  frame.arg_count = low8(args.size());
  frame.fp = static_cast<uint32_t>(stack.size());
  if (p.is_variadic) {
    if (args.size() < p.arity) return fail(make_error(VMError::arity(p.arity, low8(args.size()))));
    stack.append(args.data(), args.data() + p.arity);
    std::vector<VMValue> rest(args.begin() + p.arity, args.end());
    {
      RootGuard keep(*this, rest);
      maybe_collect();
    }
    stack.push_back(VMValue::heap(heap.alloc_no_gc(SeqData{VVec::from_range(rest.begin(), rest.end()), SeqKind::List})));
  } else {
    stack.append(args);
  }
  while (stack.size() < frame.fp + size_t{p.locals}) stack.push_back(VMValue::nil());
  if (auto r = push_frame(std::move(frame)); !r) {
    cut_to(base);
    return fail(make_error(r.error()));
  }
  run_bases_.push_back(base);
  run_places_.push_back(RunPlace::Evaluation);
  auto v = drive(base.frames, true);
  leave_nested_run();
  if (!v) {
    RichVMError err = make_error(v.error());
    cut_to(base);
    return fail(std::move(err));
  }
  return *v;
}

}  // namespace qv
