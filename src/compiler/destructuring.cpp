// Destructuring: binding patterns of let and handler parameters, compiled to
// instructions that take the value on top of the stack apart with the
// natives nth, get and drop and store the pieces into new locals. Nothing
// here fails to match: a missing piece is nil.
#include <string>
#include <utility>

#include "compiler/compiler.hpp"
#include "compiler/forms.hpp"
#include "compiler/try.hpp"
#include "natives/native_table.hpp"
#include "vm/vm.hpp"

namespace qv {

CResult<void> Compiler::compile_pattern_binding(const Value& form) {
  NestingGuard nesting(*this);
  auto [v, span] = form.split_meta();
  QV_TRY(check_depth(span));
  if (const Symbol* sym = v.as_symbol(); sym && !sym->ns) {
    if (sym->name == "_") {
      emit(OpCode::Pop);
      return {};
    }
    QV_TRY_ASSIGN(uint8_t slot, declare_local(intern(sym->name.view())));
    emit(OpCode::SetLocal, slot);
    return {};
  }
  if (const Value::Vector* vec = v.as_vector()) return compile_vector_binding(*vec, span);
  if (const Value::Map* map = v.as_map()) return compile_map_binding(*map, span);
  if (const List* list = v.as_list(); list && !list->is_empty()) {
    std::optional<VariantCtor> ctor = variant_ctor_of(*list->first());
    if (!ctor) {
      return fail(CompileError::syntax(
          "list patterns in let bindings are only supported for ADT variant destructuring", span));
    }
    const Symbol& head = *forms::symbol_of(*list->first());
    size_t got = list->len() - 1;
    if (got != ctor->field_count) {
      return fail(CompileError::syntax(forms::fill("variant {} expects {} fields, got {}",
                                                   {head.name.view(), std::to_string(ctor->field_count),
                                                    std::to_string(got)}),
                                       span));
    }
    return compile_variant_destructure(intern(head.name.view()), forms::elements_from(*list, 1), span);
  }
  return fail(CompileError::syntax("only simple symbol patterns supported in let bindings", span));
}

CResult<void> Compiler::compile_vector_binding(const Value::Vector& elems, std::optional<Span> span) {
  std::optional<uint32_t> as_name;
  std::optional<Value> rest;
  std::vector<Value> items;
  for (size_t i = 0; i < elems.size(); ++i) {
    const Value& e = elems[i];
    if (forms::is_plain_keyword(e, "as")) {
      if (i + 1 >= elems.size()) return fail(CompileError::syntax("expected symbol after :as", span));
      const Symbol* sym = forms::symbol_of(elems[i + 1]);
      if (!sym) return fail(CompileError::syntax("expected symbol after :as", elems[i + 1].meta_span()));
      as_name = intern(sym->name.view());
      ++i;
    } else if (forms::is_plain_symbol(e, "&")) {
      if (rest) return fail(CompileError::syntax("multiple & in pattern", e.meta_span()));
      if (i + 1 >= elems.size()) return fail(CompileError::syntax("expected pattern after &", e.meta_span()));
      rest = elems[i + 1];
      ++i;
    } else {
      if (rest) return fail(CompileError::syntax("only :as allowed after rest parameter", e.meta_span()));
      items.push_back(e);
    }
  }

  QV_TRY_ASSIGN(uint8_t coll, declare_local(intern("__destruct_coll__")));
  emit(OpCode::Dup);
  emit(OpCode::SetLocal, coll);
  if (as_name) {
    emit(OpCode::GetLocal, coll);
    QV_TRY_ASSIGN(uint8_t slot, declare_local(*as_name));
    emit(OpCode::SetLocal, slot);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    emit(OpCode::GetLocal, coll);
    QV_TRY(emit_constant(VMValue::integer(static_cast<int64_t>(i))));
    record_span(span);
    emit_ab(OpCode::CallNative, kNativeNth, 2);
    QV_TRY(compile_pattern_binding(items[i]));
  }
  if (rest) {
    QV_TRY(emit_constant(VMValue::integer(static_cast<int64_t>(items.size()))));
    emit(OpCode::GetLocal, coll);
    record_span(span);
    emit_ab(OpCode::CallNative, kNativeDrop, 2);
    QV_TRY(compile_pattern_binding(*rest));
  }
  emit(OpCode::Pop);
  return {};
}

CResult<void> Compiler::compile_map_binding(const Value::Map& map, std::optional<Span> span) {
  QV_TRY_ASSIGN(MapParts parts, sort_map_entries(map));
  if (parts.as_name) {
    emit(OpCode::Dup);
    QV_TRY_ASSIGN(uint8_t slot, declare_local(parts.as_name->first));
    emit(OpCode::SetLocal, slot);
  }
  // The default of a name is the first :or entry whose key is a symbol of
  // that name; it is evaluated, and sees the names bound before it.
  auto default_for = [&](const SharedString& name) -> const Value* {
    for (const auto& [key, dflt] : parts.defaults) {
      const Symbol* sym = forms::symbol_of(key);
      if (sym && sym->name == name) return &dflt;
    }
    return nullptr;
  };
  auto bind_names = [&](const std::vector<SharedString>& names, auto make_key) -> CResult<void> {
    for (const SharedString& n : names) {
      uint32_t id = intern(n.view());
      emit(OpCode::Dup);
      QV_TRY(emit_constant(make_key(n, id)));
      const Value* dflt = default_for(n);
      if (dflt) {
        TailFlags saved = clear_tail();
        QV_TRY(compile_expr(*dflt));
        set_tail(saved);
      }
      record_span(span);
      emit_ab(OpCode::CallNative, kNativeGet, dflt ? 3 : 2);
      QV_TRY_ASSIGN(uint8_t slot, declare_local(id));
      emit(OpCode::SetLocal, slot);
    }
    return {};
  };
  QV_TRY(bind_names(parts.keys, [](const SharedString&, uint32_t id) { return VMValue::keyword(id); }));
  QV_TRY(bind_names(parts.strs, [this](const SharedString& n, uint32_t) { return new_string(n.view()); }));
  QV_TRY(bind_names(parts.syms, [](const SharedString&, uint32_t id) { return VMValue::symbol(id); }));
  for (const auto& [pattern, key] : parts.plain) {
    emit(OpCode::Dup);
    QV_TRY_ASSIGN(VMValue kv, value_to_constant(key));
    QV_TRY(emit_constant(kv));
    emit_ab(OpCode::CallNative, kNativeGet, 2);
    QV_TRY(compile_pattern_binding(pattern));
  }
  emit(OpCode::Pop);
  return {};
}

CResult<void> Compiler::compile_variant_destructure(uint32_t ctor_name, const std::vector<Value>& fields,
                                                    std::optional<Span> span) {
  VariantCtor ctor = variant_constructors_.at(ctor_name);
  if (!vm_) return fail(CompileError::syntax("variant destructuring requires runtime type information", span));
  const TypeDef* type = vm_->type_registry.get(ctor.type_id);
  if (!type || ctor.variant_idx >= type->variants.size() ||
      type->variants[ctor.variant_idx].field_names.size() < fields.size()) {
    return fail(CompileError::syntax("unknown type in variant destructuring", span));
  }
  const std::vector<uint32_t>& field_names = type->variants[ctor.variant_idx].field_names;
  QV_TRY_ASSIGN(uint8_t var, declare_local(intern("__destruct_variant__")));
  emit(OpCode::Dup);
  emit(OpCode::SetLocal, var);
  for (size_t i = 0; i < fields.size(); ++i) {
    emit(OpCode::GetLocal, var);
    QV_TRY(emit_constant(VMValue::keyword(field_names[i])));
    record_span(span);
    emit_ab(OpCode::CallNative, kNativeGet, 2);
    QV_TRY(compile_pattern_binding(fields[i]));
  }
  emit(OpCode::Pop);
  return {};
}

}  // namespace qv
