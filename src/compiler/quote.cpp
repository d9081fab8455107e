// Quotation: source data turned into constants of the scratch heap, and
// syntax-quote templates compiled to code that builds the datum at run time.
#include <string>
#include <utility>

#include "compiler/compiler.hpp"
#include "compiler/forms.hpp"
#include "compiler/try.hpp"
#include "heap/source_scalar.hpp"

namespace qv {

namespace {

// An error at the span of a form, built out of the recursive callers' frames.
[[gnu::noinline]] ErrorBox form_error(std::string_view msg, const Value& form) {
  return syntax_error(msg, form.meta_span());
}

}  // namespace

// ---------------------------------------------------------------------------
// Constants from source data
// ---------------------------------------------------------------------------

// Quoted data is read without places (only its outermost form and its
// symbols have them), so an error within it takes the place of the nearest
// form around it that has one.
CResult<VMValue> Compiler::value_to_constant(const Value& form) {
  NestingGuard nesting(*this);
  if (too_deep()) return fail(form_error("form nested too deeply", form));
  const Value& v = form.strip_meta();
  CResult<VMValue> c = [&]() -> CResult<VMValue> {
    switch (v.tag()) {
      case ValueTag::List: return list_to_constant(*v.as_list());
      case ValueTag::Vector: return seq_to_constant(*v.as_vector(), SeqKind::Vector);
      case ValueTag::Map: return map_to_constant(*v.as_map());
      case ValueTag::Set: return set_to_constant(*v.as_set());
      default: return scalar_constant(form);
    }
  }();
  if (!c && !c.error()->span) c.error()->span = form.meta_span();
  return c;
}

CResult<VMValue> Compiler::scalar_constant(const Value& form) {
  if (std::optional<VMValue> imm = immediate_from_source(form)) return *imm;
  const Value& v = form.strip_meta();
  switch (v.tag()) {
    case ValueTag::String: return new_string(v.as_string()->view());
    case ValueTag::Regex: return VMValue::heap(heap_.alloc_no_gc(RegexObj{*v.as_regex()}));
    case ValueTag::Symbol: return VMValue::symbol(intern_symbol(*v.as_symbol()));
    case ValueTag::Keyword: return VMValue::keyword(intern_keyword(*v.as_keyword()));
    default: break;
  }
  return fail(kind_error(CompileErrorKind::Tag::UnsupportedExpression, "cannot quote this value", form.meta_span()));
}

CResult<VMValue> Compiler::seq_to_constant(const Value::Vector& elems, SeqKind kind) {
  VVec out;
  for (const Value& e : elems) {
    QV_TRY_ASSIGN(VMValue c, value_to_constant(e));
    out.push_back_inplace(c);
  }
  return VMValue::heap(heap_.intern_seq(SeqData{std::move(out), kind}));
}

CResult<VMValue> Compiler::list_to_constant(const List& list) { return seq_to_constant(list.iter(), SeqKind::List); }

// String keys and elements are hash-consed, as the machine canonicalises
// lookup keys: a quoted {"a" 1} then finds "a" however it is written.
CResult<VMValue> Compiler::key_to_constant(const Value& v) {
  if (const SharedString* s = v.strip_meta().as_string()) return VMValue::heap(heap_.intern_string(*s));
  return value_to_constant(v);
}

CResult<VMValue> Compiler::map_to_constant(const Value::Map& m) {
  VMap out = heap_.empty_map();
  for (const auto& [k, v] : m) {
    QV_TRY_ASSIGN(VMValue kc, key_to_constant(k));
    QV_TRY_ASSIGN(VMValue vc, value_to_constant(v));
    out.insert_inplace(kc, vc);
  }
  return VMValue::heap(heap_.intern_map(std::move(out)));
}

CResult<VMValue> Compiler::set_to_constant(const Value::Set& s) {
  VSet out = heap_.empty_set();
  for (const Value& e : s) {
    QV_TRY_ASSIGN(VMValue c, key_to_constant(e));
    out.insert_inplace(c);
  }
  return VMValue::heap(heap_.intern_set(std::move(out)));
}

// ---------------------------------------------------------------------------
// syntax-quote
// ---------------------------------------------------------------------------

namespace {

// A list (looked through) whose head is a symbol of that name, whatever its
// namespace.
const List* list_headed_by(const Value& v, std::string_view name) {
  const List* l = v.strip_meta().as_list();
  if (!l || l->is_empty()) return nullptr;
  const Symbol* head = forms::symbol_of(*l->first());
  return head && head->name == name ? l : nullptr;
}

template <class Seq>
bool has_splice(const Seq& elems) {
  for (const Value& e : elems) {
    if (Compiler::is_unquote_splicing(e)) return true;
  }
  return false;
}

}  // namespace

bool Compiler::is_unquote(const Value& v) { return list_headed_by(v, "unquote") != nullptr; }

bool Compiler::is_unquote_splicing(const Value& v) { return list_headed_by(v, "unquote-splicing") != nullptr; }

CResult<void> Compiler::compile_syntax_quote(const List& list) {
  if (list.len() != 2)
    return fail(syntax_error("syntax-quote expects exactly 1 argument", forms::head_span(list)));
  GensymState gensyms;
  return compile_syntax_quote_expr(*list.get(1), gensyms);
}

CResult<void> Compiler::compile_syntax_quote_expr(const Value& tmpl, GensymState& gensyms) {
  NestingGuard nesting(*this);
  if (too_deep()) return fail(form_error("form nested too deeply", tmpl));
  const Value& v = tmpl.strip_meta();
  if (const Symbol* sym = v.as_symbol(); sym && !sym->name.empty() && sym->name.view().back() == '#')
    return emit_gensym(*sym, gensyms);
  if (const List* list = v.as_list()) {
    if (is_unquote(v)) {
      if (list->len() != 2) return fail(form_error("unquote expects 1 argument", tmpl));
      return compile_expr(*list->get(1));
    }
    if (is_unquote_splicing(v)) return fail(form_error("unquote-splicing not in list context", tmpl));
    return compile_syntax_quote_list(*list, gensyms);
  }
  if (const Value::Vector* vec = v.as_vector()) return compile_syntax_quote_vector(*vec, gensyms);
  return emit_quoted(v);
}

// The generated name of a symbol ending in #: the same within one
// syntax-quote form, numbered from 1 per form.
CResult<void> Compiler::emit_gensym(const Symbol& sym, GensymState& gensyms) {
  std::string base(sym.name.view().substr(0, sym.name.size() - 1));
  auto it = gensyms.names.find(base);
  if (it == gensyms.names.end()) {
    std::string generated = base + "__" + std::to_string(++gensyms.counter) + "__auto";
    it = gensyms.names.emplace(base, std::move(generated)).first;
  }
  return emit_constant(VMValue::symbol(intern(it->second)));
}

CResult<void> Compiler::emit_quoted(const Value& v) {
  QV_TRY_ASSIGN(VMValue c, value_to_constant(v));
  return emit_constant(c);
}

namespace {

[[gnu::noinline]] ErrorBox too_large(std::string_view what) { return syntax_error(std::string(what) + " too large"); }



}  // namespace

CResult<void> Compiler::compile_syntax_quote_list(const List& list, GensymState& gensyms) {
  if (has_splice(list)) return compile_syntax_quote_list_with_splicing(forms::elements_from(list, 0), gensyms);
  if (list.len() > UINT16_MAX) return fail(too_large("list"));
  TailFlags saved = clear_tail();
  for (const Value& e : list) QV_TRY(compile_syntax_quote_expr(e, gensyms));
  set_tail(saved);
  emit_ab(OpCode::MakeList, static_cast<uint16_t>(list.len()));
  return {};
}

// Builds the list piece by piece: (concat acc piece) for every element, a
// splice being its own piece and any other element a one-element list.
CResult<void> Compiler::compile_syntax_quote_list_with_splicing(const std::vector<Value>& elems,
                                                                GensymState& gensyms) {
  TailFlags saved = clear_tail();
  emit_ab(OpCode::MakeList, 0);
  QV_TRY_ASSIGN(uint16_t concat, symbol_constant(intern("concat")));
  for (const Value& e : elems) {
    if (is_unquote_splicing(e)) {
      const List& splice = *e.strip_meta().as_list();
      if (splice.len() != 2) return fail(form_error("unquote-splicing expects 1 argument", e));
      QV_TRY(compile_expr(*splice.get(1)));
    } else {
      QV_TRY(compile_syntax_quote_expr(e, gensyms));
      emit_ab(OpCode::MakeList, 1);
    }
    emit_ab(OpCode::GetGlobal, concat);
    emit(OpCode::Call, 2);
  }
  set_tail(saved);
  return {};
}

CResult<void> Compiler::compile_syntax_quote_vector(const Value::Vector& v, GensymState& gensyms) {
  if (has_splice(v)) {
    QV_TRY(compile_syntax_quote_list_with_splicing(forms::elements_of(v), gensyms));
    QV_TRY_ASSIGN(uint16_t vec, symbol_constant(intern("vec")));
    emit_ab(OpCode::GetGlobal, vec);
    emit(OpCode::Call, 1);
    return {};
  }
  if (v.size() > UINT16_MAX) return fail(too_large("vector"));
  TailFlags saved = clear_tail();
  for (const Value& e : v) QV_TRY(compile_syntax_quote_expr(e, gensyms));
  set_tail(saved);
  emit_ab(OpCode::MakeVector, static_cast<uint16_t>(v.size()));
  return {};
}

}  // namespace qv
