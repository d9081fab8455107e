// VM: the whole state of one virtual machine (heap, value stack, call frames,
// handler stack, globals, interner, prototypes, native tables, host handlers,
// type registry, documentation) and the operations that run compiled code.
//
// The implementation is split by concern:
//   vm.cpp        state, globals, allocation wrappers, key canonicalisation, roots
//   execute.cpp   the instruction loop and its drivers
//   call.cpp      calls, clause selection, pattern matching, apply
//   effects.cpp   handlers, performs, continuations, errors raised as effects
//   numeric.cpp   the numeric tower and the language's equality
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/interner.hpp"
#include "base/result.hpp"
#include "heap/docs.hpp"
#include "heap/error.hpp"
#include "heap/frame.hpp"
#include "heap/heap.hpp"
#include "heap/heap_object.hpp"
#include "heap/native_rows.hpp"
#include "heap/opcode.hpp"
#include "heap/prototype.hpp"
#include "heap/type_registry.hpp"
#include "heap/value.hpp"
#include "vm/host_poll.hpp"
#include "vm/prototype_life.hpp"
#include "vm/leftovers.hpp"
#include "vm/native.hpp"
#include "base/native_stack.hpp"
#include "vm/value_stack.hpp"

namespace qv {

// A native registered by the host.
using HostNative = std::function<NativeResult(VM&, NativeArgs)>;
struct DynamicNative {
  std::string name;
  std::shared_ptr<const HostNative> func;
};

// A host effect handler's answer; both kinds continue the performing code
// with the value.
struct HandlerAction {
  enum class Kind : uint8_t { Resume = 0, Abort = 1 };
  Kind kind = Kind::Resume;
  VMValue value;
  static HandlerAction resume(VMValue v) { return {Kind::Resume, v}; }
  static HandlerAction abort(VMValue v) { return {Kind::Abort, v}; }
};
using HostHandler =
    std::function<Result<HandlerAction, VMError>(VM&, uint32_t op_name, std::vector<VMValue> args)>;

// Built-in effect ids.
inline constexpr EffectId kExnEffect = 0xFFFF0001;
inline constexpr EffectId kConsoleEffect = 0xFFFF0002;
inline constexpr EffectId kRandomEffect = 0xFFFF0004;

// Bounds that turn runaway recursion into an orderly error.
inline constexpr size_t kMaxFrames = 100'000;
inline constexpr size_t kMaxStack = 4'000'000;
inline constexpr uint32_t kMaxNestedRuns = 10'000;

// The native index of the frame in which a closure with guards selects its
// clause (no row of the native table, no host native).
inline constexpr uint16_t kClauseSelectNative = UINT16_MAX;

// The continuation a clause run in place is given when it resumes by calling
// it (Prototype::resumes_by_tail_call): a value that no native answers to
// and that the clause's code can only call, in tail position.
inline constexpr uint16_t kResumeHereNative = UINT16_MAX - 1;

// The sizes of the machine's three stacks at one moment; cutting back to a
// mark restores them (what lies above is dropped).
struct MachineMark {
  size_t stack = 0, frames = 0, handlers = 0;
};

// What started a run of the instruction loop: an evaluation (the outermost
// one, or one that a host function starts inside it), or C++ code calling
// language code on a nested run: a native, or the compiler expanding a macro.
enum class RunPlace : uint8_t { Evaluation, NativeCall, MacroExpansion };

#if QUORVEL_GC_STRESS
// The activation of a loop changing its accumulator in place, as the
// GC-stress build's check knows its copies (shortcut_checks.cpp): its
// prototype, the token in its token slot, and its slot and operand entries,
// each as an offset from a frame's base.
struct LoopActivation {
  uint32_t proto = 0;
  size_t token_at = 0;
  VMValue token;
  size_t entries[2] = {0, 0};
};
#endif

class VM {
 public:
  // A machine whose native table holds the given rows (bound as globals
  // first, in order).
  explicit VM(std::span<const NativeEntry> builtins = {});
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;

