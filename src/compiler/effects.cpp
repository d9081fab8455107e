// effect, perform and with-handler. The machine finds effects by the global
// of their name when the instructions run; the forms here only name them.
#include <utility>

#include "compiler/compiler.hpp"
#include "compiler/forms.hpp"
#include "compiler/try.hpp"
#include "heap/opcode.hpp"

namespace qv {

namespace {

constexpr std::string_view kNamedEffect =
    "with-handler requires a named effect; local effects from let bindings are not supported — use def instead";

}  // namespace

// (effect (op [params]) ...): a vector of name/arity pairs handed to
// __make_effect__, which numbers the new effect.
CResult<void> Compiler::compile_effect(const List& list) {
  size_t ops = list.len() - 1;
  for (size_t i = 1; i < list.len(); ++i) {
    auto [dv, dspan] = list.get(i)->split_meta();
    const List* def = dv.as_list();
    if (!def) return fail(syntax_error("effect operation must be a list", dspan));
    if (def->is_empty()) return fail(syntax_error("empty operation definition", dspan));
    auto [nv, nspan] = def->first()->split_meta();
    const Symbol* name = nv.as_symbol();
    if (!name || name->ns) return fail(syntax_error("operation name must be an unqualified symbol", nspan));
    QV_TRY(emit_constant(VMValue::symbol(intern(name->name.view()))));
    size_t params = 0;
    if (def->len() >= 2)
      if (const Value::Vector* v = def->get(1)->strip_meta().as_vector()) params = v->size();
    QV_TRY(emit_constant(VMValue::integer(static_cast<int64_t>(params & 0xFF))));
  }
  if (ops * 2 > UINT16_MAX) return fail(syntax_error("list too large"));
  emit_ab(OpCode::MakeVector, static_cast<uint16_t>(ops * 2));
  QV_TRY_ASSIGN(uint16_t maker, symbol_constant(intern("__make_effect__")));
  emit_ab(OpCode::GetGlobal, maker);
  emit(OpCode::Call, 1);
  return {};
}

// (perform Effect arg ...): performs the operation named after the effect.
CResult<void> Compiler::compile_perform(const List& list) {
  if (list.len() < 2) return fail(syntax_error("perform requires an effect", forms::head_span(list)));
  auto [ev, espan] = list.get(1)->split_meta();
  const Symbol* eff = ev.as_symbol();
  if (!eff) return fail(syntax_error("perform effect must be a symbol", espan));
  size_t argc = list.len() - 2;
  if (argc > kMaxArgs) return fail(syntax_error("too many arguments (max 255)"));
  TailFlags saved = clear_tail();
  QV_TRY(compile_args(list, 2));
  set_tail(saved);
  QV_TRY_ASSIGN(uint16_t c, symbol_constant(intern(eff->name.view())));
  record_span(forms::head_span(list));
  emit_ab(OpCode::Perform, c, static_cast<uint8_t>(argc));
  return {};
}

CResult<void> Compiler::compile_with_handler(const List& list) {
  if (list.len() < 3)
    return fail(syntax_error("with-handler requires at least effect and body", forms::head_span(list)));
  auto [fv, fspan] = list.get(1)->split_meta();
  if (const Value::Vector* binding = fv.as_vector()) return compile_with_handler_full(list, *binding, fspan);
  const Symbol* eff = fv.as_symbol();
  if (!eff) return fail(syntax_error(kNamedEffect, fspan));
  TailFlags saved = clear_tail();
  QV_TRY(compile_expr(*list.get(2)));
  QV_TRY(emit_handled_body(*eff, forms::elements_from(list, 3)));
  set_tail(saved);
  return {};
}

// PushHandler of the effect, the body forms (none in tail position; nil when
// there are none), PopHandler.
CResult<void> Compiler::emit_handled_body(const Symbol& effect, const std::vector<Value>& body) {
  QV_TRY_ASSIGN(uint16_t c, symbol_constant(intern(effect.name.view())));
  emit_ab(OpCode::PushHandler, c);
  clear_tail();
  QV_TRY(compile_do(body));
  emit(OpCode::PopHandler);
  return {};
}

// (with-handler [Effect] body ... :handle (op [params] body ...) ...)
CResult<void> Compiler::compile_with_handler_full(const List& list, const Value::Vector& binding,
                                                  const std::optional<Span>& binding_span) {
  if (binding.size() != 1)
    return fail(syntax_error("with-handler effect binding must contain exactly one expression", binding_span));
  std::vector<Value> body, clauses;
  bool in_clauses = false;
  for (size_t i = 2; i < list.len(); ++i) {
    const Value& item = *list.get(i);
    if (forms::is_plain_keyword(item, "handle")) {
      in_clauses = true;
      continue;
    }
    (in_clauses ? clauses : body).push_back(item);
  }
  if (clauses.empty()) return fail(syntax_error("with-handler requires at least one :handle clause", binding_span));
  auto [ev, espan] = binding.front().split_meta();
  const Symbol* eff = ev.as_symbol();
  if (!eff) return fail(syntax_error(kNamedEffect, espan));
  if (clauses.size() > UINT16_MAX) return fail(syntax_error("list too large"));
  TailFlags saved = clear_tail();
  for (const Value& clause : clauses) QV_TRY(compile_handler_clause(clause));
  emit_ab(OpCode::MakeMap, static_cast<uint16_t>(clauses.size()));
  QV_TRY(emit_handled_body(*eff, body));
  set_tail(saved);
  return {};
}

// One (op [params] body ...) clause: the operation's symbol, then its closure.
CResult<void> Compiler::compile_handler_clause(const Value& clause) {
  auto [cv, cspan] = clause.split_meta();
  const List* items = cv.as_list();
  if (!items) return fail(syntax_error(":handle clause must be a list", cspan));
  if (items->len() < 3) return fail(syntax_error(":handle clause requires (op-name [params] body...)", cspan));
  auto [nv, nspan] = items->first()->split_meta();
  const Symbol* op = nv.as_symbol();
  if (!op) return fail(syntax_error("handler operation name must be a symbol", nspan));
  auto [pv, pspan] = items->get(1)->split_meta();
  const Value::Vector* params = pv.as_vector();
  if (!params) return fail(syntax_error("handler params must be a vector", pspan));
  QV_TRY(emit_constant(VMValue::symbol(intern(op->name.view()))));
  return compile_handler_fn_with_patterns(forms::elements_of(*params), forms::elements_from(*items, 2));
}

namespace {

// Whether the form contains the plain symbol named k anywhere.
bool mentions(const Value& form, const SharedString& k) {
  const Value& v = form.strip_meta();
  if (const Symbol* s = v.as_symbol()) return !s->ns && s->name == k;
  auto any = [&](const auto& items) {
    for (const Value& item : items)
      if (mentions(item, k)) return true;
    return false;
  };
  if (const List* l = v.as_list()) return any(*l);
  if (const Value::Vector* vec = v.as_vector()) return any(*vec);
  if (const Value::Set* set = v.as_set()) return any(*set);
  if (const Value::Map* map = v.as_map()) {
    for (const auto& entry : *map)
      if (mentions(entry.first, k) || mentions(entry.second, k)) return true;
  }
  return false;
}

bool resumes_in_tail(const Value& form, const SharedString& k);

// A body (do, let, a clause): every form but the last leaves k alone, the
// last resumes.
bool body_resumes(const List& l, size_t from, const SharedString& k) {
  if (from >= l.len()) return false;
  for (size_t i = from; i + 1 < l.len(); ++i)
    if (mentions(*l.get(i), k)) return false;
  return resumes_in_tail(*l.get(l.len() - 1), k);
}

// Whether every way through the form ends by calling k with one argument
// (in tail position), k appearing nowhere else. Branches, do and let are
// looked through; any other form does not resume in tail.
bool resumes_in_tail(const Value& form, const SharedString& k) {
  const List* l = form.strip_meta().as_list();
  if (!l || l->is_empty()) return false;
  const Symbol* head = forms::symbol_of(*l->first());
  if (!head || head->ns) return false;
  if (head->name == k) return l->len() == 2 && !mentions(*l->get(1), k);
  if (head->name == "if")
    return l->len() == 4 && !mentions(*l->get(1), k) && resumes_in_tail(*l->get(2), k) &&
           resumes_in_tail(*l->get(3), k);
  if (head->name == "do") return body_resumes(*l, 1, k);
  if (head->name == "let") return l->len() >= 3 && !mentions(*l->get(1), k) && body_resumes(*l, 2, k);
  return false;
}

// Whether the code reads local `slot` only to call it at once: every
// GetLocal of it is followed by the call that takes it as its callee, so the
// value never reaches another slot, a closure or a data structure.
bool local_only_called(const std::vector<uint32_t>& code, uint8_t slot) {
  for (size_t i = 0; i < code.size(); ++i) {
    if (static_cast<OpCode>(code[i] & 0xFF) != OpCode::GetLocal || static_cast<uint8_t>(code[i] >> 8) != slot)
      continue;
    if (i + 1 == code.size()) return false;
    auto next = static_cast<OpCode>(code[i + 1] & 0xFF);
    if (next != OpCode::Call && next != OpCode::TailCall) return false;
  }
  return true;
}

// Whether the instruction at `at` returns at once, through jumps only.
bool returns_from(const std::vector<uint32_t>& code, size_t at) {
  for (size_t steps = 0; at < code.size() && steps < code.size(); ++steps) {
    auto op = static_cast<OpCode>(code[at] & 0xFF);
    if (op == OpCode::Return) return true;
    if (op != OpCode::Jump) return false;
    at = static_cast<size_t>(static_cast<int64_t>(at) + 1 + arg_i16(code[at]));
  }
  return false;
}

// Whether the code reads local `slot`, and only as the callee of a call of
// one argument in tail position: the call's value is the function's.
bool local_only_tail_called(const std::vector<uint32_t>& code, uint8_t slot) {
  bool called = false;
  for (size_t i = 0; i < code.size(); ++i) {
    DecodedWord d = decode(code[i]);
    if (static_cast<OpCode>(d.op) != OpCode::GetLocal || d.a != slot) continue;
    if (i + 1 == code.size()) return false;
    DecodedWord next = decode(code[i + 1]);
    if (static_cast<OpCode>(next.op) != OpCode::Call || next.a != 1 || !returns_from(code, i + 2)) return false;
    called = true;
  }
  return called;
}

}  // namespace

// Marks a function of fixed parameters that reads its last one only to call
// it in tail position: a handler clause that the machine can run in place.
// The proof is made on the code, after macros have expanded.
void Compiler::note_tail_resumption(Prototype& p) {
  if (p.arity == 0 || p.is_variadic || p.resumes_in_place) return;
  p.resumes_by_tail_call = local_only_tail_called(p.code, static_cast<uint8_t>(p.arity - 1));
}

// The continuation parameter of a clause that runs in place, if it is one:
// a plain name that no special form or macro takes, which every branch of
// the body calls in tail position and nothing else uses.
std::optional<SharedString> Compiler::in_place_resumption(const std::vector<Value>& params,
                                                          const std::vector<Value>& body) const {
  if (params.empty() || body.empty()) return std::nullopt;
  const Symbol* k = forms::symbol_of(params.back());
  if (!k || k->ns || forms::is_special_form(k->name.view()) || macro_name(*k)) return std::nullopt;
  for (size_t i = 0; i + 1 < params.size(); ++i)
    if (mentions(params[i], k->name)) return std::nullopt;
  for (size_t i = 0; i + 1 < body.size(); ++i)
    if (mentions(body[i], k->name)) return std::nullopt;
  if (!resumes_in_tail(body.back(), k->name)) return std::nullopt;
  return k->name;
}

// A clause closure: the operation's arguments, then the continuation. Plain
// names bind directly; other patterns destructure a hidden parameter.
CResult<void> Compiler::compile_handler_fn_with_patterns(const std::vector<Value>& params,
                                                         const std::vector<Value>& body) {
  if (params.size() > kMaxArgs) return fail(syntax_error("too many parameters (max 255)"));
  std::optional<SharedString> in_place = in_place_resumption(params, body);
  push_function(FunctionBuilder::make(std::nullopt, static_cast<uint8_t>(params.size())));
  current_fn().resume_in_place = in_place;
  begin_scope();
  std::vector<std::pair<uint8_t, const Value*>> destructured;
  for (size_t i = 0; i < params.size(); ++i) {
    const Symbol* sym = forms::symbol_of(params[i]);
    if (sym && !sym->ns) {
      QV_TRY(declare_local(intern(sym->name.view())));
      continue;
    }
    QV_TRY_ASSIGN(uint8_t slot, declare_local(intern(forms::fill("__arg{}__", {std::to_string(i)}))));
    destructured.emplace_back(slot, &params[i]);
  }
  for (const auto& [slot, form] : destructured) {
    emit(OpCode::GetLocal, slot);
    QV_TRY(compile_pattern_binding(*form));
  }
  QV_TRY(compile_do(body));
  emit(OpCode::Return);
  std::vector<UpvalueDesc> upvalues = current_fn().upvalues;
  Prototype p = finish_function();
  const Symbol* k = params.empty() ? nullptr : forms::symbol_of(params.back());
  p.continuation_only_called = k && !k->ns && local_only_called(p.code, static_cast<uint8_t>(params.size() - 1));
  note_tail_resumption(p);
  uint32_t proto = add_prototype(std::move(p));
  emit_upvalue_loads(upvalues);
  return emit_make_closure(proto, static_cast<uint8_t>(upvalues.size()));
}

}  // namespace qv
