// Expressions: source values, variable references, collection literals, the
// dispatch of list forms, calls, and the special forms if, do, let, def,
// quote, assert, and, or, loop and recur.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "compiler/compiler.hpp"
#include "compiler/forms.hpp"
#include "compiler/try.hpp"
#include "vm/vm.hpp"

namespace qv {

namespace {

enum class SpecialForm : uint8_t {
  If, Do, Let, Fn, Def, Defn, Defmacro, Quote, SyntaxQuote, Unquote, UnquoteSplicing, Assert, Loop,
  Recur, And, Or, WithHandler, Perform, Effect, MacroexpandOne, Macroexpand, Defdata, Match,
};

struct SpecialFormName {
  std::string_view name;
  SpecialForm form;
};

constexpr std::array<SpecialFormName, 23> kSpecialForms = {{
    {"if", SpecialForm::If},
    {"do", SpecialForm::Do},
    {"let", SpecialForm::Let},
    {"fn", SpecialForm::Fn},
    {"def", SpecialForm::Def},
    {"defn", SpecialForm::Defn},
    {"defmacro", SpecialForm::Defmacro},
    {"quote", SpecialForm::Quote},
    {"syntax-quote", SpecialForm::SyntaxQuote},
    {"unquote", SpecialForm::Unquote},
    {"unquote-splicing", SpecialForm::UnquoteSplicing},
    {"assert", SpecialForm::Assert},
    {"loop", SpecialForm::Loop},
    {"recur", SpecialForm::Recur},
    {"and", SpecialForm::And},
    {"or", SpecialForm::Or},
    {"with-handler", SpecialForm::WithHandler},
    {"perform", SpecialForm::Perform},
    {"effect", SpecialForm::Effect},
    {"macroexpand-1", SpecialForm::MacroexpandOne},
    {"macroexpand", SpecialForm::Macroexpand},
    {"defdata", SpecialForm::Defdata},
    {"match", SpecialForm::Match},
}};

std::optional<SpecialForm> special_form(std::string_view name) {
  for (const SpecialFormName& s : kSpecialForms) {
    if (s.name == name) return s.form;
  }
  return std::nullopt;
}

// An operator that compiles to instructions for some operand counts.
struct OperatorRow {
  std::string_view name;
  size_t min_args, max_args;  // max 0: no upper bound
  OpCode op;
  bool span;
};

constexpr std::array<OperatorRow, 14> kOperators = {{
    {"+", 2, 0, OpCode::Add, true},
    {"-", 1, 1, OpCode::Neg, true},
    {"-", 2, 0, OpCode::Sub, true},
    {"*", 2, 0, OpCode::Mul, true},
    {"/", 2, 0, OpCode::Div, true},
    {"<", 2, 2, OpCode::Lt, true},
    {"<=", 2, 2, OpCode::Le, true},
    {">", 2, 2, OpCode::Gt, true},
    {">=", 2, 2, OpCode::Ge, true},
    {"=", 2, 2, OpCode::Eq, false},
    {"not=", 2, 2, OpCode::Ne, false},
    {"rem", 2, 2, OpCode::Rem, true},
    {"mod", 2, 2, OpCode::Rem, true},
    {"not", 1, 1, OpCode::Not, false},
}};

const OperatorRow* operator_row(std::string_view name, size_t argc) {
  for (const OperatorRow& r : kOperators) {
    if (r.name == name && argc >= r.min_args && (r.max_args == 0 || argc <= r.max_args)) return &r;
  }
  return nullptr;
}

CompileError too_many_args(std::optional<Span> span) {
  return CompileError::syntax("too many arguments (max 255)", span);
}

}  // namespace

// ---------------------------------------------------------------------------
// Source values
// ---------------------------------------------------------------------------

CResult<void> Compiler::compile_expr(const Value& form) {
  NestingGuard nesting(*this);
  auto [v, span] = form.split_meta();
  QV_TRY(check_depth(span));
  switch (v.tag()) {
    case ValueTag::Nil: return emit_constant(VMValue::nil());
    case ValueTag::Bool: return emit_constant(VMValue::boolean(*v.as_bool()));
    case ValueTag::Int: return emit_constant(VMValue::integer(*v.as_int()));
    case ValueTag::Ratio: return emit_constant(VMValue::ratio(v.as_ratio()->numer, v.as_ratio()->denom));
    case ValueTag::Float: return emit_constant(VMValue::floating(*v.as_float()));
    case ValueTag::String: return emit_constant(new_string(v.as_string()->view()));
    case ValueTag::Regex: return emit_constant(VMValue::heap(heap_.alloc_no_gc(RegexObj{*v.as_regex()})));
    case ValueTag::Keyword: return emit_constant(VMValue::keyword(intern_keyword(*v.as_keyword())));
    case ValueTag::Symbol: return compile_symbol_with_span(*v.as_symbol(), span);
    case ValueTag::List:
      if (v.as_list()->is_empty()) {
        emit_ab(OpCode::MakeList, 0);
        return {};
      }
      return compile_list_with_span(*v.as_list(), span);
    case ValueTag::Vector: return compile_vector(*v.as_vector(), span);
    case ValueTag::Map: return compile_map(*v.as_map(), span);
    case ValueTag::Set: return compile_set(*v.as_set(), span);
    default: break;
  }
  return fail(CompileError::make(CompileErrorKind::unsupported_expression(std::string(v.type_name())))
                  .with_span(span));
}

CResult<void> Compiler::compile_symbol_with_span(const Symbol& sym, std::optional<Span> span) {
  uint32_t name = intern(sym.name.view());
  QV_TRY_ASSIGN(Resolution r, resolve_symbol(name));
  switch (r.kind) {
    case Resolution::Kind::Local: emit(OpCode::GetLocal, static_cast<uint8_t>(r.index)); return {};
    case Resolution::Kind::Upvalue: emit(OpCode::GetUpvalue, static_cast<uint8_t>(r.index)); return {};
    case Resolution::Kind::Global: break;
  }
  return emit_global_read(name, span);
}

CResult<void> Compiler::compile_vector(const Value::Vector& v, std::optional<Span> span) {
  TailFlags saved = clear_tail();
  for (const Value& e : v) QV_TRY(compile_expr(e));
  set_tail(saved);
  if (v.size() > UINT16_MAX) return fail(CompileError::syntax("vector too large", span));
  emit_ab(OpCode::MakeVector, static_cast<uint16_t>(v.size()));
  return {};
}

CResult<void> Compiler::compile_map(const Value::Map& m, std::optional<Span> span) {
  TailFlags saved = clear_tail();
  for (const auto& [k, v] : m) {
    QV_TRY(compile_expr(k));
    QV_TRY(compile_expr(v));
  }
  set_tail(saved);
  if (m.size() > UINT16_MAX) return fail(CompileError::syntax("map too large", span));
  emit_ab(OpCode::MakeMap, static_cast<uint16_t>(m.size()));
  return {};
}

CResult<void> Compiler::compile_set(const Value::Set& s, std::optional<Span> span) {
  TailFlags saved = clear_tail();
  for (const Value& e : s) QV_TRY(compile_expr(e));
  set_tail(saved);
  if (s.size() > UINT16_MAX) return fail(CompileError::syntax("set too large", span));
  emit_ab(OpCode::MakeSet, static_cast<uint16_t>(s.size()));
  return {};
}

// ---------------------------------------------------------------------------
// List forms and calls
// ---------------------------------------------------------------------------

CResult<void> Compiler::compile_list_with_span(const List& list, std::optional<Span> span) {
  if (list.is_empty()) return fail(CompileError::make(CompileErrorKind::empty_list()).with_span(span));
  const Symbol* head = forms::symbol_of(*list.first());
  if (head) {
    if (auto form = special_form(head->name.view())) {
      switch (*form) {
        case SpecialForm::If: return compile_if(list);
        case SpecialForm::Do: return compile_do(forms::elements_from(list, 1));
        case SpecialForm::Let: return compile_let(list);
        case SpecialForm::Fn: return compile_fn_expr(list);
        case SpecialForm::Def: return compile_def(list);
        case SpecialForm::Defn: return compile_defn(list);
        case SpecialForm::Defmacro: return compile_defmacro(list);
        case SpecialForm::Quote: return compile_quote(list);
        case SpecialForm::SyntaxQuote: return compile_syntax_quote(list);
        case SpecialForm::Unquote:
          return fail(CompileError::syntax("unquote outside of syntax-quote", forms::head_span(list)));
        case SpecialForm::UnquoteSplicing:
          return fail(CompileError::syntax("unquote-splicing outside of syntax-quote", forms::head_span(list)));
        case SpecialForm::Assert: return compile_assert_with_span(list, span);
        case SpecialForm::Loop: return compile_loop(list);
        case SpecialForm::Recur: return compile_recur(list);
        case SpecialForm::And: return compile_and(list);
        case SpecialForm::Or: return compile_or(list);
        case SpecialForm::WithHandler: return compile_with_handler(list);
        case SpecialForm::Perform: return compile_perform(list);
        case SpecialForm::Effect: return compile_effect(list);
        case SpecialForm::MacroexpandOne: return compile_macroexpand(list, span, false);
        case SpecialForm::Macroexpand: return compile_macroexpand(list, span, true);
        case SpecialForm::Defdata: return compile_defdata(list);
        case SpecialForm::Match: return compile_match(list);
      }
    }
    if (!head->ns && !macros_.empty()) {
      auto id = interner_->lookup(head->name.view());
      if (id && macros_.contains(*id)) {
        QV_TRY_ASSIGN(Value expansion, expand_macro(*id, list.args_vec(), forms::head_span(list)));
        return compile_expr(expansion);
      }
    }
  }
  return compile_call_with_span(list, span);
}

CResult<void> Compiler::compile_args(const std::vector<Value>& args) {
  for (const Value& a : args) QV_TRY(compile_expr(a));
  return {};
}

std::optional<CResult<void>> Compiler::compile_operator(std::string_view name, const std::vector<Value>& args,
                                                        const std::optional<Span>& span) {
  const OperatorRow* row = operator_row(name, args.size());
  if (!row) return std::nullopt;
  auto run = [&]() -> CResult<void> {
    auto apply = [&] {
      if (row->span) record_span(span);
      emit(row->op);
    };
    QV_TRY(compile_expr(args[0]));
    if (args.size() == 1) {
      apply();
      return {};
    }
    for (size_t i = 1; i < args.size(); ++i) {
      QV_TRY(compile_expr(args[i]));
      apply();
    }
    return {};
  };
  return run();
}

CResult<void> Compiler::compile_call_with_span(const List& list, std::optional<Span> span) {
  std::vector<Value> args = list.args_vec();
  const Value& head = *list.first();
  const Symbol* sym = forms::symbol_of(head);
  TailFlags saved = clear_tail();
  if (sym && sym->ns) {
    QV_TRY(compile_effect_op_call(*sym->ns, sym->name, args, span));
    set_tail(saved);
    return {};
  }
  if (sym) {
    if (auto op = compile_operator(sym->name.view(), args, span)) {
      set_tail(saved);
      return std::move(*op);
    }
    uint32_t name = intern(sym->name.view());
    if (auto row = native_names_.find(name); row != native_names_.end()) {
      QV_TRY_ASSIGN(Resolution r, resolve_symbol(name));
      if (r.kind == Resolution::Kind::Global) {
        if (args.size() > kMaxArgs) return fail(too_many_args(span));
        QV_TRY(compile_args(args));
        set_tail(saved);
        record_span(span);
        emit_ab(OpCode::CallNative, row->second, static_cast<uint8_t>(args.size()));
        return {};
      }
    }
  }
  if (args.size() > kMaxArgs) return fail(too_many_args(span));
  QV_TRY(compile_args(args));
  QV_TRY(compile_expr(head));
  set_tail(saved);
  record_span(span);
  emit(OpCode::Call, static_cast<uint8_t>(args.size()));
  return {};
}

CResult<void> Compiler::compile_effect_op_call(const SharedString& effect, const SharedString& op,
                                               const std::vector<Value>& args, std::optional<Span> span) {
  if (args.size() > kMaxArgs) return fail(too_many_args(std::nullopt));
  TailFlags saved = clear_tail();
  QV_TRY(compile_args(args));
  set_tail(saved);
  QV_TRY_ASSIGN(uint16_t eff, symbol_constant(intern(effect.view())));
  QV_TRY_ASSIGN(uint16_t opc, symbol_constant(intern(op.view())));
  if (eff > UINT8_MAX || opc > UINT8_MAX)
    return fail(CompileError::make(CompileErrorKind::too_many_constants()).with_span(span));
  record_span(span);
  emit(OpCode::PerformOp, static_cast<uint8_t>(eff), static_cast<uint8_t>(opc), static_cast<uint8_t>(args.size()));
  return {};
}

// ---------------------------------------------------------------------------
// if, do, let, def
// ---------------------------------------------------------------------------

CResult<void> Compiler::compile_if(const List& list) {
  std::vector<Value> args = list.args_vec();
  if (args.empty()) return fail(CompileError::syntax("if requires a test expression", forms::head_span(list)));
  TailFlags saved = clear_tail();
  QV_TRY(compile_expr(args[0]));
  size_t jf = emit_jump(OpCode::JumpIfFalse);
  set_tail(saved);
  QV_TRY(args.size() > 1 ? compile_expr(args[1]) : emit_constant(VMValue::nil()));
  size_t j = emit_jump(OpCode::Jump);
  QV_TRY(patch_jump(jf));
  QV_TRY(args.size() > 2 ? compile_expr(args[2]) : emit_constant(VMValue::nil()));
  QV_TRY(patch_jump(j));
  set_tail(saved);
  return {};
}

CResult<void> Compiler::compile_do(const std::vector<Value>& forms) {
  if (forms.empty()) return emit_constant(VMValue::nil());
  TailFlags entry = tail();
  for (size_t i = 0; i + 1 < forms.size(); ++i) {
    clear_tail();
    QV_TRY(compile_expr(forms[i]));
    emit(OpCode::Pop);
  }
  set_tail(entry);
  return compile_expr(forms.back());
}

CResult<void> Compiler::compile_let(const List& list) {
  std::vector<Value> args = list.args_vec();
  if (args.empty()) return fail(CompileError::syntax("let requires bindings vector", forms::head_span(list)));
  auto [bv, bspan] = args[0].split_meta();
  const Value::Vector* bindings = bv.as_vector();
  if (!bindings) {
    return fail(CompileError::syntax("let bindings must be a vector", bspan)
                    .with_use_instead("use [name value ...] form"));
  }
  if (bindings->size() % 2 != 0) return fail(CompileError::syntax("let bindings must have even count", bspan));
  TailFlags saved = tail();
  begin_scope();
  clear_tail();
  for (size_t i = 0; i < bindings->size(); i += 2) {
    QV_TRY(compile_expr((*bindings)[i + 1]));
    QV_TRY(compile_pattern_binding((*bindings)[i]));
  }
  set_tail(saved);
  args.erase(args.begin());
  QV_TRY(compile_do(args));
  end_scope();
  return {};
}

CResult<void> Compiler::compile_def(const List& list) {
  std::vector<Value> args = list.args_vec();
  std::optional<Span> hs = forms::head_span(list);
  if (args.size() < 2) return fail(CompileError::syntax("def requires a name and value", hs));
  auto [nv, nspan] = args[0].split_meta();
  const Symbol* sym = nv.as_symbol();
  if (!sym) {
    return fail(CompileError::syntax("def name must be a symbol", nspan).with_use_instead("def expects (def name value)"));
  }
  uint32_t name = intern(sym->name.view());
  const Value* value = &args[1];
  if (const SharedString* doc = args[1].strip_meta().as_string(); doc && args.size() > 2) {
    std::optional<CompactSpan> dspan;
    if (hs) dspan = CompactSpan::from_span(*hs);
    docs_[name] = DocEntry{doc->str(), DefKind::Def, dspan};
    value = &args[2];
  }
  TailFlags saved = clear_tail();
  QV_TRY(compile_expr(*value));
  set_tail(saved);
  QV_TRY_ASSIGN(uint16_t idx, symbol_constant(name));
  emit(OpCode::Dup);
  emit_ab(OpCode::DefGlobal, idx);
  predict_global_slot(name);
  return {};
}

// ---------------------------------------------------------------------------
// and, or, quote, assert
// ---------------------------------------------------------------------------

namespace {

struct ShortCircuit {
  VMValue empty_value;
  OpCode jump;
};

}  // namespace

static CResult<void> compile_short_circuit(Compiler& c, const List& list, ShortCircuit sc) {
  std::vector<Value> args = list.args_vec();
  if (args.empty()) return c.emit_constant(sc.empty_value);
  if (args.size() == 1) return c.compile_expr(args[0]);
  TailFlags entry = c.tail();
  std::vector<size_t> jumps;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    c.clear_tail();
    QV_TRY(c.compile_expr(args[i]));
    c.emit(OpCode::Dup);
    jumps.push_back(c.emit_jump(sc.jump));
    c.emit(OpCode::Pop);
  }
  c.set_tail(entry);
  QV_TRY(c.compile_expr(args.back()));
  for (size_t j : jumps) QV_TRY(c.patch_jump(j));
  return {};
}