  // --- State (Part of the machine's interface: compiler, natives and the
  // runtime read and write these directly) ---
  Heap heap;
  ValueStack stack;
  FrameStack frames;
  std::vector<Handler> handlers;
  std::vector<VMValue> globals;
  std::unordered_map<uint32_t, uint32_t> global_index;  // symbol id -> slot
  Interner interner;
  std::vector<Prototype> prototypes;
  std::vector<NativeEntry> natives;
  uint64_t next_effect_id = 1;
  HeapKey optic_each, optic_vals, optic_keys, optic_deep, optic_some;
  std::vector<HeapKey> external_roots;
  std::unordered_map<EffectId, std::shared_ptr<const HostHandler>> native_handlers;
  TypeRegistry type_registry;
  std::optional<uint32_t> reduced_tag;
  std::vector<DynamicNative> dynamic_natives;
  DocMap docs;
  // The host's checks while the machine runs, and its halt of an evaluation.
  HostPoll host;
  // What halted evaluations left to free.
  Leftovers leftovers;

  // --- Globals ---
  std::optional<VMValue> get_global(uint32_t sym) const;
  void set_global(uint32_t sym, VMValue v);
  uint32_t add_prototype(Prototype p);
  // Numbers for n new prototypes, consecutive, whose slots are to be filled
  // before anything collects; numbers of dead prototypes are reused (see
  // PrototypeLife). release_prototypes gives back numbers never filled.
  uint32_t reserve_prototypes(size_t n) { return prototype_life_.reserve(n); }
  void release_prototypes(uint32_t base, size_t n) { prototype_life_.release(base, n); }
  // The prototypes in use: the table less the dead ones.
  size_t live_prototypes() const { return prototype_life_.live(); }
  // Holds a prototype that nothing else holds yet (a form's entry between
  // its merge and its run) alive across collections.
  class PrototypePin {
   public:
    PrototypePin(VM& vm, uint32_t p) : vm_(vm), p_(p) { vm_.prototype_life_.pin(p_); }
    ~PrototypePin() { vm_.prototype_life_.unpin(p_); }
    PrototypePin(const PrototypePin&) = delete;
    PrototypePin& operator=(const PrototypePin&) = delete;

   private:
    VM& vm_;
    uint32_t p_;
  };
  // Fails when the 16-bit native index space is exhausted.
  Result<uint16_t, VMError> register_dynamic_native(std::string_view name, HostNative fn);

  // --- Allocation (each may collect first, unless collection is held off) ---
  // Stores an object; what it refers to is kept alive across the collection.
  HeapKey alloc(HeapObject&& obj);
  VMValue alloc_string(std::string_view text);
  VMValue alloc_string(SharedString text);
  VMValue alloc_string(const char* text) { return alloc_string(std::string_view(text)); }
  VMValue alloc_string_constant(std::string_view text);  // never collects
  HeapKey intern_seq(SeqData seq);
  HeapKey intern_set(VSet set);
  HeapKey intern_map(VMap map);
  VMValue make_list(std::vector<VMValue> items);
  VMValue make_seq(VVec items, SeqKind kind);
  // Collects when a collection is due, marking from the machine's roots and
  // the extra keys.
  void maybe_collect(std::span<const HeapKey> extra = {});
  // Collects at once, unless collection is held off: after a failed
  // evaluation its garbage may hold most of the memory while the heap's
  // count of objects is far from the next collection. A collection that
  // runs out of memory itself leaves the garbage for a later one.
  void collect_now() noexcept;

  // The value in the form it takes as a map key or set element.
  // A hash that the budget stops gives a plain key (not canonical):
  // a caller that answers from it checks host.halting() first.
  VMValue canonicalize_key(VMValue v);
  VMap map_insert(const VMap& m, VMValue k, VMValue v);
  std::optional<VMValue> map_get(const VMap& m, VMValue k);

