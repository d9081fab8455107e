// Compiler: turns one top-level form into a compilation unit of bytecode
// prototypes, a scratch heap of constant objects and documentation entries.
//
// The implementation is split by concern:
//   core.cpp           lifecycle, emission, constants, spans, scopes, name
//                      resolution, upvalue unification, finishing functions
//   expressions.cpp    expressions, calls and the special forms of the core
//   functions.cpp      fn and defn, clauses and their assembly into closures
//   patterns.cpp       patterns of clauses and match
//   destructuring.cpp  binding patterns of let and handler parameters
//   quote.cpp          constants from source data, syntax-quote
//   defdata.cpp, effects.cpp, macros.cpp   the forms built on top of these
// with forms.hpp (readers of source forms) and try.hpp (early return of
// errors) as helpers.
//
// The compiler recurses along the nesting of forms, patterns and quoted
// data. Its depth is bounded (kMaxNesting), and the functions on that path
// keep small frames: they build errors and do their leaf work through
// helpers that are not active while the recursion goes deeper, and pass
// results whose error is one pointer wide (ErrorBox).
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/interner.hpp"
#include "base/native_stack.hpp"
#include "base/result.hpp"
#include "compiler/compilation_unit.hpp"
#include "compiler/compile_error.hpp"
#include "compiler/env.hpp"
#include "heap/heap.hpp"
#include "heap/heap_object.hpp"
#include "heap/opcode.hpp"
#include "heap/prototype.hpp"
#include "heap/value.hpp"
#include "reader/span.hpp"
#include "reader/value.hpp"

namespace qv {


// The results of the compiler's own operations.
template <class T>
using CResult = Result<T, ErrorBox>;

// A name bound in a scope of the function being compiled.
struct Local {
  uint32_t name = 0;  // interned
  uint8_t slot = 0;
  uint32_t depth = 0;  // scopes open when it was declared
  bool captured = false;
  std::optional<Span> span;  // the binding occurrence, when known
};

struct Scope {
  std::vector<Local> locals;  // in declaration order
  uint32_t depth = 0;         // scopes open before this one
};

struct ParamSpec;

// A target of recur: a loop, or the body of a function clause.
struct LoopInfo {
  uint32_t start_ip = 0;
  uint8_t local_count = 0;  // the first slot the bindings could occupy
  uint8_t param_count = 0;
  std::vector<uint8_t> slots;  // the slot of each binding, in order
  // A clause body whose parameters are not all plain names at their own
  // slots: recur there matches its values against these parameters and
  // stores what they bind.
  const ParamSpec* rematch = nullptr;

  // Accumulators (loop forms only). A binding is one when every read of its
  // slot emitted in the body is either the collection of an (assoc x ...)
  // or (conj x ...) that is directly recur's value for x's own slot, x
  // itself as recur's value for its own slot, the collection of a
  // (contains? x k), or the whole value of the loop. Then nothing but the
  // slot refers to the
  // collections those calls make, and they may change them in place. The
  // calls are emitted as AssocOwned/ConjOwned optimistically and turned back
  // into CallNative at the loop's end when a read of another kind showed
  // up; otherwise they get the slot of the loop's token, a hidden local
  // taken then.
  struct Accumulator {
    uint32_t init_at = 0;          // the SetLocal storing the initial value
    bool spoiled = false;          // read elsewhere: not an accumulator
    std::vector<uint32_t> sites{};  // the AssocOwned/ConjOwned emitted for it
  };
  bool is_loop_form = false;
  std::vector<Accumulator> accumulators;  // by binding
};

// Where a name lives, seen from the function being compiled.
struct Resolution {
  enum class Kind : uint8_t { Local, Upvalue, Global };
  Kind kind = Kind::Global;
  uint32_t index = 0;  // slot, upvalue index or interned name