CResult<void> Compiler::compile_and(const List& list) {
  return compile_short_circuit(*this, list, {VMValue::boolean(true), OpCode::JumpIfFalse});
}

CResult<void> Compiler::compile_or(const List& list) {
  return compile_short_circuit(*this, list, {VMValue::nil(), OpCode::JumpIfTrue});
}

CResult<void> Compiler::compile_quote(const List& list) {
  if (list.len() != 2) return fail(CompileError::syntax("quote expects exactly 1 argument", forms::head_span(list)));
  QV_TRY_ASSIGN(VMValue v, value_to_constant(*list.get(1)));
  return emit_constant(v);
}

CResult<void> Compiler::compile_assert_with_span(const List& list, std::optional<Span> span) {
  std::optional<Span> s = span ? span : forms::head_span(list);
  std::vector<Value> args = list.args_vec();
  if (args.empty()) return fail(CompileError::syntax("assert requires an expression", s));
  TailFlags saved = clear_tail();
  QV_TRY(compile_expr(args[0]));
  size_t jt = emit_jump(OpCode::JumpIfTrue);
  QV_TRY(args.size() > 1 ? compile_expr(args[1]) : emit_constant(new_string("assertion failed")));
  QV_TRY_ASSIGN(uint16_t fn, symbol_constant(intern("assert-failed")));
  emit_ab(OpCode::GetGlobal, fn);
  record_span(s);
  emit(OpCode::Call, 1);
  size_t j = emit_jump(OpCode::Jump);
  QV_TRY(patch_jump(jt));
  QV_TRY(emit_constant(VMValue::nil()));
  QV_TRY(patch_jump(j));
  set_tail(saved);
  return {};
}