  // Every root key, in the documented order, but the prototypes' constants,
  // which the collector asks PrototypeLife for.
  std::vector<HeapKey> collect_roots() const;

  // Keeps values alive across collections while host or machine code holds
  // them outside the roots. Guards nest strictly (RAII).
  class RootGuard {
   public:
    RootGuard(VM& vm, VMValue v);
    RootGuard(VM& vm, std::span<const VMValue> vs);
    ~RootGuard();
    RootGuard(const RootGuard&) = delete;
    RootGuard& operator=(const RootGuard&) = delete;

   private:
    VM& vm_;
    size_t mark_;
  };

  // --- Typed access to live heap objects (nullptr when the value is not a
  // live object of that kind) ---
  // For reading: a store takes for_write, below.
  template <class T>
  const T* object_as(VMValue v) const {
    if (!v.is_heap()) return nullptr;
    const HeapObject* o = heap.get(v.key());
    return o ? std::get_if<T>(o) : nullptr;
  }
  // The live object of that kind, for a store into it: every write into an
  // existing object takes it at the store (see Heap::for_write).
  template <class T>
  T* for_write(VMValue v) {
    return v.is_heap() ? heap.for_write<T>(v.key()) : nullptr;
  }
  // The text of a live string object.
  const SharedString* string_of(VMValue v) const;
  // The elements of a live list or vector.
  const SeqData* seq_of(VMValue v) const { return object_as<SeqData>(v); }
  // The element of a live list or vector at an integer index in range; else nullptr.
  const VMValue* seq_element(VMValue coll, VMValue index) const {
    const SeqData* seq = index.is_int() ? seq_of(coll) : nullptr;
    return seq && static_cast<uint64_t>(index.i()) < seq->data.size() ? &seq->data[static_cast<size_t>(index.i())]
                                                                      : nullptr;
  }

  // --- The machine's stacks ---
  MachineMark mark() const { return {stack.size(), frames.size(), handlers.size()}; }
  void cut_to(const MachineMark& m);
  // Room for n more values, or the orderly stack-overflow error.
  Result<void, VMError> grow_stack(size_t n) {
    if (stack.size() + n > kMaxStack) [[unlikely]]
      return fail(stack_exhausted());
    return {};
  }
  static VMError stack_exhausted();

  // --- Running code ---
  // A point at which the host may be asked in (HostPoll): backward jumps,
  // calls and allocations that may collect. Fails when the evaluation halts.
  Result<void, VMError> host_point() {
    if (!host.pay_step()) [[unlikely]]
      return fail(host.halt_error());
    return {};
  }
  // Runs a prototype with arguments to completion (the entry of an evaluation).
  Result<VMValue, RichVMError> run(uint32_t proto_idx, std::vector<VMValue> args);
  // Calls a callable value with arguments to completion; natives call back
  // into the language through this.
  NativeResult apply(VMValue f, std::span<const VMValue> args, RunPlace place = RunPlace::NativeCall);
  NativeResult call_native_by_idx(uint16_t idx, std::span<const VMValue> args);
  // Calls a closure or stepping native on a nested run of the loop, above a
  // recorded base that the machine is cut back to afterwards.
  NativeResult call_nested(VMValue f, std::span<const VMValue> args, RunPlace place = RunPlace::NativeCall);

  // --- Effects ---
  std::optional<EffectId> get_effect_id(std::string_view name) const;
  std::optional<std::string> effect_name_by_id(EffectId id) const;

  // --- Numbers and equality ---
  bool values_equal(VMValue a, VMValue b) const;

  // The bases of the runs of the instruction loop now on the C++ stack,
  // outermost first: the main run, then each nested run (apply from C++
  // code). Frames below the innermost base belong to outer runs.
  const std::vector<MachineMark>& run_bases() const { return run_bases_; }

 private:
  friend class RootGuard;

