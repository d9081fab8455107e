// defmacro, macroexpand and the expansion of macro calls. A macro's body is
// compiled like a function and installed in the machine at once, with a
// closure there; a macro call runs that closure on the machine with the
// argument forms as data and compiles the form it gives back.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compiler/compiler.hpp"
#include "compiler/forms.hpp"
#include "compiler/try.hpp"

namespace qv {

namespace {

[[gnu::noinline]] ErrorBox element_error(std::string_view msg, const Value& element) {
  return syntax_error(msg, element.meta_span());
}

[[gnu::noinline]] ErrorBox too_many_expansions(const std::optional<Span>& span) {
  return kind_error(CompileErrorKind::Tag::MacroExpansionError,
                    "too many expansions in one form (max " + std::to_string(Compiler::kMaxExpansions) + ")", span);
}

}  // namespace

// ---------------------------------------------------------------------------
// defmacro
// ---------------------------------------------------------------------------

// The parameters of a macro: required names, then the rest name if any.
struct Compiler::MacroParams {
  std::vector<uint32_t> required;
  std::optional<uint32_t> rest;
};

CResult<void> Compiler::compile_defmacro(const List& list) {
  std::optional<Span> hs = forms::head_span(list);
  if (list.len() < 3) return fail(syntax_error("defmacro requires a name and parameter vector", hs));
  const Symbol* sym = forms::symbol_of(*list.get(1));
  if (!sym) return fail(element_error("defmacro name must be a symbol", *list.get(1)));
  uint32_t name = intern(sym->name.view());
  size_t params_pos = 2;
  if (const SharedString* doc = list.get(2)->strip_meta().as_string()) {
    std::optional<CompactSpan> dspan;
    if (hs) dspan = CompactSpan::from_span(*hs);
    docs_[name] = DocEntry{doc->str(), DefKind::Defmacro, dspan};
    params_pos = 3;
  }
  const Value* params_form = list.get(params_pos);
  if (!params_form) return fail(syntax_error("defmacro parameters must be a vector"));
  const Value::Vector* params = params_form->strip_meta().as_vector();
  if (!params) return fail(element_error("defmacro parameters must be a vector", *params_form));
  if (!env_) return fail(syntax_error("defmacro requires VM context", hs));
  QV_TRY_ASSIGN(MacroParams mp, macro_params(*params, params_form->meta_span()));
  if (mp.required.size() > kMaxArgs) return fail(element_error("too many parameters (max 255)", *params_form));

  // The body compiles as a function nested in the current one, so that
  // names of enclosing scopes resolve as upvalues; the closure is made now,
  // when none of them exists, and holds nil for each.
  auto first = static_cast<uint32_t>(prototypes_.size());
  push_function(FunctionBuilder::make(name, static_cast<uint8_t>(mp.required.size())));
  current_fn().is_variadic = mp.rest.has_value();
  begin_scope();
  for (uint32_t p : mp.required) QV_TRY(declare_local(p));
  if (mp.rest) QV_TRY(declare_local(*mp.rest));
  QV_TRY(compile_body(list, params_pos + 1));
  emit(OpCode::Return);
  Prototype body = finish_function();
  QV_TRY_ASSIGN(HeapKey closure, install_macro(std::move(body), first, mp));
  macros_[name] = closure;
  return emit_nil();
}

CResult<Compiler::MacroParams> Compiler::macro_params(const Value::Vector& params,
                                                     const std::optional<Span>& vector_span) {
  MacroParams mp;
  bool after_amp = false;
  for (const Value& p : params) {
    const Symbol* s = forms::symbol_of(p);
    if (!s || s->ns) return fail(element_error("defmacro parameter must be a symbol", p));
    if (s->name == "&") {
      if (after_amp) return fail(element_error("multiple & in parameters", p));
      after_amp = true;
    } else if (after_amp) {
      if (mp.rest) return fail(element_error("only one rest parameter allowed", p));
      mp.rest = intern(s->name.view());
    } else {
      mp.required.push_back(intern(s->name.view()));
    }
  }
  if (after_amp && !mp.rest) return fail(syntax_error("missing rest parameter after &", vector_span));
  return mp;
}

// Moves the body and the functions nested in it (the unit's prototypes from
// `first` on) into the machine and stores the macro's closure there.
CResult<HeapKey> Compiler::install_macro(Prototype body, uint32_t first, const MacroParams& mp) {
  std::vector<Prototype> protos;
  for (size_t i = first; i < prototypes_.size(); ++i) protos.push_back(std::move(prototypes_[i]));
  prototypes_.resize(first);
  size_t upvalues = body.upvalues;
  protos.push_back(std::move(body));
  size_t count = protos.size();
  auto base = env_->install_prototypes(std::move(protos), first, heap_);
  if (!base) return fail(syntax_error(base.error()));
  ClauseInfo clause;
  clause.proto_idx = *base + static_cast<uint32_t>(count - 1);
  clause.arity = static_cast<uint8_t>(mp.required.size());
  clause.is_variadic = mp.rest.has_value();
  auto clauses = std::make_shared<const std::vector<ClauseInfo>>(std::vector<ClauseInfo>{std::move(clause)});
  return env_->store_object(Closure{std::move(clauses), std::vector<VMValue>(upvalues, VMValue::nil())});
}

// ---------------------------------------------------------------------------
// Expansion
// ---------------------------------------------------------------------------

CResult<Value> Compiler::expand_macro(uint32_t name, const std::vector<Value>& args, const std::optional<Span>& span) {
  auto it = macros_.find(name);
  if (it == macros_.end())
    return fail(kind_error(CompileErrorKind::Tag::UndefinedMacro, interner_->text(name), span));
  if (!env_) return fail(syntax_error("macro expansion requires VM", span));
  // Every expansion counts against the form, so that a macro whose
  // expansions never end fails instead of compiling forever.
  if (++expansions_ > kMaxExpansions) return fail(too_many_expansions(span));
  HeapKey closure = it->second;

  // The converted arguments are stored without collecting; the call keeps
  // them, and the closures of this form's macros, alive while the macro runs.
  std::vector<VMValue> values;
  values.reserve(args.size());
  for (const Value& a : args) {
    auto v = env_->to_machine_value(a);
    if (!v) return fail(std::move(v.error()));
    values.push_back(*v);
  }
  std::vector<HeapKey> live;
  live.reserve(macros_.size());
  for (const auto& [n, key] : macros_) live.push_back(key);
  auto result = env_->call_macro(closure, values, live);
  if (!result) return fail(kind_error(CompileErrorKind::Tag::MacroExpansionError, result.error(), span));
  auto form = env_->to_source_value(*result);
  if (!form) return fail(kind_error(CompileErrorKind::Tag::InvalidMacroResult, form.error(), span));
  if (span && !form->is_meta()) return Value::meta(std::move(*form), *span);
  return std::move(*form);
}

// ---------------------------------------------------------------------------
// macroexpand and macroexpand-1
// ---------------------------------------------------------------------------

CResult<void> Compiler::compile_macroexpand(const List& list, const std::optional<Span>& call_span, bool recursive) {
  if (list.len() != 2) return fail(syntax_error("macroexpand expects exactly 1 argument", call_span));
  Value form = *list.get(1);
  if (const List* q = form.strip_meta().as_list();
      q && q->len() == 2 && forms::is_plain_symbol(*q->first(), "quote")) {
    form = *q->get(1);
  }
  QV_TRY_ASSIGN(Value expanded, do_macroexpand(std::move(form), call_span, recursive));
  QV_TRY_ASSIGN(VMValue c, value_to_constant(expanded));
  return emit_constant(c);
}

// Expands the head of the form while it names a macro; only once for
// macroexpand-1. Nested forms stay as they are.
CResult<Value> Compiler::do_macroexpand(Value form, const std::optional<Span>& span, bool recursive) {
  while (true) {
    const List* l = form.strip_meta().as_list();
    if (!l || l->is_empty()) return form;
    const Symbol* head = forms::symbol_of(*l->first());
    if (!head || head->ns) return form;
    std::optional<uint32_t> name = macro_name(*head);
    if (!name) return form;
    QV_TRY_ASSIGN(form, expand_macro(*name, l->args_vec(), span));
    if (!recursive) return form;
  }
}

}  // namespace qv
