// What forms do to the runtime while they compile: macros kept from one
// evaluation to the next, types registered by defdata, and the conversion
// of data between source forms and the machine's values for macros.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "natives/printer.hpp"
#include "runtime/compile_env.hpp"
#include "runtime/runtime.hpp"

namespace qv {
namespace {

class CompileTime : public ::testing::Test {
 protected:
  std::string eval(std::string_view text) {
    auto v = rt.eval_str(text);
    if (!v) return "!" + v.error().display();
    return value_to_pr_string(rt.vm, *v);
  }
  bool has_macro(std::string_view name) { return rt.macros.contains(rt.vm.interner.intern(name)); }
  void collect() { rt.vm.heap.collect(rt.vm.collect_roots()); }
  Runtime rt;
};

TEST_F(CompileTime, MacrosServeLaterEvaluations) {
  EXPECT_EQ(eval("(defmacro twice [x] (list (quote do) x x))"), "nil");
  EXPECT_TRUE(has_macro("twice"));
  collect();
  EXPECT_EQ(eval("(twice (def n 5))"), "5");
  EXPECT_EQ(eval("(macroexpand (twice 1))"), "(do 1 1)");
  // The runtime's macro closures are roots of the machine.
  std::vector<HeapKey> roots = rt.vm.external_roots;
  EXPECT_NE(std::find(roots.begin(), roots.end(), rt.macros.at(rt.vm.interner.intern("twice"))), roots.end());
}

TEST_F(CompileTime, AFormThatFailsToCompileLeavesTheTableAsItWas) {
  EXPECT_EQ(eval("(defmacro keep [] 1)"), "nil");
  MacroTable before = rt.macros;
  EXPECT_EQ(eval("(do (defmacro m [] 1) (m) (defmacro))"),
            "!compile error: invalid syntax: defmacro requires a name and parameter vector");
  EXPECT_EQ(eval("(do (defmacro keep [] 2) (if))"), "!compile error: invalid syntax: if requires a test expression");
  EXPECT_EQ(rt.macros, before);
  EXPECT_EQ(rt.vm.external_roots.size(), 1u);
  collect();
  EXPECT_EQ(eval("(keep)"), "1");
  EXPECT_EQ(eval("(m)"), "!Undefined variable: m");
  // A form that compiles and then fails keeps its macros.
  EXPECT_EQ(eval("(do (defmacro later [] 3) (/ 1 0))"), "!Division by zero");
  EXPECT_EQ(eval("(later)"), "3");
  EXPECT_TRUE(rt.vm.stack.empty() && rt.vm.frames.empty());
}

TEST_F(CompileTime, ATypeStaysRegisteredWhenItsFormFailsLater) {
  size_t before = rt.vm.type_registry.type_count();
  EXPECT_EQ(eval("(do (defdata K (KA [v])) (if))"), "!compile error: invalid syntax: if requires a test expression");
  EXPECT_EQ(rt.vm.type_registry.type_count(), before + 1);
  // Patterns know the variant; its globals were never defined.
  EXPECT_EQ(eval("(match 5 (KA v) v _ :other)"), ":other");
  EXPECT_EQ(eval("(KA 1)"), "!Undefined variable: KA");
  // A malformed form registers nothing.
  EXPECT_EQ(eval("(defdata Bad (Good [x]) (1))"), "!compile error: invalid syntax: variant name must be a symbol");
  EXPECT_EQ(rt.vm.type_registry.type_count(), before + 1);
}

TEST_F(CompileTime, AVariantWithoutFieldsIsOneInstance) {
  auto v = rt.eval_str("(defdata S (E) (F [x])) [(E) (E) ((fn [] (E)))]");
  ASSERT_TRUE(v);
  const SeqData* items = rt.vm.seq_of(*v);
  ASSERT_NE(items, nullptr);
  HeapKey single = *rt.vm.type_registry.get(*rt.vm.type_registry.get_by_name(rt.vm.interner.intern("S")))
                        ->variants[0]
                        .singleton_key;
  for (const VMValue& e : items->data) EXPECT_EQ(e.key(), single);
  collect();
  EXPECT_NE(rt.vm.heap.get(single), nullptr);  // the registry keeps it alive
  EXPECT_EQ(eval("(E? (E))"), "true");
}

// ---------------------------------------------------------------------------
// Data between source forms and machine values
// ---------------------------------------------------------------------------

class SourceValues : public CompileTime {
 protected:
  // The text of a converted machine value, or "!" and the reason.
  std::string back(VMValue v) {
    auto r = env.to_source_value(v);
    if (!r) return "!" + r.error();
    return show(*r);
  }
  // Symbols and keywords show their parts: ns|name.
  static std::string show(const Value& v) {
    if (const Symbol* s = v.as_symbol()) return "sym " + (s->ns ? s->ns->str() + "|" : "") + s->name.str();
    if (const Keyword* k = v.as_keyword()) return "kw " + (k->ns ? k->ns->str() + "|" : "") + k->name.str();
    return std::string(v.type_name());
  }
  VMValue store(HeapObject o) { return VMValue::heap(rt.vm.heap.alloc_no_gc(std::move(o))); }
  uint32_t id(std::string_view text) { return rt.vm.interner.intern(text); }
  VmCompileEnv env{rt.vm};
};

TEST_F(SourceValues, NamesSplitAtTheFirstSlash) {
  EXPECT_EQ(back(VMValue::symbol(id("a/b/c"))), "sym a|b/c");
  EXPECT_EQ(back(VMValue::symbol(id("/"))), "sym /");
  EXPECT_EQ(back(VMValue::symbol(id("/a"))), "sym |a");
  EXPECT_EQ(back(VMValue::symbol(id("a/"))), "sym a|");
  EXPECT_EQ(back(VMValue::symbol(id("plain"))), "sym plain");
  EXPECT_EQ(back(VMValue::keyword(id("ns/k"))), "kw ns|k");
  EXPECT_EQ(back(store(KeyBox{VMValue::keyword(id("boxed"))})), "kw boxed");
}

TEST_F(SourceValues, ValuesWithoutASourceForm) {
  const std::pair<VMValue, const char*> cases[] = {
      {VMValue::native(0), "!cannot convert native function to AST"},
      {VMValue::heap(HeapKey{999, 1}), "!invalid heap reference"},
      {store(Closure{}), "!cannot convert closure to AST"},
      {store(ClosureTemplate{}), "!cannot convert closure template to AST"},
      {store(Box<Continuation>(Continuation{})), "!cannot convert continuation to AST"},
      {store(AtomCell{}), "!cannot convert atom to AST"},
      {store(OpticKind{optic::Each{}}), "!cannot convert optic to AST"},
      {store(Effect{}), "!cannot convert effect to AST"},
      {store(VariantInstance{}), "!cannot convert variant to AST"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(back(cases[i].first), cases[i].second) << i;
  // A part without a source form fails the whole.
  VMValue items[] = {VMValue::integer(1), store(AtomCell{})};
  EXPECT_EQ(back(rt.vm.make_seq(VVec::from_range(items, items + 2), SeqKind::List)), "!cannot convert atom to AST");
}

// Both directions stop at the compiler's nesting limit instead of
// exhausting the native stack, and shared parts convert once.
TEST_F(SourceValues, DeepAndSharedData) {
  Value deep = Value::integer(1);
  for (int i = 0; i < 1500; ++i) deep = Value::vector(Value::Vector::from_range(&deep, &deep + 1));
  auto in = env.to_machine_value(deep);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().to_string(), "invalid syntax: form nested too deeply");

  VMValue chain = VMValue::integer(1);
  for (int i = 0; i < 1500; ++i) chain = rt.vm.make_seq(VVec::from_range(&chain, &chain + 1), SeqKind::List);
  EXPECT_EQ(back(chain), "!form nested too deeply");

  // 64 levels of doubling: 2^64 leaves as a tree, 64 objects in the heap.
  VMValue doubled = VMValue::integer(1);
  for (int i = 0; i < 64; ++i) {
    VMValue pair[] = {doubled, doubled};
    doubled = rt.vm.make_seq(VVec::from_range(pair, pair + 2), SeqKind::Vector);
  }
  EXPECT_EQ(back(doubled), "vector");

  // A shared part first met high up must still fit where it is met again.
  VMValue part = VMValue::integer(1);
  for (int i = 0; i < 900; ++i) part = rt.vm.make_seq(VVec::from_range(&part, &part + 1), SeqKind::List);
  VMValue low = part;
  for (int i = 0; i < 200; ++i) low = rt.vm.make_seq(VVec::from_range(&low, &low + 1), SeqKind::List);
  VMValue both[] = {part, low};
  EXPECT_EQ(back(rt.vm.make_seq(VVec::from_range(both, both + 2), SeqKind::List)), "!form nested too deeply");
  VMValue fits[] = {part, part};
  EXPECT_EQ(back(rt.vm.make_seq(VVec::from_range(fits, fits + 2), SeqKind::List)), "list");
}

}  // namespace
}  // namespace qv