  // --- Instruction loop (execute.cpp) ---
  // How a run of the loop ended: the frame count came back to the stop depth
  // (or the last frame returned) with a value, or an instruction failed.
  // Performs are handled inside the loop.
  struct LoopExit {
    enum class Kind : uint8_t { Returned, Failed } kind = Kind::Returned;
    VMValue value;
    VMError error;
  };
  LoopExit run_loop(size_t stop_depth);
  Result<VMValue, RichVMError> run_from(const MachineMark& base, uint32_t proto_idx, std::vector<VMValue> args);
  // Runs the loop until the frame count is back at `depth`, handing performs
  // to the effect machinery and, with raise_errors, errors to exn handlers.
  Result<VMValue, VMError> drive(size_t depth, bool raise_errors);
  // Registers a nested run (false when runs nest too deeply for the C++ stack).
  Result<void, VMError> enter_nested_run(RunPlace place);
  void leave_nested_run() {
    run_bases_.pop_back();
    run_places_.pop_back();
  }
  // Where a perform stops whose handler lies below the innermost run: the
  // end of the orderly error's text, naming what started that run.
  std::string_view out_of_reach_text() const;
  RichVMError make_error(const VMError& e) const;
  // Pops the frame that returned v; true when the loop must stop (the frame
  // count reached stop_depth or no frame is left), else v is pushed for the caller.
  Result<bool, VMError> finish_frame(VMValue v, size_t stop_depth);
  Result<VMValue, VMError> pop();
  Result<void, VMError> push_frame(const CallFrame& f);
  // Makes room for one more value; false when the stack is at its bound.
  [[gnu::noinline]] bool grow_for_push();
  static LoopExit returned(VMValue v);
  static LoopExit failed(VMError e);

  // Individual instructions that are not on the hot path.
  Result<void, VMError> op_get_global(uint32_t word, CallFrame& frame);
  Result<void, VMError> op_def_global(uint32_t word, const Prototype& proto);
  Result<void, VMError> op_make_closure(uint32_t word);
  Result<void, VMError> op_make_multi_closure(uint32_t word, const Prototype& proto);
  Result<void, VMError> op_make_seq(uint32_t word, SeqKind kind);
  Result<void, VMError> op_make_map(uint32_t word);
  Result<void, VMError> op_make_set(uint32_t word);
  Result<void, VMError> op_make_variant(uint32_t word);
  Result<void, VMError> op_push_handler(uint32_t word, const Prototype& proto);

