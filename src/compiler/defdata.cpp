// defdata: algebraic data types. The type is registered in the machine as
// the form compiles, and the form's code defines a constructor and a
// predicate per variant and a predicate of the whole type.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compiler/compiler.hpp"
#include "compiler/forms.hpp"
#include "compiler/try.hpp"

namespace qv {

namespace {

// Places the error at the offending element rather than at the head of the whole defdata form.
[[gnu::noinline]] ErrorBox spec_error(std::string_view msg, const Value& element) {
  return syntax_error(msg, element.meta_span());
}

// One variant spec, checked.
struct VariantSpec {
  // Names stay as plain strings here; they are interned only after every spec has passed its
  // checks.
  SharedString name;
  std::vector<SharedString> fields;
};

// Turns (Point [x y]) into the name Point with fields x and y. Metadata is stripped before each
// shape test, while errors keep the unstripped value, whose span is needed.
CResult<VariantSpec> read_variant_spec(const Value& form) {
  const List* spec = form.strip_meta().as_list();
  if (!spec) return fail(spec_error("variant spec must be a list like (Name [field1 field2])", form));
  if (spec->is_empty()) return fail(spec_error("empty variant spec", form));
  const Symbol* name = forms::symbol_of(*spec->first());
  if (!name) return fail(spec_error("variant name must be a symbol", *spec->first()));
  VariantSpec out{name->name, {}};
  // A list holding only a name, such as (Dot), is a variant without fields.
  if (spec->len() < 2) return out;
  const Value::Vector* fields = spec->get(1)->strip_meta().as_vector();
  if (!fields) return fail(spec_error("variant fields must be a vector", *spec->get(1)));
  for (const Value& f : *fields) {
    const Symbol* field = forms::symbol_of(f);
    if (!field) return fail(spec_error("field name must be a symbol", f));
    out.fields.push_back(field->name);
  }
  return out;
}

}  // namespace

// For (defdata Shape (Circle [r]) (Dot)) the emitted code defines Circle, Dot, Circle?, Dot? and
// Shape?, in that order.
CResult<void> Compiler::compile_defdata(const List& list) {
  if (list.len() < 2) return fail(head_error("defdata requires a type name", list));
  const Symbol* type_sym = forms::symbol_of(*list.get(1));
  if (!type_sym) return fail(spec_error("defdata name must be a symbol", *list.get(1)));
  std::vector<VariantSpec> specs;
  for (size_t i = 2; i < list.len(); ++i) {
    QV_TRY_ASSIGN(VariantSpec spec, read_variant_spec(*list.get(i)));
    specs.push_back(std::move(spec));
  }
  // Checked after the specs, so a malformed spec gets its own error even when there is no
  // environment.
  if (!env_) return fail(head_error("defdata requires VM context", list));

  // Every check is done: register the type and make its variants known to
  // the patterns of the rest of the form.
  uint32_t type_name = intern(type_sym->name.view());
  std::vector<VariantDef> defs;
  for (const VariantSpec& s : specs) {
    std::vector<uint32_t> fields;
    for (const SharedString& f : s.fields) fields.push_back(intern(f.view()));
    defs.push_back(VariantDef::make(intern(s.name.view()), std::move(fields)));
  }
  // This takes effect during compilation, not when the emitted code runs, so the type is already
  // registered if a later step fails.
  auto id = env_->register_type(type_name, std::move(defs));
  if (!id) return fail(head_error(id.error(), list));
  DataType type{*id, type_name, {}};
  for (size_t i = 0; i < specs.size(); ++i) {
    uint32_t name = intern(specs[i].name.view());
    auto field_count = static_cast<uint32_t>(specs[i].fields.size());
    // The variant index is the position of the spec. It must follow the order in which defs was
    // filled, because the constructor uses it to look up its field names in the registered type.
    VariantCtor ctor{*id, static_cast<uint8_t>(i), field_count};
    // A variant name seen before is overwritten, so later patterns refer to the newest type that
    // uses it.
    variant_constructors_[name] = ctor;
    type.variants.push_back(DataVariant{name, ctor});
  }

  // Constructors and predicates are emitted only once type.variants is complete, since the
  // predicate of the whole type goes through all of it.
  for (const DataVariant& v : type.variants) QV_TRY(compile_variant_constructor(v));
  for (const DataVariant& v : type.variants) QV_TRY(compile_variant_predicate(v));
  QV_TRY(compile_family_predicate(type));
  // The value of the whole form is nil, whatever it defined.
  return emit_nil();
}

// (Name f0 f1 ...) makes the instance; a variant without fields gives its
// singleton.
CResult<void> Compiler::compile_variant_constructor(const DataVariant& v) {
  // Field names come from the registered type, so this can run only after register_type has
  // succeeded.
  const TypeDef* def = env_->type(v.ctor.type_id);
  const std::vector<uint32_t>& fields = def->variants[v.ctor.variant_idx].field_names;
  push_function(FunctionBuilder::make(v.name, static_cast<uint8_t>(fields.size())));
  begin_scope();
  // Declaring the fields first in the new function gives field k slot k, which the loads below
  // rely on when they use k as the slot.
  for (uint32_t f : fields) QV_TRY(declare_local(f));
  for (size_t k = 0; k < fields.size(); ++k) emit(OpCode::GetLocal, static_cast<uint8_t>(k));
  emit_ab(OpCode::MakeVariant, v.ctor.type_id, v.ctor.variant_idx);
  emit(OpCode::Return);
  // Finishing the constructor makes the enclosing function current again, so the closure and its
  // definition are emitted there.
  uint32_t proto = add_prototype(finish_function());
  // The body reads only its own parameters, hence no upvalues.
  QV_TRY(emit_make_closure(proto, 0));
  return define_and_pop(v.name);
}

// Builds a function of two clauses: for Circle, the function Circle? has one clause giving true
// for that variant and one giving false.
CResult<void> Compiler::compile_variant_predicate(const DataVariant& v) {
  uint32_t name = intern(std::string(interner_->text(v.name)) + "?");
  std::vector<ClauseInfo> clauses;
  QV_TRY_ASSIGN(ClauseInfo match, predicate_clause(name, &v.ctor));
  clauses.push_back(std::move(match));
  // The clause without a variant matches anything, so it has to come after the one that answers
  // true.
  QV_TRY_ASSIGN(ClauseInfo other, predicate_clause(name, nullptr));
  clauses.push_back(std::move(other));
  return emit_predicate(name, std::move(clauses));
}

// Uses one true clause per variant and a final false one, so a type of two variants gets three
// clauses. A type without variants keeps just the last and answers false for everything.
CResult<void> Compiler::compile_family_predicate(const DataType& type) {
  uint32_t name = intern(std::string(interner_->text(type.name)) + "?");
  std::vector<ClauseInfo> clauses;
  for (const DataVariant& v : type.variants) {
    QV_TRY_ASSIGN(ClauseInfo match, predicate_clause(name, &v.ctor));
    clauses.push_back(std::move(match));
  }
  QV_TRY_ASSIGN(ClauseInfo other, predicate_clause(name, nullptr));
  clauses.push_back(std::move(other));
  return emit_predicate(name, std::move(clauses));
}

// A clause of one parameter, "x__match", answering true when it matches the
// variant, or false for anything when there is no variant. The fields are
// not looked at, so they match as wildcards.
CResult<ClauseInfo> Compiler::predicate_clause(uint32_t name, const VariantCtor* ctor) {
  push_function(FunctionBuilder::make(name, 1));
  begin_scope();
  QV_TRY(declare_local(intern("x__match")));
  // The answer is a constant of the clause's own function; the parameter is declared to take the
  // argument but is never read.
  QV_TRY(emit_constant(VMValue::boolean(ctor != nullptr)));
  emit(OpCode::Return);
  ClauseInfo clause;
  clause.arity = 1;
  clause.proto_idx = add_prototype(finish_function());
  if (!ctor) {
    clause.patterns.push_back(CompiledPattern(CompiledPattern::Wildcard{}));
    return clause;
  }
  CompiledPattern::Variant pattern{ctor->type_id, ctor->variant_idx, {}};
  // The pattern gets one default entry per field, so its length agrees with the variant: a variant
  // of two fields gets two.
  pattern.field_patterns.resize(ctor->field_count);
  clause.patterns.push_back(CompiledPattern(std::move(pattern)));
  return clause;
}

// The clauses refer to their functions by prototype index, so each must have been added before
// this point. Their builders are finished by then, and the template becomes a constant of the
// enclosing function.
CResult<void> Compiler::emit_predicate(uint32_t name, std::vector<ClauseInfo> clauses) {
  HeapKey tmpl = heap_.alloc_no_gc(ClosureTemplate{std::make_shared<const std::vector<ClauseInfo>>(std::move(clauses))});
  QV_TRY_ASSIGN(uint16_t idx, add_constant(VMValue::heap(tmpl)));
  emit_ab(OpCode::MakeMultiClosure, idx, 0);
  return define_and_pop(name);
}

// Expects the value to be defined on top of the stack. The name's constant is obtained first, so a
// full constant pool fails before any of the three instructions is emitted.
CResult<void> Compiler::define_and_pop(uint32_t name) {
  QV_TRY_ASSIGN(uint16_t idx, symbol_constant(name));
  emit(OpCode::Dup);
  emit_ab(OpCode::DefGlobal, idx);
  emit(OpCode::Pop);
  return {};
}

}  // namespace qv