  static Resolution local(uint8_t slot) { return {Kind::Local, slot}; }
  static Resolution upvalue(uint8_t idx) { return {Kind::Upvalue, idx}; }
  static Resolution global(uint32_t name) { return {Kind::Global, name}; }
  friend bool operator==(const Resolution&, const Resolution&) = default;
};

// Where the expression being compiled stands. `fn_tail`: its value is the
// function's result with nothing of this function run after it (a match
// there may leave the frame with TailCall). `recur_ok`: recur may stand
// here. The two part only in a loop body, which allows recur in its last
// position but is a function tail only when the loop itself is one.
struct TailFlags {
  bool fn_tail = true;
  bool recur_ok = true;
};

// Constants are shared only when identical: as VMValueEq, but floats by bit
// pattern, so 0.0 and -0.0 keep entries of their own (and a NaN shares the
// entry of the same NaN).
struct ConstantEq {
  bool operator()(const VMValue& a, const VMValue& b) const {
    if (a.is_float() && b.is_float()) return std::bit_cast<uint64_t>(a.f()) == std::bit_cast<uint64_t>(b.f());
    return VMValueEq()(a, b);
  }
};

// One function being compiled.
struct FunctionBuilder {
  std::optional<uint32_t> name;
  uint8_t arity = 0;
  bool is_variadic = false;
  std::vector<uint32_t> code;
  std::vector<VMValue> constants;
  std::unordered_map<VMValue, uint16_t, VMValueHash, ConstantEq> constant_index;  // value -> first index
  std::vector<std::pair<uint32_t, CompactSpan>> spans;
  std::vector<HandlerInfo> handlers;  // always empty
  std::vector<UpvalueDesc> upvalues;  // position = upvalue index
  std::vector<Scope> scopes;
  uint16_t local_count = 0;  // slots handed out so far
  std::vector<LoopInfo> loops;
  TailFlags tail;
  // A handler clause that runs in place: its continuation parameter, whose
  // calls (all in tail position) compile to their argument.
  std::optional<SharedString> resume_in_place;

  static FunctionBuilder make(std::optional<uint32_t> name, uint8_t arity) {
    FunctionBuilder b;
    b.name = name;
    b.arity = arity;
    return b;
  }
};

// One compiled clause of a function or a match, before the clauses are
// joined into one closure.
struct ClauseCompile {
  Prototype proto;
  std::optional<Prototype> guard_proto;
  std::vector<CompiledPattern> patterns;
  uint8_t arity = 0;
  bool is_variadic = false;
  std::vector<UpvalueDesc> upvalues;        // relative to the containing function
  std::vector<UpvalueDesc> guard_upvalues;  // likewise

  // Rewrites the body and guard onto the unified upvalue list.
  CResult<void> remap_upvalues(const std::vector<UpvalueDesc>& unified);
};

// Position in the unified list of each descriptor of a clause's list.
CResult<std::vector<uint8_t>> build_upvalue_map(const std::vector<UpvalueDesc>& clause,
                                                const std::vector<UpvalueDesc>& unified);
// Rewrites the upvalue operands of a prototype through the map and gives it
// the unified descriptor list.
CResult<void> remap_proto_upvalues(Prototype& proto, const std::vector<uint8_t>& map,
                                   const std::vector<UpvalueDesc>& unified);

// An InvalidSyntax error at the span of a list's head.
[[gnu::noinline]] ErrorBox head_error(std::string_view msg, const List& list);

// "variant {} expects {} fields, got {}"
ErrorBox variant_field_count_error(std::string_view ctor, size_t expected, size_t got,
                                   const std::optional<Span>& span);


// The names a clause's patterns bound, in declaration order: position k
// names slot k of the clause function.
using BoundNames = std::vector<std::pair<uint32_t, std::optional<Span>>>;

// Parameters of one clause: fixed patterns, the rest pattern, the guard.
struct ParamSpec {
  std::vector<Value> fixed;
  std::optional<Value> rest;
  std::optional<Value> guard;
};

// The entries of a map pattern or map binding, sorted by role.
struct MapParts {
  std::vector<SharedString> keys, strs, syms;     // the names of :keys, :strs, :syms
  std::vector<std::pair<Value, Value>> defaults;  // :or entries: (key form, default form)
  std::vector<std::pair<Value, Value>> plain;     // (pattern form, lookup key form)
  std::optional<std::pair<uint32_t, std::optional<Span>>> as_name;
};

// A type that defdata declares, once registered.
struct DataVariant {
  uint32_t name = 0;  // interned
  VariantCtor ctor;
};
struct DataType {
  TypeId id = 0;
  uint32_t name = 0;  // interned
  std::vector<DataVariant> variants;
};

// Generated names of one syntax-quote form.
struct GensymState {
  std::unordered_map<std::string, std::string> names;  // base -> generated
  uint32_t counter = 0;
};

class Compiler {
 public:
  // Deepest nesting of forms, patterns and quoted data that compiles; deeper
  // input fails with "form nested too deeply" instead of exhausting the
  // native stack.
  static constexpr uint32_t kMaxNesting = 1000;
  static constexpr size_t kMaxLocals = 255;
  static constexpr size_t kMaxUpvalues = 255;
  static constexpr size_t kMaxArgs = 255;
  // Most macro expansions in one top-level form: beyond it, expansion that
  // never ends fails instead of compiling forever.
  static constexpr uint32_t kMaxExpansions = 100'000;

