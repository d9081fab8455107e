// Patterns: the CompiledPattern records of clause parameters and match
// clauses, which the virtual machine matches at call time, and the match
// form itself.
#include <string>
#include <utility>

#include "compiler/compiler.hpp"
#include "compiler/forms.hpp"
#include "compiler/try.hpp"

namespace qv {

namespace {

constexpr std::string_view kCtorHint =
    "`{}` is not a known variant constructor \xE2\x80\x94 define it with (defdata Type ({} [...]))";

CompileError field_count_error(std::string_view ctor, size_t expected, size_t got, std::optional<Span> span) {
  return CompileError::syntax(
      forms::fill("variant {} expects {} fields, got {}", {ctor, std::to_string(expected), std::to_string(got)}),
      span);
}

CompileError variant_ctor_error(const Value& head, std::optional<Span> span, bool in_match) {
  std::string hint;
  if (const Symbol* sym = forms::symbol_of(head)) {
    hint = forms::fill(kCtorHint, {sym->name.view(), sym->name.view()});
  } else {
    hint = in_match ? "match patterns like (Foo x) require Foo to be a variant constructor defined via defdata"
                    : "list patterns like (Foo x) require Foo to be a variant constructor defined via defdata";
  }
  std::string msg = in_match ? "list patterns are only supported for variant constructors in match"
                             : "list patterns require a variant constructor";
  return CompileError::syntax(std::move(msg), span).with_use_instead(std::move(hint));
}

}  // namespace

// ---------------------------------------------------------------------------
// Pattern forms
// ---------------------------------------------------------------------------

CResult<CompiledPattern> Compiler::compile_pattern(const Value& form, BoundNames& bound) {
  NestingGuard nesting(*this);
  auto [v, span] = form.split_meta();
  QV_TRY(check_depth(span));
  auto literal = [&](VMValue c) -> CResult<CompiledPattern> {
    QV_TRY_ASSIGN(uint16_t idx, add_constant(c));
    return CompiledPattern(CompiledPattern::Literal{idx});
  };
  switch (v.tag()) {
    case ValueTag::Nil: return literal(VMValue::nil());
    case ValueTag::Bool: return literal(VMValue::boolean(*v.as_bool()));
    case ValueTag::Int: return literal(VMValue::integer(*v.as_int()));
    case ValueTag::Ratio: return literal(VMValue::ratio(v.as_ratio()->numer, v.as_ratio()->denom));
    case ValueTag::Float: return literal(VMValue::floating(*v.as_float()));
    case ValueTag::String: return literal(new_string(v.as_string()->view()));
    case ValueTag::Keyword: return literal(VMValue::keyword(intern_keyword(*v.as_keyword())));
    case ValueTag::Symbol: {
      const Symbol& sym = *v.as_symbol();
      if (sym.ns) return literal(VMValue::symbol(intern(sym.name.view())));
      if (sym.name == "_") return CompiledPattern(CompiledPattern::Wildcard{});
      return compile_bind_pattern(sym, span, bound);
    }
    case ValueTag::Vector: return compile_sequential_pattern(*v.as_vector(), bound);
    case ValueTag::Map: return compile_associative_pattern(*v.as_map(), bound);
    case ValueTag::List:
      if (!v.as_list()->is_empty()) return compile_variant_pattern(*v.as_list(), span, bound, false);
      break;
    default: break;
  }
  return fail(CompileError::syntax("invalid pattern", span));
}

CResult<CompiledPattern> Compiler::compile_bind_pattern(const Symbol& sym, std::optional<Span> span,
                                                        BoundNames& bound) {
  uint32_t name = intern(sym.name.view());
  for (const auto& [earlier, earlier_span] : bound) {
    if (earlier != name) continue;
    CompileError e = CompileError::make(CompileErrorKind::duplicate_parameter(sym.name.str())).with_span(span);
    if (earlier_span) e = std::move(e).with_related(RelatedSpan{*earlier_span, SpanRole::PreviousUse, "first defined here"});
    return fail(std::move(e));
  }
  QV_TRY_ASSIGN(uint8_t slot, declare_local_with_span(name, span));
  bound.emplace_back(name, span);
  return CompiledPattern(CompiledPattern::Bind{slot});
}

std::optional<VariantCtor> Compiler::variant_ctor_of(const Value& head) {
  const Symbol* sym = forms::symbol_of(head);
  if (!sym || sym->ns) return std::nullopt;
  auto id = interner_->lookup(sym->name.view());
  if (!id) return std::nullopt;
  auto it = variant_constructors_.find(*id);
  if (it == variant_constructors_.end() || is_local(*id)) return std::nullopt;
  return it->second;
}

CResult<CompiledPattern> Compiler::compile_variant_pattern(const List& list, std::optional<Span> span,
                                                           BoundNames& bound, bool in_match) {
  const Value& head = *list.first();
  std::optional<VariantCtor> ctor = variant_ctor_of(head);
  if (!ctor) return fail(variant_ctor_error(head, span, in_match));
  size_t got = list.len() - 1;
  if (got != ctor->field_count)
    return fail(field_count_error(forms::symbol_of(head)->name.view(), ctor->field_count, got, span));
  CompiledPattern::Variant out{ctor->type_id, ctor->variant_idx, {}};
  for (size_t i = 1; i < list.len(); ++i) {
    QV_TRY_ASSIGN(CompiledPattern p,
                  in_match ? compile_match_pattern(*list.get(i), bound) : compile_pattern(*list.get(i), bound));
    out.field_patterns.push_back(std::move(p));
  }
  return CompiledPattern(std::move(out));
}

// ---------------------------------------------------------------------------
// Sequential and associative patterns
// ---------------------------------------------------------------------------

CResult<CompiledPattern> Compiler::compile_sequential_pattern(const Value::Vector& elems, BoundNames& bound) {
  CompiledPattern::Sequential out;
  bool rest_seen = false;
  for (size_t i = 0; i < elems.size(); ++i) {
    const Value& e = elems[i];
    std::optional<Span> espan = e.meta_span();
    if (forms::is_plain_keyword(e, "as")) {
      if (i + 1 >= elems.size()) return fail(CompileError::syntax("expected symbol after :as", espan));
      auto [nv, nspan] = elems[i + 1].split_meta();
      const Symbol* sym = nv.as_symbol();
      if (!sym) return fail(CompileError::syntax("expected symbol after :as", nspan));
      uint32_t name = intern(sym->name.view());
      QV_TRY_ASSIGN(out.as_slot, declare_local_with_span(name, nspan));
      bound.emplace_back(name, nspan);
      ++i;
    } else if (forms::is_plain_symbol(e, "&")) {
      if (rest_seen) return fail(CompileError::syntax("multiple & in pattern", espan));
      if (i + 1 >= elems.size()) return fail(CompileError::syntax("expected pattern after &", espan));
      QV_TRY_ASSIGN(CompiledPattern rest, compile_pattern(elems[i + 1], bound));
      out.rest = Box<CompiledPattern>(std::move(rest));
      rest_seen = true;
      ++i;
    } else {
      if (rest_seen) return fail(CompileError::syntax("only :as allowed after rest parameter", espan));
      QV_TRY_ASSIGN(CompiledPattern p, compile_pattern(e, bound));
      out.required.push_back(std::move(p));
    }
  }
  return CompiledPattern(std::move(out));
}

CResult<std::vector<SharedString>> Compiler::extract_symbol_names(const Value& v) {
  auto [inner, span] = v.split_meta();
  const Value::Vector* vec = inner.as_vector();
  if (!vec) return fail(CompileError::syntax("expected vector of symbols", span));
  std::vector<SharedString> names;
  for (const Value& e : *vec) {
    const Symbol* sym = forms::symbol_of(e);
    if (!sym || sym->ns) return fail(CompileError::syntax("expected symbol in binding list", e.meta_span()));
    names.push_back(sym->name);
  }
  return names;
}

std::vector<std::pair<Value, Value>> Compiler::extract_defaults(const Value::Map& m) {
  std::vector<std::pair<Value, Value>> out;
  for (const auto& [k, v] : m) out.emplace_back(k, v);
  return out;
}

// Sorts the entries of a map pattern or map binding.
CResult<MapParts> Compiler::sort_map_entries(const Value::Map& map) {
  MapParts parts;
  for (const auto& [k, v] : map) {
    const Keyword* kw = k.strip_meta().as_keyword();
    std::string_view key = kw && !kw->ns ? kw->name.view() : std::string_view();
    if (key == "keys" || key == "strs" || key == "syms") {
      QV_TRY_ASSIGN(std::vector<SharedString> names, extract_symbol_names(v));
      (key == "keys" ? parts.keys : key == "strs" ? parts.strs : parts.syms) = std::move(names);
    } else if (key == "or") {
      auto [ov, ospan] = v.split_meta();
      if (!ov.as_map()) return fail(CompileError::syntax("expected map after :or", ospan));
      parts.defaults = extract_defaults(*ov.as_map());
    } else if (key == "as") {
      auto [av, aspan] = v.split_meta();
      const Symbol* sym = av.as_symbol();
      if (!sym) return fail(CompileError::syntax("expected symbol after :as", aspan));
      parts.as_name = std::make_pair(intern(sym->name.view()), aspan);
    } else {
      parts.plain.emplace_back(k, v);
    }
  }
  return parts;
}

namespace {

struct NamedKey {
  SharedString name;
  uint16_t key_const;
};

const NamedKey* find_named(const std::vector<NamedKey>& keys, std::string_view name) {
  for (const NamedKey& k : keys) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

}  // namespace

CResult<CompiledPattern> Compiler::compile_associative_pattern(const Value::Map& map, BoundNames& bound) {
  QV_TRY_ASSIGN(MapParts parts, sort_map_entries(map));
  CompiledPattern::Associative out;
  if (parts.as_name) {
    QV_TRY_ASSIGN(out.as_slot, declare_local_with_span(parts.as_name->first, parts.as_name->second));
    bound.emplace_back(parts.as_name->first, parts.as_name->second);
  }
  std::vector<NamedKey> keys_named, strs_named, syms_named;
  auto bind_names = [&](const std::vector<SharedString>& names, std::vector<NamedKey>& named,
                        auto make_key) -> CResult<void> {
    for (const SharedString& n : names) {
      uint32_t id = intern(n.view());
      QV_TRY_ASSIGN(uint16_t kc, add_constant(make_key(n, id)));
      QV_TRY_ASSIGN(uint8_t slot, declare_local(id));
      bound.emplace_back(id, std::nullopt);
      out.keys.push_back({kc, CompiledPattern(CompiledPattern::Bind{slot})});
      named.push_back({n, kc});
    }
    return {};
  };
  QV_TRY(bind_names(parts.keys, keys_named, [](const SharedString&, uint32_t id) { return VMValue::keyword(id); }));
  QV_TRY(bind_names(parts.strs, strs_named, [this](const SharedString& n, uint32_t) { return new_string(n.view()); }));
  QV_TRY(bind_names(parts.syms, syms_named, [](const SharedString&, uint32_t id) { return VMValue::symbol(id); }));

  std::vector<std::pair<Value, uint16_t>> plain_keys;  // lookup key form -> its constant
  for (const auto& [pattern, key] : parts.plain) {
    QV_TRY_ASSIGN(VMValue kv, value_to_constant(key));
    QV_TRY_ASSIGN(uint16_t kc, add_constant(kv));
    QV_TRY_ASSIGN(CompiledPattern p, compile_pattern(pattern, bound));
    out.keys.push_back({kc, std::move(p)});
    plain_keys.emplace_back(key, kc);
  }

  for (const auto& [key, dflt] : parts.defaults) {
    std::optional<uint16_t> kc;
    if (const Symbol* sym = forms::symbol_of(key)) {
      for (const auto* named : {&keys_named, &strs_named, &syms_named}) {
        if (const NamedKey* nk = find_named(*named, sym->name.view())) {
          kc = nk->key_const;
          break;
        }
      }
    }
    // A default for a plain entry is filed under that entry's own key
    // constant, so an :or key equal to the lookup key (a string included,
    // though each string literal is an object of its own) reaches it.
    for (size_t i = 0; !kc && i < plain_keys.size(); ++i) {
      if (plain_keys[i].first == key) kc = plain_keys[i].second;
    }
    if (!kc) {
      QV_TRY_ASSIGN(VMValue kv, value_to_constant(key));
      QV_TRY_ASSIGN(kc, add_constant(kv));
    }
    QV_TRY_ASSIGN(VMValue dv, value_to_constant(dflt));
    QV_TRY_ASSIGN(uint16_t dc, add_constant(dv));
    out.defaults.push_back({*kc, dc});
  }
  return CompiledPattern(std::move(out));
}

// ---------------------------------------------------------------------------
// match
// ---------------------------------------------------------------------------

CResult<CompiledPattern> Compiler::compile_match_pattern(const Value& form, BoundNames& bound) {
  NestingGuard nesting(*this);
  auto [v, span] = form.split_meta();
  QV_TRY(check_depth(span));
  if (forms::is_plain_symbol(v, "_")) return CompiledPattern(CompiledPattern::Wildcard{});
  if (const List* list = v.as_list(); list && !list->is_empty())
    return compile_variant_pattern(*list, span, bound, true);
  return compile_pattern(form, bound);
}

CResult<void> Compiler::compile_match_clause(uint32_t fn_name, const Value& pattern, const Value& body,
                                             std::vector<ClauseCompile>& out) {
  push_function(FunctionBuilder::make(fn_name, 1));
  begin_scope();
  BoundNames bound;
  QV_TRY_ASSIGN(CompiledPattern p, compile_match_pattern(pattern, bound));
  QV_TRY(compile_expr(body));
  emit(OpCode::Return);
  ClauseCompile c;
  c.upvalues = current_fn().upvalues;
  c.proto = finish_function();
  c.patterns.push_back(std::move(p));
  c.arity = 1;
  out.push_back(std::move(c));
  return {};
}

CResult<void> Compiler::compile_match(const List& list) {
  std::vector<Value> args = list.args_vec();
  std::optional<Span> hs = forms::head_span(list);
  if (args.size() < 3 || args.size() % 2 == 0)
    return fail(CompileError::syntax("match requires a scrutinee and pattern/body pairs", hs));
  uint32_t fn_name = intern("match__fn");
  std::vector<ClauseCompile> clauses;
  for (size_t i = 1; i < args.size(); i += 2) QV_TRY(compile_match_clause(fn_name, args[i], args[i + 1], clauses));
  QV_TRY_ASSIGN(ClauseSet set, assemble_clauses(std::move(clauses), false));
  TailFlags saved = clear_tail();
  QV_TRY(compile_expr(args[0]));
  set_tail(saved);
  QV_TRY(emit_closure(set));
  record_span(hs);
  emit(tail().fn_tail ? OpCode::TailCall : OpCode::Call, 1);
  return {};
}

}  // namespace qv