  // --- Calls (call.cpp) ---
  // A tail call of a native from the last frame finishes the run: its value.
  // by_apply: a call made for code outside the loop (VM::apply, a stepping
  // native), with apply's rules: maps, vectors and continuations are not
  // callable, and a closure's arity failure is an ArityMismatch.
  Result<std::optional<VMValue>, VMError> do_call(uint32_t argc, bool tail, bool by_apply = false);
  Result<void, VMError> call_closure_inplace(HeapKey key, size_t args_start, uint32_t argc, bool tail,
                                             bool by_apply);
  // The clause that a call with argc arguments enters directly: the one
  // clause, of plain parameters and that arity, of a closure; else nullptr.
  static const ClauseInfo* plain_clause(const HeapObject* callee, uint32_t argc) {
    const Closure* c = callee ? std::get_if<Closure>(callee) : nullptr;
    if (!c || c->clauses->size() != 1) return nullptr;
    const ClauseInfo& clause = (*c->clauses)[0];
    bool plain = clause.arity == argc && !clause.is_variadic && clause.patterns.empty() && !clause.guard_proto_idx;
    return plain ? &clause : nullptr;
  }
  // Enters the callee on top of the stack over the argc arguments below it
  // when plain_clause gives its clause and the stacks have room; else false,
  // the stacks untouched.
  bool enter_plain_closure(uint32_t argc);
  Result<bool, VMError> bind_pattern_args_for_clause(const ClauseInfo& clause, std::span<const VMValue> args,
                                                     std::vector<VMValue>& locals);
  Result<bool, VMError> match_pattern_with_idx(uint32_t proto, const CompiledPattern& pat, VMValue v,
                                               std::vector<VMValue>& locals);
  Result<void, VMError> do_call_native(uint16_t idx, uint32_t argc);
  Result<std::optional<VMValue>, VMError> tail_call_native(uint16_t idx, uint32_t argc);
  bool is_stepping_native(uint16_t idx) const;
  Result<void, VMError> push_native_frame(uint16_t idx, size_t fp);
  // A tail call into a native frame: the frame on top becomes the native's,
  // its slots taken by the arguments that start at args_start.
  void replace_with_native_frame(uint16_t idx, size_t args_start);
  NativeResult call_plain_native(uint16_t idx, std::span<const VMValue> args);
  // The native calls that need no frame and no allocation: a plain built-in
  // native with at most kInlineNativeArgs arguments, all on the stack
  // (`depth` values).
  static constexpr uint32_t kInlineNativeArgs = 8;
  bool is_quick_native(uint16_t idx, uint32_t argc, ptrdiff_t depth) const {
    return idx < natives.size() && natives[idx].func && argc <= kInlineNativeArgs &&
           depth >= static_cast<ptrdiff_t>(argc);
  }
  // --- Loops that accumulate into one map or vector (accumulate.cpp) ---
  // A fresh ownership token: never given before by this machine.
  VMValue new_owner_token() { return VMValue::integer(static_cast<int64_t>(++owner_tokens_)); }
  // AssocOwned or ConjOwned, its arguments on top of the stack: the native's
  // call, or the change in place of a collection the loop's token owns.
  [[gnu::noinline]] Result<void, VMError> op_owned_call(uint32_t word);
  // When `token` owns the map, set or vector in args[0], adds to it in place
  // and gives true (args[0] is then the result); else false, nothing changed.
  bool change_owned(OpCode op, const VMValue* args, uint32_t argc, VMValue token);
  bool conj_owned_set(HeapKey key, const VMValue* args, uint32_t argc);
  // After the native ran: a new map, set or vector it made from `target` becomes
  // owned by `token`.
  void take_ownership(OpCode op, VMValue target, VMValue result, VMValue token);
  // After a change in place: a collection is due, counting the nodes made
  // since the last one as objects (in-place changes make no objects, but
  // their regrown nodes are garbage that only a collection frees).
  bool nodes_due() const;
  // A row of nth or get, when the table has them in their rows.
  bool is_element_row(uint16_t idx) const { return element_rows_ && (idx == kNativeNth || idx == kNativeGet); }
  NativeResult run_plain_native(uint16_t idx, std::span<const VMValue> args) {
    NativeResult r = [&] {
      Heap::NoGc hold(heap);
      return natives[idx].func(*this, args);
    }();
    return unless_halted(std::move(r));
  }
  // What a native answered, or the halt error when the evaluation halted
  // while it ran: a loop that the budget stopped answers a value that is
  // not to be used, and an error that is not the evaluation's.
  template <class R>
  R unless_halted(R r) const {
    if (host.halting()) [[unlikely]]
      return fail(host.halt_error());
    return r;
  }
  Result<std::optional<VMValue>, VMError> run_quick_native(uint16_t idx, std::span<const VMValue> args);
  Result<std::optional<VMValue>, VMError> quick_native(uint16_t idx, uint32_t argc);
  std::optional<VMValue> tail_native_value(VMValue v);
  Result<bool, VMError> run_native_frames(size_t stop_depth, VMValue& out);
  std::unexpected<VMError> native_failed(VMError e);
  // Ends the call that the native frame at `native` made, its slots ending
  // at `top`, with the error for the native's next step.
  void hand_back(size_t native, size_t top, VMError e);
  // Ends the guarded call whose clause selection is the frame at `call`, for
  // an error that escapes its guards or that the selection itself raised
  // (see error_stand), e. The call goes with its arguments; a handler
  // clause's call leaves the clause's own frame in its place, where e is
  // raised. An error of the machine raised to that handler, which the
  // selection turned away over a catchable e, is given back: it ends the run.
  std::optional<VMError> end_guarded_call(size_t call, const VMError& e);
  Result<bool, VMError> bind_clause(const ClauseInfo& clause, std::span<const VMValue> args,
                                    std::vector<VMValue>& locals, bool& fast);
  Result<std::optional<size_t>, VMError> select_clause(const std::vector<ClauseInfo>& clauses,
                                                       std::span<const VMValue> args, std::vector<VMValue>& locals,
                                                       bool& fast);
  VMError no_clause_error(const std::vector<ClauseInfo>& clauses, size_t argc, bool by_apply) const;
  Result<void, VMError> enter_clause_selection(HeapKey key, size_t args_start, uint32_t argc, bool tail,
                                               bool by_apply);
  static Result<NativeStep, VMError> clause_select_step(VM& vm, NativeFrame& frame);
  Result<NativeStep, VMError> try_clauses(const NativeFrame& frame);
  Result<void, VMError> run_step_code(const NativeStep& s);
  VMValue callable_keyword(uint32_t kw, VMValue target, VMValue dflt) const;
  Result<VMValue, VMError> call_set(VMValue set, std::span<const VMValue> args);

