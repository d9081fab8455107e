// Patterns: the CompiledPattern records of clause parameters and match
// clauses, which the virtual machine matches at call time, and the match
// form itself. As in the expression compiler, the functions on the path of
// nested patterns keep small frames; the leaf work lives in helpers.
#include <string>
#include <utility>

#include "compiler/compiler.hpp"
#include "compiler/forms.hpp"
#include "compiler/try.hpp"

namespace qv {

namespace {

// Both "{}" marks take the constructor's name: for the head Foo the hint starts with `Foo` and
// ends in (defdata Type (Foo [...])).
constexpr std::string_view kCtorHint =
    "`{}` is not a known variant constructor \xE2\x80\x94 define it with (defdata Type ({} [...]))";

// Stays out of line so that its string temporaries do not enlarge the frames of the pattern
// functions, which recurse. A head that is a symbol gets the hint with its name filled in; any
// other head, such as a number, has no name to show and gets a general hint.
[[gnu::noinline]] ErrorBox variant_ctor_error(const Value& head, const std::optional<Span>& span, bool in_match) {
  std::string hint;
  if (const Symbol* sym = forms::symbol_of(head)) {
    hint = forms::fill(kCtorHint, {sym->name.view(), sym->name.view()});
  } else {
    hint = in_match ? "match patterns like (Foo x) require Foo to be a variant constructor defined via defdata"
                    : "list patterns like (Foo x) require Foo to be a variant constructor defined via defdata";
  }
  std::string msg = in_match ? "list patterns are only supported for variant constructors in match"
                             : "list patterns require a variant constructor";
  return syntax_error(msg, span, hint);
}

// `earlier` is empty for a name bound through :keys, :strs or :syms, since those are recorded
// without a span; the error then points at the second use alone.
[[gnu::noinline]] ErrorBox duplicate_error(const Symbol& sym, const std::optional<Span>& span,
                                           const std::optional<Span>& earlier) {
  CompileError e = CompileError::make(CompileErrorKind::duplicate_parameter(sym.name.str())).with_span(span);
  if (earlier) e = std::move(e).with_related(RelatedSpan{*earlier, SpanRole::PreviousUse, "first defined here"});
  return e;
}

[[gnu::noinline]] ErrorBox element_error(std::string_view msg, const Value& element) {
  return syntax_error(msg, element.meta_span());
}

// Every pattern a plain name at its own slot.
bool simple_patterns(const std::vector<CompiledPattern>& patterns) {
  // For parameters [a b] the patterns are Bind 0 and Bind 1, so the answer is true. [a [b]] and [_
  // b] give false, as a Sequential and a Wildcard are not Binds. No patterns at all counts as
  // simple.
  for (size_t i = 0; i < patterns.size(); ++i) {
    const auto* b = std::get_if<CompiledPattern::Bind>(&patterns[i].node);
    if (!b || b->slot != i) return false;
  }
  return true;
}

// A name from :keys, :strs or :syms with the index of its key constant, kept so that an :or entry
// written with the bare name can find the same constant.
struct NamedKey {
  SharedString name;
  uint16_t key_const;
};

// Gives null when the name is absent. The pointer leads into `keys` and holds until that vector
// grows.
const NamedKey* find_named(const std::vector<NamedKey>& keys, std::string_view name) {
  for (const NamedKey& k : keys) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

}  // namespace

// The function compiler relies on this answer to leave out matching: begin_fn_clause lets recur
// store straight into the slots, and assemble_clauses may build a plain closure without patterns.
// A wrong true would leave values unchecked and names unbound.
bool Compiler::simple_params(const std::vector<CompiledPattern>& patterns) { return simple_patterns(patterns); }

// The to_string results are temporaries that last to the end of the return statement, so the views
// in the braces stay valid while fill copies them.
ErrorBox variant_field_count_error(std::string_view ctor, size_t expected, size_t got,
                                   const std::optional<Span>& span) {
  return syntax_error(
      forms::fill("variant {} expects {} fields, got {}", {ctor, std::to_string(expected), std::to_string(got)}),
      span);
}

// ---------------------------------------------------------------------------
// Pattern forms
// ---------------------------------------------------------------------------

CResult<CompiledPattern> Compiler::compile_pattern(const Value& form, BoundNames& bound) {
  // Nested patterns come back through here level by level, so the depth is tested before going
  // down: deeply nested source ends in a compile error and not in an exhausted native stack.
  NestingGuard nesting(*this);
  if (too_deep()) return fail(element_error("form nested too deeply", form));
  const Value& v = form.strip_meta();
  switch (v.tag()) {
    case ValueTag::Vector: return compile_sequential_pattern(*v.as_vector(), bound);
    case ValueTag::Map: return compile_associative_pattern(*v.as_map(), bound);
    case ValueTag::List:
      // The empty list must stop here, because checked_variant_ctor dereferences the first element
      // without a test.
      if (v.as_list()->is_empty()) break;
      return compile_variant_pattern(*v.as_list(), form.meta_span(), bound, false);
    // Takes the form with its wrapper, not `v`, because the span is still needed for the slot and
    // for duplicate errors.
    case ValueTag::Symbol: return compile_symbol_pattern(form, bound);
    // These kinds are named so that they reach the error below. Under the default they would go to
    // compile_literal_pattern, whose own default treats what it does not know as nil.
    case ValueTag::Set:
    case ValueTag::Regex:
    case ValueTag::NativeFn:
    case ValueTag::Optic:
    case ValueTag::Effect:
    case ValueTag::Atom: break;
    default: return compile_literal_pattern(v);
  }
  return fail(element_error("invalid pattern", form));
}

// nil, booleans, numbers, strings and keywords match by equality.
CResult<CompiledPattern> Compiler::compile_literal_pattern(const Value& v) {
  VMValue c;
  switch (v.tag()) {
    case ValueTag::Bool: c = VMValue::boolean(*v.as_bool()); break;
    case ValueTag::Int: c = VMValue::integer(*v.as_int()); break;
    case ValueTag::Ratio: c = VMValue::ratio(v.as_ratio()->numer, v.as_ratio()->denom); break;
    case ValueTag::Float: c = VMValue::floating(*v.as_float()); break;
    case ValueTag::String: c = new_string(v.as_string()->view()); break;
    case ValueTag::Keyword: c = VMValue::keyword(intern_keyword(*v.as_keyword())); break;
    default: break;  // nil
  }
  QV_TRY_ASSIGN(uint16_t idx, add_constant(c));
  return CompiledPattern(CompiledPattern::Literal{idx});
}

// A qualified symbol matches its name part; _ matches anything; any other
// symbol binds.
CResult<CompiledPattern> Compiler::compile_symbol_pattern(const Value& form, BoundNames& bound) {
  auto [v, span] = form.split_meta();
  const Symbol& sym = *v.as_symbol();
  // The namespace is dropped, so a/x and b/x both compile to the literal symbol x. No slot is
  // taken.
  if (sym.ns) {
    QV_TRY_ASSIGN(uint16_t idx, add_constant(VMValue::symbol(intern(sym.name.view()))));
    return CompiledPattern(CompiledPattern::Literal{idx});
  }
  // Tested before binding, so _ takes no slot and may occur many times in one clause without
  // counting as a duplicate.
  if (sym.name == "_") return CompiledPattern(CompiledPattern::Wildcard{});
  return compile_bind_pattern(sym, span, bound);
}

// `bound` is shared by all patterns of a clause, at every depth, so in [a [b a]] the second a is
// refused although it sits in an inner vector.
CResult<CompiledPattern> Compiler::compile_bind_pattern(const Symbol& sym, const std::optional<Span>& span,
                                                        BoundNames& bound) {
  uint32_t name = intern(sym.name.view());
  for (const auto& [earlier, earlier_span] : bound) {
    if (earlier == name) return fail(duplicate_error(sym, span, earlier_span));
  }
  QV_TRY_ASSIGN(uint8_t slot, declare_local_with_span(name, span));
  // Each declared slot needs its entry here, in the same order: begin_guard declares the guard's
  // locals from this list and counts on slot k meaning the same name in both functions.
  bound.emplace_back(name, span);
  return CompiledPattern(CompiledPattern::Bind{slot});
}

// Constructors known to this compiler come before those of the machine. Without a machine context
// only the first are found.
std::optional<VariantCtor> Compiler::variant_ctor_named(uint32_t name) const {
  if (auto it = variant_constructors_.find(name); it != variant_constructors_.end()) return it->second;
  return env_ ? env_->variant_ctor(name) : std::nullopt;
}

std::optional<VariantCtor> Compiler::variant_ctor_of(const Value& head) {
  const Symbol* sym = forms::symbol_of(head);
  if (!sym || sym->ns) return std::nullopt;
  // Uses lookup and not intern: a name that was never interned cannot belong to a constructor, and
  // asking should not add it.
  auto id = interner_->lookup(sym->name.view());
  if (!id) return std::nullopt;
  // A local of the same name hides the constructor, so (Foo x) is then refused as a pattern.
  if (is_local(*id)) return std::nullopt;
  return variant_ctor_named(*id);
}

// `in_match` passes down to the fields, so a list nested directly in a match pattern is still
// reported in match's own words. (Foo x _) gives two field patterns, a Bind and a Wildcard; (Foo)
// gives none.
CResult<CompiledPattern> Compiler::compile_variant_pattern(const List& list, const std::optional<Span>& span,
                                                           BoundNames& bound, bool in_match) {
  QV_TRY_ASSIGN(VariantCtor ctor, checked_variant_ctor(list, span, in_match));
  CompiledPattern::Variant out{ctor.type_id, ctor.variant_idx, {}};
  for (size_t i = 1; i < list.len(); ++i) {
    QV_TRY_ASSIGN(CompiledPattern p,
                  in_match ? compile_match_pattern(*list.get(i), bound) : compile_pattern(*list.get(i), bound));
    out.field_patterns.push_back(std::move(p));
  }
  return CompiledPattern(std::move(out));
}

// The constructor a list pattern names, with the right number of fields.
CResult<VariantCtor> Compiler::checked_variant_ctor(const List& list, const std::optional<Span>& span, bool in_match) {
  // The list must not be empty; both ways here test that first.
  const Value& head = *list.first();
  std::optional<VariantCtor> ctor = variant_ctor_of(head);
  if (!ctor) return fail(variant_ctor_error(head, span, in_match));
  size_t got = list.len() - 1;
  // The head is not a field, so (Foo a b) has got 2. The symbol_of in the error cannot be null, as
  // a constructor was found through that same symbol.
  if (got != ctor->field_count)
    return fail(variant_field_count_error(forms::symbol_of(head)->name.view(), ctor->field_count, got, span));
  return *ctor;
}

// ---------------------------------------------------------------------------
// Sequential patterns
// ---------------------------------------------------------------------------

CResult<CompiledPattern> Compiler::compile_sequential_pattern(const Value::Vector& elems, BoundNames& bound) {
  // With slots starting at 0, [a b & r :as v] puts a and b in `required` as slots 0 and 1, steps
  // over & to make r the rest pattern in slot 2, and declares v as slot 3.
  CompiledPattern::Sequential out;
  bool rest_seen = false;
  for (size_t i = 0; i < elems.size(); ++i) {
    // Comes before the rest checks, so :as is accepted after a rest pattern too. The helper gets
    // `i` by value; the increment here is what skips the name.
    if (forms::is_plain_keyword(elems[i], "as")) {
      QV_TRY_ASSIGN(out.as_slot, declare_pattern_as(elems, i, bound));
      ++i;
      continue;
    }
    bool is_rest = forms::is_plain_symbol(elems[i], "&");
    if (is_rest) {
      if (rest_seen) return fail(element_error("multiple & in pattern", elems[i]));
      // This bound is what makes the step to the next element valid.
      if (i + 1 >= elems.size()) return fail(element_error("expected pattern after &", elems[i]));
      ++i;
    } else if (rest_seen) {
      return fail(element_error("only :as allowed after rest parameter", elems[i]));
    }
    QV_TRY_ASSIGN(CompiledPattern p, compile_pattern(elems[i], bound));
    if (is_rest) {
      // Boxed because a pattern cannot hold another pattern by value inside itself. The rest may
      // be any pattern, as in [a & [b c]].
      out.rest = Box<CompiledPattern>(std::move(p));
      rest_seen = true;
    } else {
      out.required.push_back(std::move(p));
    }
  }
  return CompiledPattern(std::move(out));
}

// The name after the :as at position i, declared at once.
CResult<uint8_t> Compiler::declare_pattern_as(const Value::Vector& elems, size_t i, BoundNames& bound) {
  if (i + 1 >= elems.size()) return fail(element_error("expected symbol after :as", elems[i]));
  auto [nv, nspan] = elems[i + 1].split_meta();
  const Symbol* sym = nv.as_symbol();
  if (!sym) return fail(syntax_error("expected symbol after :as", nspan));
  uint32_t name = intern(sym->name.view());
  // The slot follows from the position of :as: [a :as v b] numbers a, v and b in that order.
  QV_TRY_ASSIGN(uint8_t slot, declare_local_with_span(name, nspan));
  bound.emplace_back(name, nspan);
  return slot;
}

// ---------------------------------------------------------------------------
// Associative patterns
// ---------------------------------------------------------------------------

CResult<std::vector<SharedString>> Compiler::extract_symbol_names(const Value& v) {
  // Accepts a vector of symbols without namespace; an empty vector gives no names and is no error.
  auto [inner, span] = v.split_meta();
  const Value::Vector* vec = inner.as_vector();
  if (!vec) return fail(syntax_error("expected vector of symbols", span));
  std::vector<SharedString> names;
  for (const Value& e : *vec) {
    const Symbol* sym = forms::symbol_of(e);
    if (!sym || sym->ns) return fail(element_error("expected symbol in binding list", e));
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
    // Anything but a keyword without namespace leaves the key empty, so it matches none of the
    // special names and lands in `plain`; :a/keys is thus an ordinary entry.
    std::string_view key = kw && !kw->ns ? kw->name.view() : std::string_view();
    if (key == "keys" || key == "strs" || key == "syms") {
      QV_TRY_ASSIGN(std::vector<SharedString> names, extract_symbol_names(v));
      (key == "keys" ? parts.keys : key == "strs" ? parts.strs : parts.syms) = std::move(names);
    } else if (key == "or") {
      auto [ov, ospan] = v.split_meta();
      if (!ov.as_map()) return fail(syntax_error("expected map after :or", ospan));
      parts.defaults = extract_defaults(*ov.as_map());
    } else if (key == "as") {
      auto [av, aspan] = v.split_meta();
      const Symbol* sym = av.as_symbol();
      if (!sym) return fail(syntax_error("expected symbol after :as", aspan));
      parts.as_name = std::make_pair(intern(sym->name.view()), aspan);
    } else {
      // The map's key is the pattern and its value the lookup key: {x :a} binds x to what is found
      // under :a.
      parts.plain.emplace_back(k, v);
    }
  }
  return parts;
}

// A map pattern while its plain entries compile.
struct Compiler::AssocState {
  // Owns the entries for the whole compilation: the loop over `plain` runs while nested patterns
  // compile, and the defaults are read after it.
  MapParts parts;
  CompiledPattern::Associative out;
  std::vector<NamedKey> keys, strs, syms;           // names and their key constants
  std::vector<std::pair<Value, uint16_t>> plain_keys;  // lookup key form -> its constant
};

CResult<CompiledPattern> Compiler::compile_associative_pattern(const Value::Map& map, BoundNames& bound) {
  // For {x :a :keys [b] :or {b 1}}, begin_associative gives b the first slot under the key :b, the
  // loop gives x the next under :a, and last the default 1 is filed under the constant of :b.
  QV_TRY_ASSIGN(std::unique_ptr<AssocState> st, begin_associative(map, bound));
  for (const auto& entry : st->parts.plain) {
    QV_TRY_ASSIGN(uint16_t kc, plain_key_constant(entry.second, *st));
    QV_TRY_ASSIGN(CompiledPattern p, compile_pattern(entry.first, bound));
    st->out.keys.push_back({kc, std::move(p)});
  }
  // Must follow the loop, which fills the plain_keys that defaults are matched against.
  QV_TRY(add_pattern_defaults(*st));
  return CompiledPattern(std::move(st->out));
}

// Sorts the entries and binds :as, then the names of :keys, :strs and :syms.
CResult<std::unique_ptr<Compiler::AssocState>> Compiler::begin_associative(const Value::Map& map, BoundNames& bound) {
  auto st = std::make_unique<AssocState>();
  QV_TRY_ASSIGN(st->parts, sort_map_entries(map));
  if (st->parts.as_name) {
    QV_TRY_ASSIGN(st->out.as_slot, declare_local_with_span(st->parts.as_name->first, st->parts.as_name->second));
    bound.emplace_back(st->parts.as_name->first, st->parts.as_name->second);
  }
  // One name serves as the local and as the source of the key; make_key decides the key's kind.
  // For a, :keys looks up the keyword, :strs the string and :syms the symbol.
  auto bind_names = [&](const std::vector<SharedString>& names, std::vector<NamedKey>& named,
                        auto make_key) -> CResult<void> {
    for (const SharedString& n : names) {
      uint32_t id = intern(n.view());
      QV_TRY_ASSIGN(uint16_t kc, add_constant(make_key(n, id)));
      QV_TRY_ASSIGN(uint8_t slot, declare_local(id));
      bound.emplace_back(id, std::nullopt);
      st->out.keys.push_back({kc, CompiledPattern(CompiledPattern::Bind{slot})});
      named.push_back({n, kc});
    }
    return {};
  };
  // The fixed order of these three calls makes slot numbers independent of the order of entries in
  // the map.
  QV_TRY(bind_names(st->parts.keys, st->keys, [](const SharedString&, uint32_t id) { return VMValue::keyword(id); }));
  QV_TRY(bind_names(st->parts.strs, st->strs, [this](const SharedString& n, uint32_t) { return new_string(n.view()); }));
  QV_TRY(bind_names(st->parts.syms, st->syms, [](const SharedString&, uint32_t id) { return VMValue::symbol(id); }));
  return st;
}

CResult<uint16_t> Compiler::plain_key_constant(const Value& key, AssocState& st) {
  QV_TRY_ASSIGN(VMValue kv, value_to_constant(key));
  QV_TRY_ASSIGN(uint16_t kc, add_constant(kv));
  // Remembers the form beside its constant, so that an equal :or key reuses this index.
  st.plain_keys.emplace_back(key, kc);
  return kc;
}

// :or defaults are quoted data, filed under the key constant of the name or
// entry they serve.
CResult<void> Compiler::add_pattern_defaults(AssocState& st) {
  for (const auto& [key, dflt] : st.parts.defaults) {
    std::optional<uint16_t> kc;
    if (const Symbol* sym = forms::symbol_of(key)) {
      // The first group that holds the name wins, in the order :keys, :strs, :syms.
      for (const auto* named : {&st.keys, &st.strs, &st.syms}) {
        if (const NamedKey* nk = find_named(*named, sym->name.view())) {
          kc = nk->key_const;
          break;
        }
      }
    }
    // A default for a plain entry is filed under that entry's own key
    // constant, so an :or key equal to the lookup key reaches it, a string
    // included (each string literal is an object of its own).
    for (size_t i = 0; !kc && i < st.plain_keys.size(); ++i) {
      if (st.plain_keys[i].first == key) kc = st.plain_keys[i].second;
    }
    // An :or key that matched neither a listed name nor a lookup key is filed under a constant of
    // its own.
    if (!kc) {
      QV_TRY_ASSIGN(VMValue kv, value_to_constant(key));
      QV_TRY_ASSIGN(kc, add_constant(kv));
    }
    QV_TRY_ASSIGN(VMValue dv, value_to_constant(dflt));
    QV_TRY_ASSIGN(uint16_t dc, add_constant(dv));
    st.out.defaults.push_back({*kc, dc});
  }
  return {};
}

// ---------------------------------------------------------------------------
// match
// ---------------------------------------------------------------------------

CResult<CompiledPattern> Compiler::compile_match_pattern(const Value& form, BoundNames& bound) {
  NestingGuard nesting(*this);
  if (too_deep()) return fail(element_error("form nested too deeply", form));
  const Value& v = form.strip_meta();
  if (forms::is_plain_symbol(v, "_")) return CompiledPattern(CompiledPattern::Wildcard{});
  // Lists are taken here so that errors speak of match. An empty list falls through to
  // compile_pattern, which refuses it.
  if (const List* list = v.as_list(); list && !list->is_empty())
    return compile_variant_pattern(*list, form.meta_span(), bound, true);
  // Elements of vectors and maps continue through compile_pattern, so a list inside them is
  // compiled with in_match false; that changes the error texts, not the patterns accepted.
  return compile_pattern(form, bound);
}

// A match becomes a call with one argument: each pair is a clause of a closure, and the scrutinee
// is the argument. In (match x p1 b1 p2 b2) the length is 6 and the pairs start at positions 2 and
// 4.
CResult<void> Compiler::compile_match(const List& list) {
  // The scrutinee and at least one pattern/body pair: an even length.
  if (list.len() < 4 || list.len() % 2 != 0)
    return fail(head_error("match requires a scrutinee and pattern/body pairs", list));
  std::vector<ClauseCompile> clauses;
  for (size_t i = 2; i < list.len(); i += 2) QV_TRY(compile_match_clause(*list.get(i), *list.get(i + 1), clauses));
  QV_TRY_ASSIGN(std::unique_ptr<ClauseSet> set, assemble_match(std::move(clauses)));
  // The scrutinee is not in tail position even when the match is: its value is still needed as the
  // argument. The saved flags come back before the choice between TailCall and Call.
  TailFlags saved = clear_tail();
  QV_TRY(compile_expr(*list.get(1)));
  set_tail(saved);
  QV_TRY(emit_closure(*set));
  record_span(forms::head_span(list));
  emit(tail().fn_tail ? OpCode::TailCall : OpCode::Call, 1);
  return {};
}

CResult<std::unique_ptr<Compiler::ClauseSet>> Compiler::assemble_match(std::vector<ClauseCompile> clauses) {
  // Plain closures are ruled out, so the patterns go into a template for the machine to match,
  // even for a single clause that just binds a name.
  QV_TRY_ASSIGN(ClauseSet set, assemble_clauses(std::move(clauses), false));
  return std::make_unique<ClauseSet>(std::move(set));
}

// One pattern/body pair as a one-parameter function, appended to `out`.
CResult<void> Compiler::compile_match_clause(const Value& pattern, const Value& body, std::vector<ClauseCompile>& out) {
  QV_TRY(begin_match_clause(pattern, out));
  QV_TRY(compile_expr(body));
  // back() is still this clause, since a match nested in the body collects its clauses in a vector
  // of its own.
  finish_match_clause(out.back());
  return {};
}

CResult<void> Compiler::begin_match_clause(const Value& pattern, std::vector<ClauseCompile>& out) {
  // The function is opened before its pattern compiles, so that the names the pattern binds become
  // locals of this function, where the body finds them.
  push_function(FunctionBuilder::make(intern("match__fn"), 1));
  begin_scope();
  BoundNames bound;
  QV_TRY_ASSIGN(CompiledPattern p, compile_match_pattern(pattern, bound));
  ClauseCompile& c = out.emplace_back();
  c.patterns.push_back(std::move(p));
  c.arity = 1;
  return {};
}

void Compiler::finish_match_clause(ClauseCompile& c) {
  emit(OpCode::Return);
  // Copied before finish_function ends the function they belong to. The lists of the clauses may
  // differ; assemble_clauses merges them, so [a] and [b a] become [a b], and renumbers each
  // clause.
  c.upvalues = current_fn().upvalues;
  c.proto = finish_function();
}

}  // namespace qv
