// defdata: the code the form emits, the registration it makes while it
// compiles, and its errors.
#include <gtest/gtest.h>

#include <string>

#include "compiler/compiler_test_util.hpp"

namespace qv {
namespace {

using test::Compiled;

// Compiles defdata forms and inspects both results: the code in the returned unit and the type
// left in the machine's registry. Registration happens during compilation, so the registry is read
// straight after ok or err, without running anything. Type ids follow registration order, so the
// type count taken before a form is also the id its type will get. A failing form must leave that
// count unchanged.
class Defdata : public test::CompilerTest {
 protected:
  // Looks a type up by its interned name. When a name was declared more than once, the newest type
  // is returned.
  std::optional<TypeId> type_named(std::string_view name) {
    return vm.type_registry.get_by_name(vm.interner.intern(name));
  }
  // The clauses' patterns of the template a MakeMultiClosure names, one
  // text per clause.
  std::vector<std::string> template_clauses(const Compiled& c, uint16_t constant) {
    // The operand indexes the entry's constants, and that constant is a key into the unit's own
    // heap, not the machine's. std::get throws if the object there is not a ClosureTemplate.
    const auto& t = std::get<ClosureTemplate>(*c.unit.heap.get(c.entry_proto().constants.at(constant).key()));
    std::vector<std::string> out;
    for (const ClauseInfo& ci : *t.clauses) {
      // Clause prototypes must be named, as the name is dereferenced unchecked. With type id 7, a
      // clause might read "A? Const true; Return | variant 7.0/2": type 7, variant 0, two field
      // patterns.
      std::string s = std::string(vm.interner.text(*c.proto(ci.proto_idx).name)) + " " +
                      listing(c, ci.proto_idx) + " |";
      for (const CompiledPattern& p : ci.patterns) {
        if (const auto* v = std::get_if<CompiledPattern::Variant>(&p.node))
          s += " variant " + std::to_string(v->type_id) + "." + std::to_string(v->variant_idx) + "/" +
               std::to_string(v->field_patterns.size());
        else
          s += std::holds_alternative<CompiledPattern::Wildcard>(p.node) ? " _" : " ?";
      }
      out.push_back(s);
    }
    return out;
  }
};

TEST_F(Defdata, EmitsConstructorsThenPredicatesThenNil) {
  Compiled c = ok("(defdata T (A [x y]) (B))");
  // Each definition leaves the stack as it found it: Dup supplies the value DefGlobal uses up and
  // Pop drops the other copy, so the final nil is the form's only result. The templates sit at
  // constants 2, 4 and 6 because the names defined take the entries between them.
  EXPECT_EQ(listing(c, c.entry),
            "MakeClosure 0 0; Dup; DefGlobal 'A; Pop; MakeClosure 1 0; Dup; DefGlobal 'B; Pop; "
            "MakeMultiClosure #2 0; Dup; DefGlobal 'A?; Pop; MakeMultiClosure #4 0; Dup; DefGlobal 'B?; Pop; "
            "MakeMultiClosure #6 0; Dup; DefGlobal 'T?; Pop; Const nil; Return");
  std::optional<TypeId> t = type_named("T");
  ASSERT_TRUE(t);
  // The id depends on how many types the machine already holds, so the expected text is built from
  // the registry's answer.
  std::string id = std::to_string(*t);
  // Constructors: the fields in order, then MakeVariant of type and index.
  EXPECT_EQ(listing(c, 0), "GetLocal 0; GetLocal 1; MakeVariant " + id + " 0; Return");
  EXPECT_EQ(listing(c, 1), "MakeVariant " + id + " 1; Return");
  EXPECT_EQ(c.proto(0).arity, 2);
  EXPECT_EQ(c.proto(1).arity, 0);
  // A variant's predicate has one clause matching that variant, with a pattern for each field,
  // then a catch-all giving false.
  EXPECT_EQ(template_clauses(c, 2), (std::vector<std::string>{"A? Const true; Return | variant " + id + ".0/2",
                                                               "A? Const false; Return | _"}));
  // The type's predicate has one true clause per variant, in declaration order, before the
  // catch-all.
  EXPECT_EQ(template_clauses(c, 6), (std::vector<std::string>{"T? Const true; Return | variant " + id + ".0/2",
                                                               "T? Const true; Return | variant " + id + ".1/0",
                                                               "T? Const false; Return | _"}));
  // No spans are recorded.
  for (const Prototype& p : c.unit.prototypes) EXPECT_TRUE(p.spans.empty());
}

TEST_F(Defdata, RegistersAtCompileTimeWithSingletons) {
  size_t before = vm.type_registry.type_count();
  Compiled c = ok("(defdata Shape (Circle [r]) (Rect [w h]) (Empty))");
  ASSERT_EQ(vm.type_registry.type_count(), before + 1);
  const TypeDef* def = vm.type_registry.get(static_cast<TypeId>(before));
  ASSERT_EQ(def->variants.size(), 3u);
  EXPECT_EQ(vm.interner.text(def->name), "Shape");
  EXPECT_EQ(vm.interner.text(def->variants[1].field_names[1]), "h");
  // Only a variant without fields gets a shared instance made in advance; Circle has a field,
  // Empty has none.
  EXPECT_FALSE(def->variants[0].singleton_key);
  ASSERT_TRUE(def->variants[2].singleton_key);
  // The singleton's key refers to the machine's heap, so it is resolved through vm and not through
  // the compiled unit.
  const auto* single = vm.object_as<VariantInstance>(VMValue::heap(*def->variants[2].singleton_key));
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->type_id(), before);
  EXPECT_EQ(single->variant_index(), 2);
  EXPECT_TRUE(single->fields.empty());