  // --- Effects (effects.cpp) ---
  Result<void, VMError> perform(VMValue effect_sym, VMValue op_sym, uint8_t argc);
  Result<void, VMError> handle_effect(EffectId id, uint32_t op_name, size_t argc);
  Result<void, VMError> call_host_handler(EffectId id, uint32_t op_name, size_t argc);
  const ClauseInfo* direct_clause(HeapKey clause, size_t argc) const;
  Result<void, VMError> call_clause_captured(size_t idx, HeapKey clause, const ClauseInfo* direct, size_t argc);
  Result<void, VMError> call_clause(HeapKey clause, const ClauseInfo* direct, size_t argc);
  Result<std::optional<HeapKey>, VMError> handler_clause(Handler& h, EffectId id, uint32_t op_name);
  Result<void, VMError> call_clause_in_place(size_t idx, HeapKey clause, const ClauseInfo& direct, size_t argc);
  std::unexpected<VMError> clause_call_failed(HeapKey clause, const HandlerGuard& guard, VMError e);
  // Pushes a frame of the clause that rejected its arguments, standing at
  // its last Return and carrying the handler's guard.
  void push_rejected_clause(HeapKey clause, const HandlerGuard& guard);
  // The innermost unmasked handler of the effect.
  std::optional<size_t> find_handler(EffectId id) const;
  HeapKey capture(size_t handler_idx, size_t argc);
  HeapKey store_continuation(std::unique_ptr<Continuation> k);
  void recycle_continuation(HeapKey key);
  Result<void, VMError> resume_continuation(HeapKey k, VMValue v);
  Result<bool, VMError> return_from_clause(VMValue v, size_t stop_depth);
  // A clause run in place called its continuation with v (in tail position):
  // the clause ends and v is the value of the perform. True when the run
  // ends here.
  Result<bool, VMError> resume_in_place(VMValue v, size_t stop_depth);
  // A clause run in place that resumes by calling returned v without
  // resuming: the with-handler form ends with v.
  Result<bool, VMError> stop_in_place(const HandlerGuard& g, VMValue v, size_t stop_depth);
  Result<void, VMError> try_raise_error(const VMError& e);
  // Where an error raised now stands, in the run above the frame count
  // `depth`: the one rule for unwinding on an error (effects.cpp).
  struct ErrorStand {
    enum class Kind : uint8_t {
      Raised,      // where it happened: offered to the handlers of exn
      HandedBack,  // to the native frame at `frame`, whose call_catching call it ends
      CallEnds,    // it ends the guarded call whose clause selection is at `frame`
    };
    Kind kind = Kind::Raised;
    size_t frame = 0;
  };
  ErrorStand error_stand(size_t depth, const VMError& e) const;
  // Cuts the machine to `count` frames and the stack to `sp`: the handlers
  // that the frames cut installed go, and those that clauses run in place
  // among them masked are visible again.
  void unwind_to(size_t count, size_t sp);
  // An error of the machine raised to a handler closure whose clause
  // selection runs, kept by the continuation of that raise: the error ends
  // the run if the selection turns the closure away. Gone once a clause is
  // entered.
  void keep_raised_error(HeapKey continuation, const VMError& e);
  bool raised_error_kept(HeapKey continuation) const;
  std::optional<VMError> take_raised_error(HeapKey continuation);
  // The handlers that a clause run in place masked are visible again.
  void unmask(const HandlerGuard& g);

