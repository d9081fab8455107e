// The compiler's machinery: lifecycle, emission, constants, spans, scopes,
// name resolution, upvalue unification and the finishing of functions.
#include <algorithm>
#include <string>
#include <utility>

#include "compiler/compiler.hpp"
#include "compiler/try.hpp"

namespace qv {

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

Compiler::Compiler(Interner& interner, CompileEnv* env) : interner_(&interner), env_(env) {}

// Taking the interner from the environment keeps the two in step: a name id interned here is the
// same id that global_slot and register_type are given later.
Compiler Compiler::with_env(CompileEnv& env) { return Compiler(env.interner(), &env); }

// With a null environment every global is read by name and defdata is refused, since there is no
// registry to hold the type.
Compiler Compiler::without_env(Interner& interner) { return Compiler(interner, nullptr); }

// Compiles one form as a function without parameters and returns the index of its prototype.
// Nested functions are finished first, so their prototypes come before this one. Prototypes, heap
// and docs are not reset here, so they gather over successive calls until finish() takes them.
Result<uint32_t, CompileError> Compiler::compile(const Value& form) {
  // An earlier call that failed returns with unfinished builders still on the stack; clearing it
  // here drops them together with their scopes and tail flags.
  functions_.clear();
  depth_ = 0;
  expansions_ = 0;
  push_function(FunctionBuilder::make(std::nullopt, 0));
  if (auto r = compile_expr(form); !r) return fail(std::move(*r.error()));
  emit(OpCode::Return);
  return add_prototype(finish_function());
}

// Callable only on an rvalue, because it empties the compiler. Prototypes and heap leave together:
// constants of the prototypes refer to strings and closure templates allocated in that heap.
CompilationUnit Compiler::finish() && {
  return CompilationUnit{std::move(prototypes_), std::move(heap_), std::move(docs_)};
}

// ---------------------------------------------------------------------------
// Emission, constants and spans
// ---------------------------------------------------------------------------

void Compiler::emit(OpCode op, uint8_t a, uint8_t b, uint8_t c) {
  // While a loop is open, a read of a local is reported before its instruction is appended. The
  // other emit functions append directly, so GetLocal has to go through this one.
  if (op == OpCode::GetLocal && !current_fn().loops.empty()) note_local_read(a);
  current_fn().code.push_back(encode(op, a, b, c));
}

void Compiler::emit_ab(OpCode op, uint16_t ab, uint8_t c) { current_fn().code.push_back(encode_ab(op, ab, c)); }

CResult<void> Compiler::emit_constant(VMValue v) {
  auto idx = add_constant(v);
  if (!idx) return fail(std::move(idx.error()));
  emit_const(*idx);
  return {};
}

// Returns the position of the unfinished jump, to be handed to patch_jump once the code it skips
// has been emitted.
size_t Compiler::emit_jump(OpCode op) {
  current_fn().code.push_back(encode(op));
  return current_fn().code.size() - 1;
}

namespace {

ErrorBox jump_too_far() { return syntax_error("jump offset out of range (function body too large)"); }

}  // namespace

// Makes the jump at `at` land on the next instruction to be emitted, so call it exactly when the
// target is reached and while the same function is still current.
CResult<void> Compiler::patch_jump(size_t at) {
  std::vector<uint32_t>& code = current_fn().code;
  // Offsets count from the instruction after the jump. With the jump at 3 and 10 words emitted,
  // the offset is 6, and 3 + 1 + 6 gives 10.
  size_t offset = code.size() - at - 1;
  if (offset > static_cast<size_t>(INT16_MAX)) return fail(jump_too_far());
  // The low byte holds the opcode and is kept, so one routine patches every kind of jump.
  code[at] = with_arg_u16(code[at] & 0xFFu, static_cast<uint16_t>(offset));
  return {};
}

// The target is a position already emitted, which makes the offset negative and leaves only the
// lower bound to check.
CResult<void> Compiler::emit_jump_back(uint32_t target) {
  // The extra 1 steps past the jump itself: from position 10 back to 4 the offset is 4 - 11 = -7.
  int64_t offset = int64_t{target} - (int64_t{code_len()} + 1);
  if (offset < INT16_MIN) return fail(jump_too_far());
  emit_ab(OpCode::Jump, static_cast<uint16_t>(static_cast<int16_t>(offset)));
  return {};
}

// Constants belong to the current function, so an index is meaningless in another one. The lookup
// comes before the size check, so a value already present still resolves when the pool is full.
CResult<uint16_t> Compiler::add_constant(VMValue v) {
  FunctionBuilder& f = current_fn();
  // The index finds the first identical entry (ConstantEq).
  if (auto it = f.constant_index.find(v); it != f.constant_index.end()) return it->second;
  // Index 65535 is the last that fits in 16 bits, so a pool holds up to 65536 entries.
  if (f.constants.size() > UINT16_MAX) return fail(kind_error(CompileErrorKind::Tag::TooManyConstants));
  auto idx = static_cast<uint16_t>(f.constants.size());
  f.constants.push_back(v);
  f.constant_index.emplace(v, idx);
  return idx;
}

// The span is tied to the current code length, which is the position of the next instruction. Call
// it directly before emitting the instruction it describes, after any operands have been emitted.
void Compiler::record_span(const std::optional<Span>& span) {
  if (!span) return;
  FunctionBuilder& f = current_fn();
  f.spans.emplace_back(static_cast<uint32_t>(f.code.size()), CompactSpan::from_span(*span));
}

// A namespace "a" and a name "b" give "a/b"; without a namespace the name stands alone.
std::string Compiler::qualified_text(const std::optional<SharedString>& ns, const SharedString& name) {
  if (!ns) return name.str();
  std::string s = ns->str();
  s += '/';
  s += name.view();
  return s;
}

VMValue Compiler::new_string(std::string_view text) {
  return VMValue::heap(heap_.alloc_no_gc(StringObj{SharedString(text)}));
}

// ---------------------------------------------------------------------------
// Functions, scopes and locals
// ---------------------------------------------------------------------------

Prototype Compiler::finish_function() {
  // The builder leaves the stack first, so the enclosing function becomes current and whatever the
  // caller emits next, such as the closure creation, lands there. A caller that needs the upvalue
  // list must copy it before this call.
  FunctionBuilder f = std::move(functions_.back());
  functions_.pop_back();
  Prototype p;
  p.name = f.name;
  p.arity = f.arity;
  p.is_variadic = f.is_variadic;
  p.locals = static_cast<uint8_t>(f.local_count);
  // The count has to be taken before the list is moved into upvalue_desc below.
  p.upvalues = static_cast<uint8_t>(f.upvalues.size());
  p.code = std::move(f.code);
  p.constants = std::move(f.constants);
  p.spans = std::move(f.spans);
  p.handlers = std::move(f.handlers);
  p.resumes_in_place = f.resume_in_place.has_value();
  p.upvalue_desc = std::move(f.upvalues);
  return p;
}

uint32_t Compiler::add_prototype(Prototype p) {
  prototypes_.push_back(std::move(p));
  return static_cast<uint32_t>(prototypes_.size() - 1);
}

void Compiler::begin_scope() {
  FunctionBuilder& f = current_fn();
  f.scopes.push_back(Scope{{}, static_cast<uint32_t>(f.scopes.size())});
}

// Closing a scope forgets its names but does not lower local_count, so slots are not reused: a
// local declared afterwards gets a fresh one.
void Compiler::end_scope() {
  FunctionBuilder& f = current_fn();
  if (!f.scopes.empty()) f.scopes.pop_back();
}

// Slots are handed out in order from local_count, which is why parameters declared first in a new
// function occupy slots 0, 1, 2 and so on. Redeclaring a name takes another slot and hides the
// earlier one.
CResult<uint8_t> Compiler::declare_local_with_span(uint32_t name, std::optional<Span> span) {
  FunctionBuilder& f = current_fn();
  if (f.local_count >= kMaxLocals) return fail(kind_error(CompileErrorKind::Tag::TooManyLocals));
  auto slot = static_cast<uint8_t>(f.local_count++);
  // Without an open scope the slot is still reserved, but the name is not recorded and lookups
  // will not find it.
  if (!f.scopes.empty()) {
    f.scopes.back().locals.push_back(Local{name, slot, static_cast<uint32_t>(f.scopes.size()), false, span});
  }
  return slot;
}

namespace {

// The slot of the latest visible declaration of a name in a function.
std::optional<uint8_t> find_local(const FunctionBuilder& f, uint32_t name) {
  // Both loops run backwards, so an inner scope hides an outer one and, within a scope, the later
  // of two equal names wins.
  for (auto s = f.scopes.rbegin(); s != f.scopes.rend(); ++s) {
    for (auto l = s->locals.rbegin(); l != s->locals.rend(); ++l) {
      if (l->name == name) return l->slot;
    }
  }
  return std::nullopt;
}

// Flags each open declaration of the name, including those hidden by a later one.
void mark_captured(FunctionBuilder& f, uint32_t name) {
  for (Scope& s : f.scopes) {
    for (Local& l : s.locals) {
      if (l.name == name) l.captured = true;
    }
  }
}

// The position of a descriptor in a function's upvalue list, appending it
// when it is new; fails beyond the 255 upvalues a closure can carry.
CResult<uint8_t> upvalue_index(FunctionBuilder& f, UpvalueDesc d) {
  // Reusing an equal descriptor lets repeated uses of one outer variable share an upvalue, and
  // lets known ones resolve even when the list is full.
  auto it = std::find(f.upvalues.begin(), f.upvalues.end(), d);
  if (it != f.upvalues.end()) return static_cast<uint8_t>(it - f.upvalues.begin());
  if (f.upvalues.size() >= Compiler::kMaxUpvalues) return fail(syntax_error("too many upvalues"));
  f.upvalues.push_back(d);
  return static_cast<uint8_t>(f.upvalues.size() - 1);
}

}  // namespace

bool Compiler::is_local(uint32_t name) const { return find_local(current_fn(), name).has_value(); }

// A name is a local of the current function, else a local of the nearest
// enclosing function that declares it, captured through every function in
// between (each holds it as an upvalue of its own), else a global.
CResult<Resolution> Compiler::resolve_symbol(uint32_t name) {
  const size_t n = functions_.size();
  if (auto slot = find_local(functions_[n - 1], name)) return Resolution::local(*slot);
  size_t owner = n - 1;
  std::optional<uint8_t> slot;
  while (owner > 0 && !slot) slot = find_local(functions_[--owner], name);
  if (!slot) return Resolution::global(name);
  mark_captured(functions_[owner], name);
  // Each descriptor is relative to the function directly outside. If x is slot 3 of function 0 and
  // is used in function 2, function 1 records local 3, say as its upvalue 0, and function 2 then
  // records upvalue 0 of function 1.
  UpvalueDesc desc = UpvalueDesc::local(*slot);
  uint8_t idx = 0;
  for (size_t level = owner + 1; level < n; ++level) {
    QV_TRY_ASSIGN(idx, upvalue_index(functions_[level], desc));
    desc = UpvalueDesc::upvalue(idx);
  }
  return Resolution::upvalue(idx);
}

// Used around operands, whose calls must not replace the frame while work is still pending. The
// caller puts the returned flags back with set_tail; an error return may skip that, since
// compilation is then abandoned.
TailFlags Compiler::clear_tail() {
  TailFlags saved = current_fn().tail;
  current_fn().tail = TailFlags{false, false};
  return saved;
}

// ---------------------------------------------------------------------------
// Globals
// ---------------------------------------------------------------------------

// Only globals the machine already holds are read by slot: their slots are
// final. A name this form defines has no slot yet (the definition may not
// run, or run later or elsewhere), so it is read by name; the machine speeds
// those reads up itself.
CResult<void> Compiler::emit_global_read(uint32_t name, const std::optional<Span>& span) {
  // A slot above 65535 does not fit the operand, so that global falls back to the read by name, as
  // does any global when there is no environment.
  if (std::optional<uint32_t> slot = env_ ? env_->global_slot(name) : std::nullopt; slot && *slot <= UINT16_MAX) {
    emit_ab(OpCode::GetGlobalSlot, static_cast<uint16_t>(*slot));
    return {};
  }
  auto idx = symbol_constant(name);
  if (!idx) return fail(std::move(idx.error()));
  record_span(span);
  emit_ab(OpCode::GetGlobal, *idx);
  return {};
}


// ---------------------------------------------------------------------------
// Upvalue unification
// ---------------------------------------------------------------------------

CResult<std::vector<uint8_t>> build_upvalue_map(const std::vector<UpvalueDesc>& clause,
                                                const std::vector<UpvalueDesc>& unified) {
  // Entry i is the unified position of the clause's upvalue i: for a clause list [B, A] and a
  // unified list [A, B, C] the map is [1, 0].
  std::vector<uint8_t> map;
  map.reserve(clause.size());
  for (const UpvalueDesc& d : clause) {
    auto it = std::find(unified.begin(), unified.end(), d);
    if (it == unified.end()) return fail(syntax_error("missing upvalue in union map"));
    auto pos = static_cast<size_t>(it - unified.begin());
    if (pos >= Compiler::kMaxUpvalues) return fail(syntax_error("too many upvalues"));
    map.push_back(static_cast<uint8_t>(pos));
  }
  return map;
}

CResult<void> remap_proto_upvalues(Prototype& proto, const std::vector<uint8_t>& map,
                                   const std::vector<UpvalueDesc>& unified) {
  if (unified.size() > Compiler::kMaxUpvalues) return fail(syntax_error("too many upvalues"));
  // Rewriting a copy leaves the prototype untouched when an index turns out to be out of range.
  std::vector<uint32_t> code = proto.code;
  for (uint32_t& w : code) {
    DecodedWord d = decode(w);
    if (d.op != static_cast<uint8_t>(OpCode::GetUpvalue) && d.op != static_cast<uint8_t>(OpCode::SetUpvalue))
      continue;
    if (d.a >= map.size()) return fail(syntax_error("upvalue index out of range"));
    w = encode(static_cast<OpCode>(d.op), map[d.a], d.b, d.c);
  }
  proto.code = std::move(code);
  // The prototype takes the whole unified list, including upvalues it does not read, so that all
  // clauses agree on one layout.
  proto.upvalues = static_cast<uint8_t>(unified.size());
  proto.upvalue_desc = unified;
  return {};
}

// Body and guard number their upvalues separately, so each needs its own map. Run this once per
// clause: the maps start from the original lists, and a second pass would renumber indices that
// are already unified.
CResult<void> ClauseCompile::remap_upvalues(const std::vector<UpvalueDesc>& unified) {
  auto body_map = build_upvalue_map(upvalues, unified);
  if (!body_map) return fail(std::move(body_map.error()));
  if (auto r = remap_proto_upvalues(proto, *body_map, unified); !r) return r;
  if (!guard_proto) return {};
  auto guard_map = build_upvalue_map(guard_upvalues, unified);
  if (!guard_map) return fail(std::move(guard_map.error()));
  return remap_proto_upvalues(*guard_proto, *guard_map, unified);
}

}  // namespace qv
