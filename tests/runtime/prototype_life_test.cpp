// The machine's prototypes live as long as something can still run them: a
// full collection empties the others and their numbers are reused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "natives/printer.hpp"
#include "runtime/runtime.hpp"

namespace qv {
namespace {

void collect_full(Runtime& rt) { rt.vm.heap.collect(rt.vm.collect_roots()); }

std::string eval_text(Runtime& rt, const std::string& src) {
  auto v = rt.eval_str(src);
  if (!v) return "error: " + v.error().display();
  return value_to_pr_string(rt.vm, *v);
}

// Forms that leave nothing behind leave no prototype and no constant: the
// table and the heap stay as they were, however many such forms run.
TEST(PrototypeLife, FormsThatLeaveNothingLeaveNoPrototypes) {
  auto rt = std::move(*Runtime::with_stdlib());
  collect_full(*rt);
  const size_t table = rt->vm.prototypes.size();
  const size_t live = rt->vm.live_prototypes();
  const size_t objects = rt->vm.heap.live_count();
  for (int i = 0; i < 3000; ++i) {
    std::string n = std::to_string(i);
    ASSERT_EQ(eval_text(*rt, "(count [\"text " + n + "\" (fn [] " + n + ") ((fn [x] (* x 2)) " + n + ")])"), "3");
  }
  collect_full(*rt);
  EXPECT_EQ(rt->vm.live_prototypes(), live);
  EXPECT_LE(rt->vm.prototypes.size(), table + 8);
  EXPECT_LE(rt->vm.heap.live_count(), objects + 16);
}

// Forms that make no object still make prototypes, and those bring the
// full collection that frees them: no collection is asked for here.
TEST(PrototypeLife, PrototypesAloneBringTheCollectionThatFreesThem) {
  Runtime rt;
  for (int i = 0; i < 30'000; ++i) ASSERT_EQ(eval_text(rt, "(+ 1 2)"), "3");
  EXPECT_LT(rt.vm.prototypes.size(), size_t{12'000});
  EXPECT_GT(rt.vm.heap.full_collections(), size_t{0});
}

// Every way a prototype can still be run keeps it: the definitions below
// are used after full collections and after forms that reuse the numbers
// the dead prototypes left.
TEST(PrototypeLife, WhatCanStillRunKeepsItsPrototypes) {
  auto rt = std::move(*Runtime::with_stdlib());
  struct Case {
    const char* name;
    const char* define;
    const char* use;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"a global function", "(defn twice [x] (* 2 x))", "(twice 21)", "42"},
      {"a closure inside data", "(def fs {:f (fn [x] (+ x 1))})", "((:f fs) 41)", "42"},
      {"a function whose closures are made later", "(defn mk [n] (fn [] (fn [] n)))", "(((mk 42)))", "42"},
      {"clauses with a guard",
       "(defn sign ([x :when (neg? x)] :neg) ([x :when (zero? x)] :zero) ([x] :pos))", "[(sign -1) (sign 0) (sign 5)]",
       "[:neg :zero :pos]"},
      {"a macro", "(defmacro twice-of [x] (list '* 2 x))", "(twice-of 21)", "42"},
      {"a macro defined and used in one form", "(do (defmacro inc-of [x] (list '+ 1 x)) (def seven (inc-of 6)))",
       "[seven (inc-of 41)]", "[7 42]"},
      {"a continuation kept unresumed, holding its form's frame",
       "(do (def E (effect (op [x]))) (def saved (atom nil)) "
       "(with-handler [E] (+ 100 (E/op 1)) :handle (op [x k] (reset! saved k) :kept)))",
       "(@saved 5)", "105"},
  };
  for (const Case& c : cases) ASSERT_EQ(eval_text(*rt, c.define).rfind("error", 0), std::string::npos) << c.name;
  for (int round = 0; round < 3; ++round) {
    collect_full(*rt);
    // Forms that die at once, taking the numbers the dead ones left.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(eval_text(*rt, "((fn [a] ((fn [b] (+ a b)) 1)) 1)"), "2");
    collect_full(*rt);
  }
  for (const Case& c : cases) EXPECT_EQ(eval_text(*rt, c.use), c.want) << c.name;
}

}  // namespace
}  // namespace qv