  // A compiler for a machine: its interner, native names, global slots and
  // variant constructors, read through the environment.
  static Compiler with_env(CompileEnv& env);
  // A compiler without a machine (no natives, globals or types).
  static Compiler without_env(Interner& interner);

  Compiler(Compiler&&) = default;
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;
  Compiler& operator=(Compiler&&) = delete;

  void set_macros(MacroTable macros) { macros_ = std::move(macros); }
  // What the compilation pays a step into for each form and element it
  // visits, and its scratch heap's walks too (none: it never stops). A
  // compilation the budget stops fails (as a form nested too deeply); the
  // budget's owner knows why, and discards a unit compiled while it stopped.
  void set_budget(StepBudget* budget) {
    budget_ = budget;
    heap_.set_budget(budget);
  }
  const MacroTable& macros() const { return macros_; }
  MacroTable take_macros() { return std::move(macros_); }

  // Compiles one top-level form; gives the unit-local index of its entry
  // prototype (the last prototype of the unit).
  Result<uint32_t, CompileError> compile(const Value& form);
  // The unit: prototypes, scratch heap and documentation entries.
  CompilationUnit finish() &&;

  const std::vector<Prototype>& prototypes() const { return prototypes_; }
  const DocMap& docs() const { return docs_; }
  Heap& scratch_heap() { return heap_; }
  Interner& interner() { return *interner_; }

  // ----- Emission, constants and spans (core.cpp) -----
  void emit(OpCode op, uint8_t a = 0, uint8_t b = 0, uint8_t c = 0);
  void emit_ab(OpCode op, uint16_t ab, uint8_t c = 0);
  void emit_const(uint16_t idx) { emit_ab(OpCode::Const, idx); }
  // Adds the value to the pool and emits Const of it.
  CResult<void> emit_constant(VMValue v);
  // A forward jump placeholder; patch_jump points it at the end of the code.
  size_t emit_jump(OpCode op);
  CResult<void> patch_jump(size_t at);
  // A Jump back to target.
  CResult<void> emit_jump_back(uint32_t target);
  CResult<uint16_t> add_constant(VMValue v);
  void record_span(const std::optional<Span>& span);
  uint32_t code_len() { return static_cast<uint32_t>(current_fn().code.size()); }

  // ----- Names -----
  uint32_t intern(std::string_view text) { return interner_->intern(text); }
  // "ns/name", or the name alone.
  static std::string qualified_text(const std::optional<SharedString>& ns, const SharedString& name);
  uint32_t intern_symbol(const Symbol& s) { return intern(qualified_text(s.ns, s.name)); }
  uint32_t intern_keyword(const Keyword& k) { return intern(qualified_text(k.ns, k.name)); }
  CResult<uint16_t> symbol_constant(uint32_t name) { return add_constant(VMValue::symbol(name)); }
  // A new string object in the scratch heap (never shared).
  VMValue new_string(std::string_view text);