  // --- The in-place shortcuts' rules, checked in the GC-stress build
  // (shortcut_checks.cpp); in other builds they cost nothing ---
#if QUORVEL_GC_STRESS
  // A continuation object about to be recycled: nothing refers to it, not
  // even the clause's value.
  void expect_unheld_continuation(HeapKey k, VMValue clause_value);
  // A collection about to change in place: only the loop slot and the
  // operand being consumed (value-stack indices) refer to it, or the same
  // entries of copies of the loop's frame that captures made (see
  // shortcut_checks.cpp), and no hash of it is remembered.
  void expect_unshared_accumulator(HeapKey coll, size_t loop_slot, size_t operand, size_t token_at);
  // Spreads the walks: after one that saw n references, the next check runs
  // n / kCheckWork events later, so the checks cost each event O(kCheckWork).
  struct CheckSchedule {
    size_t every = 1, since = 0;
    bool due() { return ++since >= every; }
    void walked(size_t n);
  };
  // The first holder of key, other than the allowed value-stack entries,
  // among the roots (extra included) and the objects they reach; none when
  // there is none. `walked` counts the references seen.
  // With a loop activation, the entries of its copies in continuations are
  // allowed too.
  std::optional<std::string> other_holder(HeapKey key, std::span<const size_t> allowed,
                                          std::span<const VMValue> extra, size_t& walked,
                                          const LoopActivation* loop = nullptr) const;
  std::string root_holder(HeapKey key, std::span<const size_t> allowed) const;
  std::string stack_entry_text(size_t at) const;
  CheckSchedule recycle_checks_, accumulator_checks_;
#else
  void expect_unheld_continuation(HeapKey, VMValue) {}
  void expect_unshared_accumulator(HeapKey, size_t, size_t, size_t) {}
#endif

  std::vector<VMValue> temp_roots_;
  PrototypeLife prototype_life_{*this};
  // Whether the table's rows kNativeNth and kNativeGet are nth and get,
  // which the instruction loop then answers for an element of a sequence.
  bool element_rows_ = false;
  // Whether the table's rows kNativeAssoc, kNativeConj and kNativeContains
  // are assoc, conj and contains?, whose accumulating calls may then change
  // a collection in place (and contains? look into it).
  bool owned_rows_ = false;
  uint64_t owner_tokens_ = 0;  // the last ownership token given
  // The error handed back to the native frame marked kCaught.
  VMError caught_;
  // See keep_raised_error; the oldest go beyond a few (a selection that a
  // continuation kept and never resumed never ends).
  std::vector<std::pair<HeapKey, VMError>> raised_errors_;
  // The emptied storage of a resumed continuation, for the next capture.
  std::unique_ptr<Continuation> spare_;
  // Emptied continuation objects that nothing refers to, for the next
  // captures (rooted, so that they stay while they wait).
  std::vector<HeapKey> recycled_;
  // The global slot of the effect performed last.
  struct {
    uint32_t sym = UINT32_MAX;
    uint32_t slot = 0;
  } perform_slot_;
  std::vector<MachineMark> run_bases_;
  std::vector<RunPlace> run_places_;  // what started each run of run_bases_
};

}  // namespace qv
