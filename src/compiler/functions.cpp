// Functions: fn and defn, the compilation of one clause (parameters,
// guard, body) and the assembly of clauses into one closure.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "compiler/compiler.hpp"
#include "compiler/forms.hpp"
#include "heap/native_rows.hpp"
#include "compiler/try.hpp"

namespace qv {

namespace {

// A clause written without its own list: the forms after the name.
Value clause_of(const std::vector<Value>& args, size_t from) {
  return Value::list_from_iter(std::vector<Value>(args.begin() + static_cast<std::ptrdiff_t>(from), args.end()));
}

}  // namespace

// ---------------------------------------------------------------------------
// fn and defn
// ---------------------------------------------------------------------------

CResult<void> Compiler::compile_fn_expr(const List& list) {
  std::optional<uint32_t> name;
  QV_TRY_ASSIGN(std::vector<Value> clauses, fn_clauses(list, name));
  std::vector<ClauseCompile> compiled;
  for (const Value& clause : clauses) QV_TRY(compile_fn_clause(name, clause, compiled));
  return emit_clause_set(std::move(compiled), true);
}

// The clauses of a fn form, each a list of a parameter vector and a body;
// sets the name when the form has one.
CResult<std::vector<Value>> Compiler::fn_clauses(const List& list, std::optional<uint32_t>& name) {
  std::vector<Value> args = list.args_vec();
  std::optional<Span> hs = forms::head_span(list);
  if (args.empty()) return fail(syntax_error("fn requires parameters", hs));
  const Value& first = args[0].strip_meta();
  std::vector<Value> clauses;
  if (const Symbol* sym = first.as_symbol()) {
    name = intern(sym->name.view());
    if (args.size() == 1) return fail(syntax_error("fn requires parameters", hs));
    if (args[1].strip_meta().as_list()) {
      clauses.assign(args.begin() + 1, args.end());
    } else {
      clauses.push_back(clause_of(args, 1));
    }
  } else if (first.as_list()) {
    clauses = std::move(args);
  } else {
    clauses.push_back(clause_of(args, 0));
  }
  return clauses;
}

CResult<void> Compiler::compile_defn(const List& list) {
  QV_TRY_ASSIGN(DefnParts defn, defn_parts(list));
  QV_TRY(compile_fn_expr(*defn.fn_form.strip_meta().as_list()));
  QV_TRY_ASSIGN(uint16_t idx, symbol_constant(defn.name));
  emit(OpCode::Dup);
  emit_ab(OpCode::DefGlobal, idx);
  return {};
}

// Checks a defn form, records its docstring and rebuilds it as
// (fn name params-and-body...).
CResult<Compiler::DefnParts> Compiler::defn_parts(const List& list) {
  std::vector<Value> args = list.args_vec();
  std::optional<Span> hs = forms::head_span(list);
  if (args.size() < 2) return fail(syntax_error("defn requires a name and parameter vector", hs));
  auto [nv, nspan] = args[0].split_meta();
  const Symbol* sym = nv.as_symbol();
  if (!sym) return fail(syntax_error("defn name must be a symbol", nspan, "defn expects (defn name [params] body)"));
  uint32_t name = intern(sym->name.view());
  size_t rest = 1;
  if (const SharedString* doc = args[1].strip_meta().as_string()) {
    std::optional<CompactSpan> dspan;
    if (hs) dspan = CompactSpan::from_span(*hs);
    docs_[name] = DocEntry{doc->str(), DefKind::Defn, dspan};
    rest = 2;
  }
  std::vector<Value> fn_form{Value::symbol(SharedString("fn")), args[0]};
  fn_form.insert(fn_form.end(), args.begin() + static_cast<std::ptrdiff_t>(rest), args.end());
  return DefnParts{name, Value::list_from_iter(std::move(fn_form))};
}

// ---------------------------------------------------------------------------
// One clause
// ---------------------------------------------------------------------------

CResult<ParamSpec> Compiler::parse_params_with_guard(const Value::Vector& params) {
  ParamSpec spec;
  size_t end = params.size();
  for (size_t i = 0; i < params.size(); ++i) {
    if (!forms::is_plain_keyword(params[i], "when")) continue;
    if (i + 1 >= params.size()) return fail(syntax_error(":when requires an expression", params[i].meta_span()));
    spec.guard = params[i + 1];
    end = i;
    break;
  }
  bool after_amp = false;
  for (size_t i = 0; i < end; ++i) {
    const Value& p = params[i];
    if (forms::is_plain_symbol(p, "&")) {
      after_amp = true;
    } else if (!after_amp) {
      spec.fixed.push_back(p);
    } else if (!spec.rest) {
      spec.rest = p;
    } else {
      return fail(syntax_error("multiple rest parameters", p.meta_span()));
    }
  }
  if (after_amp && !spec.rest) return fail(syntax_error("missing rest parameter after &"));
  return spec;
}

// Compiles one clause and appends it to `out`. The work before and after
// the body and the guard lives in helpers, so that only this small frame
// stays active while they compile.
CResult<void> Compiler::compile_fn_clause(std::optional<uint32_t> name, const Value& clause,
                                          std::vector<ClauseCompile>& out) {
  QV_TRY_ASSIGN(std::unique_ptr<ClauseState> st, begin_fn_clause(name, clause));
  QV_TRY(compile_body(*st->items, 1));
  finish_fn_body(*st);
  if (st->spec.guard) {
    QV_TRY(begin_guard(*st));
    QV_TRY(compile_expr(*st->spec.guard));
    finish_guard(*st);
  }
  out.push_back(std::move(st->out));
  return {};
}

// Checks the clause, opens its function and compiles its parameter patterns.
CResult<std::unique_ptr<Compiler::ClauseState>> Compiler::begin_fn_clause(std::optional<uint32_t> name,
                                                                         const Value& clause) {
  auto [cv, cspan] = clause.split_meta();
  const List* items = cv.as_list();
  if (!items) return fail(syntax_error("fn clause must be a list", cspan));
  if (items->is_empty()) return fail(syntax_error("fn clause is empty", cspan));
  auto [pv, pspan] = items->first()->split_meta();
  const Value::Vector* params = pv.as_vector();
  if (!params) return fail(syntax_error("fn clause requires a parameter vector", pspan));
  auto st = std::make_unique<ClauseState>();
  st->items = items;
  QV_TRY_ASSIGN(st->spec, parse_params_with_guard(*params));
  if (st->spec.fixed.size() > kMaxArgs) return fail(syntax_error("too many parameters (max 255)", pspan));

  ClauseCompile& out = st->out;
  out.arity = static_cast<uint8_t>(st->spec.fixed.size());
  out.is_variadic = st->spec.rest.has_value();
  push_function(FunctionBuilder::make(name, out.arity));
  current_fn().is_variadic = out.is_variadic;
  begin_scope();
  for (const Value& p : st->spec.fixed) {
    QV_TRY_ASSIGN(CompiledPattern cp, compile_pattern(p, st->bound));
    out.patterns.push_back(std::move(cp));
  }
  if (st->spec.rest) {
    QV_TRY_ASSIGN(CompiledPattern cp, compile_pattern(*st->spec.rest, st->bound));
    out.patterns.push_back(std::move(cp));
  }
  // The body is a recur target. Plain names at their own slots take the
  // values in place; other parameters match them again.
  std::vector<uint8_t> slots;
  for (size_t i = 0; i < std::min<size_t>(out.patterns.size(), kMaxLocals); ++i) slots.push_back(static_cast<uint8_t>(i));
  push_loop(0, std::move(slots));
  if (!simple_params(out.patterns)) current_fn().loops.back().rematch = &st->spec;
  return st;
}

// A function of one clause with the same patterns, every parameter a fixed
// one (recur passes the rest parameter's value itself), which gives the
// values its patterns bound as a vector, slot order. It is called with the
// recur values: values that do not match fail as a call of a one-clause
// function does. Then each bound value is stored into its slot.
CResult<void> Compiler::emit_rematch(const ParamSpec& params) {
  std::vector<const Value*> forms;
  for (const Value& p : params.fixed) forms.push_back(&p);
  if (params.rest) forms.push_back(&*params.rest);
  ClauseCompile c;
  c.arity = static_cast<uint8_t>(forms.size());
  push_function(FunctionBuilder::make(current_fn().name, c.arity));
  begin_scope();
  BoundNames bound;
  for (const Value* p : forms) {
    QV_TRY_ASSIGN(CompiledPattern cp, compile_pattern(*p, bound));
    c.patterns.push_back(std::move(cp));
  }
  const uint16_t count = current_fn().local_count;
  for (uint16_t i = 0; i < count; ++i) emit(OpCode::GetLocal, static_cast<uint8_t>(i));
  emit_ab(OpCode::MakeVector, count);
  emit(OpCode::Return);
  c.upvalues = current_fn().upvalues;
  c.proto = finish_function();
  std::vector<ClauseCompile> clauses;
  clauses.push_back(std::move(c));
  QV_TRY_ASSIGN(ClauseSet set, assemble_clauses(std::move(clauses), false));
  QV_TRY(emit_closure(set));
  emit(OpCode::Call, static_cast<uint8_t>(forms.size()));
  for (uint16_t i = 0; i < count; ++i) {
    emit(OpCode::Dup);
    QV_TRY(emit_constant(VMValue::integer(i)));
    emit_ab(OpCode::CallNative, kNativeNth, 2);
    emit(OpCode::SetLocal, static_cast<uint8_t>(i));
  }
  emit(OpCode::Pop);
  return {};
}

void Compiler::finish_fn_body(ClauseState& st) {
  current_fn().loops.pop_back();
  emit(OpCode::Return);
  st.out.upvalues = current_fn().upvalues;
  st.out.proto = finish_function();
  if (!st.spec.guard && simple_params(st.out.patterns)) note_tail_resumption(st.out.proto);
}

// The guard is a function of its own whose slot k names what slot k of the
// clause names.
CResult<void> Compiler::begin_guard(ClauseState& st) {
  push_function(FunctionBuilder::make(st.out.proto.name, 0));
  begin_scope();
  for (const auto& b : st.bound) QV_TRY(declare_local(b.first));
  return {};
}

void Compiler::finish_guard(ClauseState& st) {
  emit(OpCode::Return);
  st.out.guard_upvalues = current_fn().upvalues;
  st.out.guard_proto = finish_function();
  // The guard runs on the clause's locals array: a frame of either size must
  // hold the other's locals, or the guard's own locals would land on its
  // operand values.
  uint8_t locals = std::max(st.out.proto.locals, st.out.guard_proto->locals);
  st.out.proto.locals = locals;
  st.out.guard_proto->locals = locals;
}

// ---------------------------------------------------------------------------
// Assembly of clauses into one closure
// ---------------------------------------------------------------------------

CResult<Compiler::ClauseSet> Compiler::assemble_clauses(std::vector<ClauseCompile> clauses, bool allow_plain) {
  ClauseSet set;
  for (const ClauseCompile& c : clauses) {
    for (const auto* list : {&c.upvalues, &c.guard_upvalues}) {
      for (const UpvalueDesc& d : *list) {
        if (std::find(set.unified.begin(), set.unified.end(), d) == set.unified.end()) set.unified.push_back(d);
      }
    }
  }
  if (set.unified.size() > kMaxUpvalues) return fail(syntax_error("too many upvalues"));
  for (ClauseCompile& c : clauses) QV_TRY(c.remap_upvalues(set.unified));

  bool plain = allow_plain && clauses.size() == 1 && !clauses[0].guard_proto && !clauses[0].is_variadic &&
               simple_params(clauses[0].patterns);
  auto infos = std::make_shared<std::vector<ClauseInfo>>();
  for (ClauseCompile& c : clauses) {
    ClauseInfo info;
    info.arity = c.arity;
    info.is_variadic = c.is_variadic;
    info.patterns = std::move(c.patterns);
    info.proto_idx = add_prototype(std::move(c.proto));
    if (c.guard_proto) info.guard_proto_idx = add_prototype(std::move(*c.guard_proto));
    infos->push_back(std::move(info));
  }
  if (plain) {
    set.plain_proto = infos->front().proto_idx;
    return set;
  }
  HeapKey tmpl = heap_.alloc_no_gc(ClosureTemplate{ClauseList(std::move(infos))});
  QV_TRY_ASSIGN(set.template_const, add_constant(VMValue::heap(tmpl)));
  return set;
}

void Compiler::emit_upvalue_loads(const std::vector<UpvalueDesc>& descs) {
  for (const UpvalueDesc& d : descs) {
    emit(d.kind == UpvalueDesc::Kind::Local ? OpCode::GetLocal : OpCode::GetUpvalue, d.index);
  }
}

CResult<void> Compiler::emit_closure(const ClauseSet& set) {
  emit_upvalue_loads(set.unified);
  auto count = static_cast<uint8_t>(set.unified.size());
  if (set.plain_proto) return emit_make_closure(*set.plain_proto, count);
  emit_ab(OpCode::MakeMultiClosure, set.template_const, count);
  return {};
}

CResult<void> Compiler::emit_make_closure(uint32_t proto_idx, uint8_t upvalue_count) {
  if (proto_idx > UINT16_MAX) return fail(syntax_error("too many prototypes (max 65536)"));
  emit_ab(OpCode::MakeClosure, static_cast<uint16_t>(proto_idx), upvalue_count);
  return {};
}

CResult<void> Compiler::emit_clause_set(std::vector<ClauseCompile> clauses, bool allow_plain) {
  QV_TRY_ASSIGN(ClauseSet set, assemble_clauses(std::move(clauses), allow_plain));
  return emit_closure(set);
}

}  // namespace qv