  // ----- Functions, scopes and locals -----
  FunctionBuilder& current_fn() { return functions_.back(); }
  const FunctionBuilder& current_fn() const { return functions_.back(); }
  void push_function(FunctionBuilder b) { functions_.push_back(std::move(b)); }
  Prototype finish_function();
  // Appends a finished prototype to the unit; gives its index.
  uint32_t add_prototype(Prototype p);
  void begin_scope();
  void end_scope();
  CResult<uint8_t> declare_local(uint32_t name) { return declare_local_with_span(name, std::nullopt); }
  CResult<uint8_t> declare_local_with_span(uint32_t name, std::optional<Span> span);
  bool is_local(uint32_t name) const;
  CResult<Resolution> resolve_symbol(uint32_t name);

  // ----- Tail position -----
  // Clears both flags and gives the previous ones back.
  TailFlags clear_tail();
  void set_tail(TailFlags t) { current_fn().tail = t; }
  TailFlags tail() const { return current_fn().tail; }

  // ----- Nesting depth -----
  class NestingGuard {
   public:
    explicit NestingGuard(Compiler& c) : c_(c) { ++c_.depth_; }
    ~NestingGuard() { --c_.depth_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

   private:
    Compiler& c_;
  };
  // The nesting is beyond kMaxNesting: the caller fails with
  // "form nested too deeply".
  bool too_deep() const { return depth_ > kMaxNesting || NativeStack::current().low() || !pay(budget_); }

  // ----- Expressions (expressions.cpp) -----
  CResult<void> compile_expr(const Value& form);
  CResult<void> compile_list_with_span(const List& list, const std::optional<Span>& span);
  CResult<void> compile_call_with_span(const List& list, const std::optional<Span>& span);
  // A call (Effect/op args...): the arguments are the list's elements after
  // its head.
  CResult<void> compile_effect_op_call(const SharedString& effect, const SharedString& op, const List& list,
                                       const std::optional<Span>& span);
  CResult<void> compile_symbol_with_span(const Symbol& sym, const std::optional<Span>& span);
  CResult<void> compile_vector(const Value::Vector& v, const std::optional<Span>& span);
  CResult<void> compile_map(const Value::Map& m, const std::optional<Span>& span);
  CResult<void> compile_set(const Value::Set& s, const std::optional<Span>& span);
  CResult<void> compile_if(const List& list);
  CResult<void> compile_do(const std::vector<Value>& forms);
  // The elements of a list from position `from` on, compiled as do does.
  CResult<void> compile_body(const List& list, size_t from);
  CResult<void> compile_let(const List& list);
  CResult<void> compile_def(const List& list);
  CResult<void> compile_and(const List& list);
  CResult<void> compile_or(const List& list);
  CResult<void> compile_quote(const List& list);
  CResult<void> compile_assert_with_span(const List& list, const std::optional<Span>& span);
  CResult<void> compile_loop(const List& list);
  CResult<void> compile_recur(const List& list);
  CResult<void> emit_nil();

  // ----- Functions (functions.cpp) -----
  CResult<void> compile_fn_expr(const List& list);
  CResult<void> compile_defn(const List& list);
  // Compiles one clause of a function and appends it to `out`.
  CResult<void> compile_fn_clause(std::optional<uint32_t> name, const Value& clause, std::vector<ClauseCompile>& out);
  CResult<ParamSpec> parse_params_with_guard(const Value::Vector& params);
  // Joins compiled clauses into one closure and emits its creation: a plain
  // closure when allowed and possible, else a closure template.
  CResult<void> emit_clause_set(std::vector<ClauseCompile> clauses, bool allow_plain);
  // The two halves of emit_clause_set: unify the upvalues and add the
  // prototypes (and the template) to the unit; then emit the loads of the
  // captured values and the closure-making instruction.
  struct ClauseSet {
    std::vector<UpvalueDesc> unified;
    std::optional<uint32_t> plain_proto;  // set: MakeClosure of this prototype
    uint16_t template_const = 0;          // otherwise: MakeMultiClosure of this constant
  };
  CResult<ClauseSet> assemble_clauses(std::vector<ClauseCompile> clauses, bool allow_plain);
  CResult<void> emit_closure(const ClauseSet& set);
  // Emits the loads of a closure's captured values, in upvalue order.
  void emit_upvalue_loads(const std::vector<UpvalueDesc>& descs);
  // MakeClosure of a unit-local prototype; fails when its index does not fit
  // the 16-bit operand.
  CResult<void> emit_make_closure(uint32_t proto_idx, uint8_t upvalue_count);