// ---------------------------------------------------------------------------
// loop and recur
// ---------------------------------------------------------------------------

CResult<void> Compiler::compile_loop(const List& list) {
  std::vector<Value> args = list.args_vec();
  if (args.empty()) return fail(CompileError::syntax("loop requires bindings vector", forms::head_span(list)));
  auto [bv, bspan] = args[0].split_meta();
  const Value::Vector* bindings = bv.as_vector();
  if (!bindings) return fail(CompileError::syntax("loop bindings must be a vector", bspan));
  if (bindings->size() % 2 != 0) return fail(CompileError::syntax("loop bindings must have even count", bspan));

  LoopInfo loop;
  loop.local_count = static_cast<uint8_t>(current_fn().local_count);
  TailFlags saved = tail();
  begin_scope();
  clear_tail();
  for (size_t i = 0; i < bindings->size(); i += 2) {
    QV_TRY(compile_expr((*bindings)[i + 1]));
    auto [nv, nspan] = (*bindings)[i].split_meta();
    const Symbol* sym = nv.as_symbol();
    if (!sym || sym->ns)
      return fail(CompileError::syntax("only simple symbol patterns supported in loop bindings", nspan));
    QV_TRY_ASSIGN(uint8_t slot, declare_local_with_span(intern(sym->name.view()), nspan));
    emit(OpCode::SetLocal, slot);
    loop.slots.push_back(slot);
  }
  loop.start_ip = code_len();
  loop.param_count = static_cast<uint8_t>(loop.slots.size());
  current_fn().loops.push_back(std::move(loop));
  // The body may end in recur; it is a function tail only when the loop is.
  set_tail(TailFlags{saved.fn_tail, true});
  args.erase(args.begin());
  QV_TRY(compile_do(args));
  current_fn().loops.pop_back();
  set_tail(saved);
  end_scope();
  return {};
}

CResult<void> Compiler::compile_recur(const List& list) {
  std::optional<Span> hs = forms::head_span(list);
  if (!tail().recur_ok) return fail(CompileError::syntax("recur must be in tail position", hs));
  if (current_fn().loops.empty()) return fail(CompileError::syntax("recur outside of loop", hs));
  LoopInfo target = current_fn().loops.back();
  if (target.destructured_params)
    return fail(CompileError::syntax("recur not supported with destructured parameters", hs));
  std::vector<Value> args = list.args_vec();
  if (args.size() != target.slots.size()) {
    return fail(CompileError::syntax(forms::fill("recur arity mismatch: expected {}, got {}",
                                                 {std::to_string(target.slots.size()), std::to_string(args.size())}),
                                     hs));
  }
  TailFlags saved = clear_tail();
  QV_TRY(compile_args(args));
  set_tail(saved);
  for (auto it = target.slots.rbegin(); it != target.slots.rend(); ++it) emit(OpCode::SetLocal, *it);
  QV_TRY(emit_jump_back(target.start_ip));
  return emit_constant(VMValue::nil());
}

}  // namespace qv