  // A second declaration of the name is a new type; the old one stays.
  ok("(defdata Shape (Circle [r]))");
  EXPECT_EQ(type_named("Shape"), static_cast<TypeId>(before + 1));
  EXPECT_EQ(vm.type_registry.get(static_cast<TypeId>(before))->variants.size(), 3u);
}

TEST_F(Defdata, Errors) {
  // Each row gives the source, the message and the text its span must cover. With no name to point
  // at, the span falls on the head. A docstring is not accepted after the name; it is taken as a
  // malformed variant.
  check_errors({
      {"(defdata)", "invalid syntax: defdata requires a type name", "defdata"},
      {"(defdata 1 (A))", "invalid syntax: defdata name must be a symbol", "1"},
      {"(defdata T \"doc\" (A))", "invalid syntax: variant spec must be a list like (Name [field1 field2])",
       "\"doc\""},
      {"(defdata T (A) [B])", "invalid syntax: variant spec must be a list like (Name [field1 field2])", "[B]"},
      {"(defdata T ())", "invalid syntax: empty variant spec", "()"},
      {"(defdata T (:A))", "invalid syntax: variant name must be a symbol", ":A"},
      {"(defdata T (A x))", "invalid syntax: variant fields must be a vector", "x"},
      {"(defdata T (A [x 1]))", "invalid syntax: field name must be a symbol", "1"},
  });
}

TEST_F(Defdata, AMalformedFormRegistersNothing) {
  size_t before = vm.type_registry.type_count();
  // The first variant is well formed and only the second is bad, so this shows that nothing is
  // registered before the whole form has been checked.
  err("(defdata Bad (Good [x]) (Bad [1]))");
  EXPECT_EQ(vm.type_registry.type_count(), before);
  EXPECT_FALSE(type_named("Bad"));
}

// The registry's limits: the variant index and the type id fit their
// widths or the form fails, registering nothing.
TEST_F(Defdata, TypesAndVariantsBeyondTheirWidthsFail) {
  // variants(2) gives " (V0) (V1)". None has fields, so each variant has a singleton.
  auto variants = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += " (V" + std::to_string(i) + ")";
    return text;
  };
  Compiled c = ok("(defdata Wide" + variants(256) + ")");
  const TypeDef* wide = vm.type_registry.get(*type_named("Wide"));
  ASSERT_EQ(wide->variants.size(), 256u);
  // The last of 256 variants has index 255, the largest an 8-bit index can hold; reading it back
  // from the instance shows it was not cut short.
  EXPECT_EQ(vm.object_as<VariantInstance>(VMValue::heap(*wide->variants[255].singleton_key))->variant_index(), 255);

  size_t before = vm.type_registry.type_count();
  CompileError e = err("(defdata Wider" + variants(257) + ")");
  EXPECT_EQ(e.to_string(), "invalid syntax: too many variants: a data type has at most 256");
  EXPECT_EQ(span_text(e.span), "defdata");
  EXPECT_EQ(vm.type_registry.type_count(), before);

  // Filling the registry directly leaves room for exactly one type. Repeating the name is fine,
  // since each registration makes a new type. The assertion also ends the loop if a registration
  // fails, when the count would stop growing.
  while (vm.type_registry.type_count() < TypeRegistry::kMaxTypes - 1)
    ASSERT_TRUE(vm.type_registry.register_type(vm.interner.intern("Filler"), {}));
  ok("(defdata Last (L))");
  // Ids start at 0, so the last type allowed gets kMaxTypes - 1, and the next declaration must
  // fail.
  EXPECT_EQ(type_named("Last"), static_cast<TypeId>(TypeRegistry::kMaxTypes - 1));
  EXPECT_EQ(err("(defdata Over (O))").to_string(), "invalid syntax: too many data types: at most 65536 can be defined");
  EXPECT_EQ(vm.type_registry.type_count(), TypeRegistry::kMaxTypes);
  EXPECT_FALSE(type_named("Over"));
}

TEST_F(Defdata, NeedsAMachine) {
  Interner interner;
  // Without an environment there is no registry to hold the type, so even a well-formed
  // declaration is refused.
  Compiler c = Compiler::without_env(interner);
  auto r = c.compile(reader::read_str("(defdata T (A))")->at(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid syntax: defdata requires VM context");
}

}  // namespace
}  // namespace qv