  // ----- Patterns (patterns.cpp) -----
  CResult<CompiledPattern> compile_pattern(const Value& form, BoundNames& bound);
  CResult<CompiledPattern> compile_sequential_pattern(const Value::Vector& elems, BoundNames& bound);
  CResult<CompiledPattern> compile_associative_pattern(const Value::Map& map, BoundNames& bound);
  CResult<std::vector<SharedString>> extract_symbol_names(const Value& v);
  std::vector<std::pair<Value, Value>> extract_defaults(const Value::Map& m);
  CResult<CompiledPattern> compile_match_pattern(const Value& form, BoundNames& bound);
  CResult<void> compile_match(const List& list);
  // The constructor a list's head names: a symbol without namespace in the
  // constructor table that no local of the current function hides.
  std::optional<VariantCtor> variant_ctor_of(const Value& head);
  // A constructor this form declared, else one the machine knows.
  std::optional<VariantCtor> variant_ctor_named(uint32_t name) const;

  // ----- Destructuring (destructuring.cpp) -----
  CResult<void> compile_pattern_binding(const Value& form);
  CResult<void> compile_vector_binding(const Value::Vector& elems, const std::optional<Span>& span);
  CResult<void> compile_map_binding(const Value::Map& map, const std::optional<Span>& span);
  std::vector<std::pair<Value, Value>> extract_defaults_for_binding(const Value::Map& m) {
    return extract_defaults(m);
  }
  CResult<void> compile_variant_destructure(uint32_t ctor_name, const std::vector<Value>& fields,
                                            const std::optional<Span>& span);

  // ----- Quotation (quote.cpp) -----
  CResult<VMValue> value_to_constant(const Value& v);
  CResult<void> compile_syntax_quote(const List& list);
  CResult<void> compile_syntax_quote_expr(const Value& tmpl, GensymState& gensyms);
  CResult<void> compile_syntax_quote_list(const List& list, GensymState& gensyms);
  CResult<void> compile_syntax_quote_list_with_splicing(const std::vector<Value>& elems, GensymState& gensyms);
  CResult<void> compile_syntax_quote_vector(const Value::Vector& v, GensymState& gensyms);
  static bool is_unquote(const Value& v);
  static bool is_unquote_splicing(const Value& v);

  // ----- Forms built on top (defdata.cpp, effects.cpp, macros.cpp) -----
  CResult<void> compile_defdata(const List& list);
  CResult<void> compile_variant_constructor(const DataVariant& v);
  CResult<void> compile_variant_predicate(const DataVariant& v);
  CResult<void> compile_family_predicate(const DataType& type);
  CResult<void> compile_effect(const List& list);
  CResult<void> compile_perform(const List& list);
  CResult<void> compile_with_handler(const List& list);
  CResult<void> compile_with_handler_full(const List& list, const Value::Vector& binding,
                                          const std::optional<Span>& binding_span);
  CResult<void> emit_handled_body(const Symbol& effect, const std::vector<Value>& body);
  CResult<void> compile_handler_clause(const Value& clause);
  CResult<void> compile_handler_fn_with_patterns(const std::vector<Value>& params, const std::vector<Value>& body);
  std::optional<SharedString> in_place_resumption(const std::vector<Value>& params,
                                                  const std::vector<Value>& body) const;
  static void note_tail_resumption(Prototype& p);
  CResult<void> compile_defmacro(const List& list);
  CResult<void> compile_macroexpand(const List& list, const std::optional<Span>& call_span, bool recursive);
  // The expansion of a macro call as a source form.
  CResult<Value> expand_macro(uint32_t name, const std::vector<Value>& args, const std::optional<Span>& span);
  CResult<Value> do_macroexpand(Value form, const std::optional<Span>& span, bool recursive);

