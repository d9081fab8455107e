// Destructuring: binding patterns of let and handler parameters, compiled to
// instructions that take the value on top of the stack apart with the
// natives nth, get and drop and store the pieces into new locals. Nothing
// here fails to match: a missing piece is nil. The functions on the path of
// nested patterns keep small frames; the leaf work lives in helpers.
#include <string>
#include <utility>

#include "compiler/compiler.hpp"
#include "compiler/forms.hpp"
#include "compiler/try.hpp"
#include "heap/native_rows.hpp"

namespace qv {

namespace {

[[gnu::noinline]] ErrorBox element_error(std::string_view msg, const Value& element) {
  return syntax_error(msg, element.meta_span());
}

}  // namespace

CResult<void> Compiler::compile_pattern_binding(const Value& form) {
  NestingGuard nesting(*this);
  if (too_deep()) return fail(element_error("form nested too deeply", form));
  const Value& v = form.strip_meta();
  if (const Symbol* sym = v.as_symbol(); sym && !sym->ns) return bind_name(*sym);
  if (const Value::Vector* vec = v.as_vector()) return compile_vector_binding(*vec, form.meta_span());
  if (const Value::Map* map = v.as_map()) return compile_map_binding(*map, form.meta_span());
  if (const List* list = v.as_list(); list && !list->is_empty()) {
    if (!variant_ctor_of(*list->first())) {
      return fail(element_error("list patterns in let bindings are only supported for ADT variant destructuring", form));
    }
    QV_TRY(checked_variant_ctor(*list, form.meta_span(), false));
    return compile_variant_destructure(intern(forms::symbol_of(*list->first())->name.view()),
                                       forms::elements_from(*list, 1), form.meta_span());
  }
  return fail(element_error("only simple symbol patterns supported in let bindings", form));
}

// A plain name: a new local; _ drops the value.
CResult<void> Compiler::bind_name(const Symbol& sym) {
  if (sym.name == "_") {
    emit(OpCode::Pop);
    return {};
  }
  QV_TRY_ASSIGN(uint8_t slot, declare_local(intern(sym.name.view())));
  emit(OpCode::SetLocal, slot);
  return {};
}

// ---------------------------------------------------------------------------
// Vector destructuring
// ---------------------------------------------------------------------------

// The elements of a vector binding, sorted before any code is emitted.
struct Compiler::VectorBinding {
  std::optional<uint32_t> as_name;
  std::optional<Value> rest;
  std::vector<Value> items;
  std::optional<Span> span;  // of the whole pattern
  uint8_t coll = 0;          // the hidden local holding the value
};

CResult<void> Compiler::compile_vector_binding(const Value::Vector& elems, const std::optional<Span>& span) {
  QV_TRY_ASSIGN(std::unique_ptr<VectorBinding> b, sort_vector_binding(elems, span));
  QV_TRY(begin_vector_binding(*b));
  for (size_t i = 0; i < b->items.size(); ++i) {
    QV_TRY(emit_nth(*b, i));
    QV_TRY(compile_pattern_binding(b->items[i]));
  }
  if (b->rest) {
    QV_TRY(emit_drop(*b));
    QV_TRY(compile_pattern_binding(*b->rest));
  }
  emit(OpCode::Pop);
  return {};
}

CResult<std::unique_ptr<Compiler::VectorBinding>> Compiler::sort_vector_binding(const Value::Vector& elems,
                                                                                const std::optional<Span>& span) {
  auto b = std::make_unique<VectorBinding>();
  b->span = span;
  for (size_t i = 0; i < elems.size(); ++i) {
    const Value& e = elems[i];
    if (forms::is_plain_keyword(e, "as")) {
      if (i + 1 >= elems.size()) return fail(syntax_error("expected symbol after :as", span));
      const Symbol* sym = forms::symbol_of(elems[i + 1]);
      if (!sym) return fail(element_error("expected symbol after :as", elems[i + 1]));
      b->as_name = intern(sym->name.view());
      ++i;
    } else if (forms::is_plain_symbol(e, "&")) {
      if (b->rest) return fail(element_error("multiple & in pattern", e));
      if (i + 1 >= elems.size()) return fail(element_error("expected pattern after &", e));
      b->rest = elems[i + 1];
      ++i;
    } else {
      if (b->rest) return fail(element_error("only :as allowed after rest parameter", e));
      b->items.push_back(e);
    }
  }
  return b;
}

// Keeps the value in a hidden local and binds the :as name.
CResult<void> Compiler::begin_vector_binding(VectorBinding& b) {
  QV_TRY_ASSIGN(b.coll, declare_local(intern("__destruct_coll__")));
  emit(OpCode::Dup);
  emit(OpCode::SetLocal, b.coll);
  if (b.as_name) {
    emit(OpCode::GetLocal, b.coll);
    QV_TRY_ASSIGN(uint8_t slot, declare_local(*b.as_name));
    emit(OpCode::SetLocal, slot);
  }
  return {};
}

// (nth coll i)
CResult<void> Compiler::emit_nth(const VectorBinding& b, size_t i) {
  emit(OpCode::GetLocal, b.coll);
  QV_TRY(emit_constant(VMValue::integer(static_cast<int64_t>(i))));
  record_span(b.span);
  emit_ab(OpCode::CallNative, kNativeNth, 2);
  return {};
}

// (drop n coll), n the number of elements before the rest
CResult<void> Compiler::emit_drop(const VectorBinding& b) {
  QV_TRY(emit_constant(VMValue::integer(static_cast<int64_t>(b.items.size()))));
  emit(OpCode::GetLocal, b.coll);
  record_span(b.span);
  emit_ab(OpCode::CallNative, kNativeDrop, 2);
  return {};
}

// ---------------------------------------------------------------------------
// Map destructuring
// ---------------------------------------------------------------------------

// The value stays on the stack throughout and is duplicated for each lookup.
CResult<void> Compiler::compile_map_binding(const Value::Map& map, const std::optional<Span>& span) {
  QV_TRY_ASSIGN(std::unique_ptr<MapParts> parts, sorted_map_binding(map));
  if (parts->as_name) {
    emit(OpCode::Dup);
    QV_TRY_ASSIGN(uint8_t slot, declare_local(parts->as_name->first));
    emit(OpCode::SetLocal, slot);
  }
  QV_TRY(bind_map_names(*parts, parts->keys, MapKeyKind::Keyword, span));
  QV_TRY(bind_map_names(*parts, parts->strs, MapKeyKind::String, span));
  QV_TRY(bind_map_names(*parts, parts->syms, MapKeyKind::Symbol, span));
  for (const auto& entry : parts->plain) {
    QV_TRY(emit_plain_get(entry.second));
    QV_TRY(compile_pattern_binding(entry.first));
  }
  emit(OpCode::Pop);
  return {};
}

CResult<std::unique_ptr<MapParts>> Compiler::sorted_map_binding(const Value::Map& map) {
  QV_TRY_ASSIGN(MapParts parts, sort_map_entries(map));
  return std::make_unique<MapParts>(std::move(parts));
}

// Binds each name to (get value key) or, with an :or default for the name,
// (get value key default). The default is evaluated and sees the names
// bound before it, not its own.
CResult<void> Compiler::bind_map_names(const MapParts& parts, const std::vector<SharedString>& names,
                                       MapKeyKind kind, const std::optional<Span>& span) {
  for (const SharedString& n : names) {
    QV_TRY(emit_map_key(n, kind));
    const Value* dflt = map_default_for(parts, n);
    if (dflt) {
      TailFlags saved = clear_tail();
      QV_TRY(compile_expr(*dflt));
      set_tail(saved);
    }
    record_span(span);
    emit_ab(OpCode::CallNative, kNativeGet, dflt ? 3 : 2);
    QV_TRY(bind_name(Symbol(n)));
  }
  return {};
}

// Dup, then the key of a name listed under :keys, :strs or :syms.
CResult<void> Compiler::emit_map_key(const SharedString& name, MapKeyKind kind) {
  emit(OpCode::Dup);
  uint32_t id = intern(name.view());
  switch (kind) {
    case MapKeyKind::Keyword: return emit_constant(VMValue::keyword(id));
    case MapKeyKind::String: return emit_constant(new_string(name.view()));
    case MapKeyKind::Symbol: break;
  }
  return emit_constant(VMValue::symbol(id));
}

// The first :or entry whose key is a symbol of that name.
const Value* Compiler::map_default_for(const MapParts& parts, const SharedString& name) {
  for (const auto& [key, dflt] : parts.defaults) {
    const Symbol* sym = forms::symbol_of(key);
    if (sym && sym->name == name) return &dflt;
  }
  return nullptr;
}

// Dup, the lookup key as a constant, (get value key); :or does not serve
// plain entries here.
CResult<void> Compiler::emit_plain_get(const Value& key) {
  emit(OpCode::Dup);
  QV_TRY_ASSIGN(VMValue kv, value_to_constant(key));
  QV_TRY(emit_constant(kv));
  emit_ab(OpCode::CallNative, kNativeGet, 2);
  return {};
}

// ---------------------------------------------------------------------------
// Variant destructuring
// ---------------------------------------------------------------------------

CResult<void> Compiler::compile_variant_destructure(uint32_t ctor_name, const std::vector<Value>& fields,
                                                    const std::optional<Span>& span) {
  QV_TRY_ASSIGN(const std::vector<uint32_t>* field_names, variant_field_names(ctor_name, fields.size(), span));
  QV_TRY_ASSIGN(uint8_t var, declare_local(intern("__destruct_variant__")));
  emit(OpCode::Dup);
  emit(OpCode::SetLocal, var);
  for (size_t i = 0; i < fields.size(); ++i) {
    QV_TRY(emit_field_get(var, (*field_names)[i], span));
    QV_TRY(compile_pattern_binding(fields[i]));
  }
  emit(OpCode::Pop);
  return {};
}

// The field names of a constructor's variant, from the machine's registry.
CResult<const std::vector<uint32_t>*> Compiler::variant_field_names(uint32_t ctor_name, size_t count,
                                                                    const std::optional<Span>& span) {
  std::optional<VariantCtor> ctor = variant_ctor_named(ctor_name);
  if (!env_ || !ctor) return fail(syntax_error("variant destructuring requires runtime type information", span));
  const TypeDef* type = env_->type(ctor->type_id);
  if (!type || ctor->variant_idx >= type->variants.size() ||
      type->variants[ctor->variant_idx].field_names.size() < count) {
    return fail(syntax_error("unknown type in variant destructuring", span));
  }
  return &type->variants[ctor->variant_idx].field_names;
}

// (get value :field)
CResult<void> Compiler::emit_field_get(uint8_t var, uint32_t field, const std::optional<Span>& span) {
  emit(OpCode::GetLocal, var);
  QV_TRY(emit_constant(VMValue::keyword(field)));
  record_span(span);
  emit_ab(OpCode::CallNative, kNativeGet, 2);
  return {};
}

}  // namespace qv