 private:
  Compiler(Interner& interner, CompileEnv* env);

  // Reads a global by slot or by name.
  CResult<void> emit_global_read(uint32_t name, const std::optional<Span>& span);
  CResult<void> compile_literal(const Value& form);
  std::optional<uint32_t> macro_name(const Symbol& head) const;
  CResult<void> compile_macro_call(uint32_t name, const List& list);
  CResult<void> compile_args(const List& list, size_t from);
  CResult<void> compile_operator(const List& list, OpCode op, bool with_span, const std::optional<Span>& span);
  CResult<std::optional<uint16_t>> native_row(const Symbol& head);
  CResult<void> emit_perform_op(const SharedString& effect, const SharedString& op, size_t argc,
                                const std::optional<Span>& span);
  // The operation performed through a function of its own, for names beyond
  // PerformOp's 8-bit constant indices.
  CResult<void> emit_perform_op_call(const SharedString& effect, const SharedString& op, size_t argc,
                                     const std::optional<Span>& span);
  struct DefParts {
    uint32_t name;
    size_t value_pos;  // the position of the value in the def list
  };
  CResult<DefParts> def_parts(const List& list);
  CResult<void> compile_short_circuit(const List& list, OpCode jump);
  CResult<void> emit_assert_call(const List& list, const std::optional<Span>& span);
  CResult<uint8_t> declare_loop_binding(const Value& name);
  void push_loop(uint8_t first_slot, std::vector<uint8_t> slots);
  CResult<void> check_recur(const List& list);
  // Accumulating loops (expressions.cpp).
  // Notes an emitted read of a local slot: a read of a loop binding
  // spoils it as an accumulator unless this read was allowed.
  void note_local_read(uint8_t slot);
  // The native row (assoc or conj) of a recur value that may be compiled as
  // an accumulating call for the binding at `index`.
  std::optional<uint16_t> accumulating_call(const Value& form, size_t index);
  std::optional<uint8_t> local_slot(const Value& form);
  // Whether a recur value is the binding at `index` itself.
  bool passes_own_slot(const Value& form, size_t index);
  // The arguments of (contains? x k), whose read of x an accumulator allows.
  CResult<void> compile_lookup_args(const List& list);
  CResult<void> compile_accumulating_call(const Value& form, size_t index, uint16_t row);
  // At the end of a loop form: turns the calls of spoiled bindings back into
  // CallNative and, when some binding accumulates, makes the loop's entry
  // take a fresh ownership token.
  void finish_accumulators(const LoopInfo& loop);
  // Rebinds a clause's destructured parameters from the recur values on the
  // stack by matching them against the clause's patterns.
  CResult<void> emit_rematch(const ParamSpec& params);
  CResult<std::vector<Value>> fn_clauses(const List& list, std::optional<uint32_t>& name);
  struct DefnParts {
    uint32_t name;
    Value fn_form;  // (fn name params-and-body...)
  };
  CResult<DefnParts> defn_parts(const List& list);
  // One clause while its body and guard compile.
  struct ClauseState {
    const List* items = nullptr;  // the clause: parameter vector, then body
    ParamSpec spec;
    BoundNames bound;
    ClauseCompile out;
  };
  CResult<std::unique_ptr<ClauseState>> begin_fn_clause(std::optional<uint32_t> name, const Value& clause);
  void finish_fn_body(ClauseState& st);
  CResult<void> begin_guard(ClauseState& st);
  void finish_guard(ClauseState& st);
  CResult<MapParts> sort_map_entries(const Value::Map& map);
  // Every pattern a plain name at its own slot (the arguments are the locals).
  static bool simple_params(const std::vector<CompiledPattern>& patterns);
  CResult<CompiledPattern> compile_literal_pattern(const Value& v);
  CResult<CompiledPattern> compile_symbol_pattern(const Value& form, BoundNames& bound);
  CResult<CompiledPattern> compile_bind_pattern(const Symbol& sym, const std::optional<Span>& span, BoundNames& bound);
  CResult<CompiledPattern> compile_variant_pattern(const List& list, const std::optional<Span>& span,
                                                   BoundNames& bound, bool in_match);
  CResult<VariantCtor> checked_variant_ctor(const List& list, const std::optional<Span>& span, bool in_match);
  CResult<uint8_t> declare_pattern_as(const Value::Vector& elems, size_t i, BoundNames& bound);
  struct AssocState;
  CResult<std::unique_ptr<AssocState>> begin_associative(const Value::Map& map, BoundNames& bound);
  CResult<uint16_t> plain_key_constant(const Value& key, AssocState& st);
  CResult<void> add_pattern_defaults(AssocState& st);
  CResult<std::unique_ptr<ClauseSet>> assemble_match(std::vector<ClauseCompile> clauses);
  CResult<void> compile_match_clause(const Value& pattern, const Value& body, std::vector<ClauseCompile>& out);
  CResult<void> begin_match_clause(const Value& pattern, std::vector<ClauseCompile>& out);
  void finish_match_clause(ClauseCompile& c);
  CResult<void> bind_name(const Symbol& sym);
  struct VectorBinding;
  CResult<std::unique_ptr<VectorBinding>> sort_vector_binding(const Value::Vector& elems,
                                                              const std::optional<Span>& span);
  CResult<void> begin_vector_binding(VectorBinding& b);
  CResult<void> emit_nth(const VectorBinding& b, size_t i);
  CResult<void> emit_drop(const VectorBinding& b);
  enum class MapKeyKind : uint8_t { Keyword, String, Symbol };
  CResult<std::unique_ptr<MapParts>> sorted_map_binding(const Value::Map& map);
  CResult<void> bind_map_names(const MapParts& parts, const std::vector<SharedString>& names, MapKeyKind kind,
                               const std::optional<Span>& span);
  CResult<void> emit_map_key(const SharedString& name, MapKeyKind kind);
  static const Value* map_default_for(const MapParts& parts, const SharedString& name);
  CResult<void> emit_plain_get(const Value& key);
  CResult<const std::vector<uint32_t>*> variant_field_names(uint32_t ctor_name, size_t count,
                                                            const std::optional<Span>& span);
  CResult<void> emit_field_get(uint8_t var, uint32_t field, const std::optional<Span>& span);
  // A predicate clause answering true for the variant, or false for
  // anything without one.
  CResult<ClauseInfo> predicate_clause(uint32_t name, const VariantCtor* ctor);
  CResult<void> emit_predicate(uint32_t name, std::vector<ClauseInfo> clauses);
  // Dup, DefGlobal name, Pop.
  CResult<void> define_and_pop(uint32_t name);
  struct MacroParams;
  CResult<MacroParams> macro_params(const Value::Vector& params, const std::optional<Span>& vector_span);
  CResult<HeapKey> install_macro(Prototype body, uint32_t first, const MacroParams& mp);
  CResult<VMValue> scalar_constant(const Value& form);
  CResult<void> emit_gensym(const Symbol& sym, GensymState& gensyms);
  CResult<void> emit_quoted(const Value& v);
  CResult<VMValue> seq_to_constant(const Value::Vector& elems, SeqKind kind);
  CResult<VMValue> list_to_constant(const List& list);
  CResult<VMValue> map_to_constant(const Value::Map& m);
  CResult<VMValue> set_to_constant(const Value::Set& s);
  // A map key or set element as a constant; strings are hash-consed so that
  // lookups with an equal string find them.
  CResult<VMValue> key_to_constant(const Value& v);

  Interner* interner_;
  CompileEnv* env_;
  Heap heap_;
  std::vector<FunctionBuilder> functions_;
  std::vector<Prototype> prototypes_;
  MacroTable macros_;
  DocMap docs_;
  // Constructors of the types this form declares, before the machine knows them.
  std::unordered_map<uint32_t, VariantCtor> variant_constructors_;
  uint32_t depth_ = 0;
  StepBudget* budget_ = nullptr;
  uint32_t expansions_ = 0;  // macro expansions of the current form
  // The next GetLocal emitted is a read an accumulating loop allows.
  bool allowed_read_ = false;
};

}  // namespace qv
