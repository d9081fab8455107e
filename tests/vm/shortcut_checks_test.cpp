// The GC-stress build's checks of the in-place shortcuts: each compiler proof
// is forced wrong on compiled code (a prototype's flag set, a read patched
// into the loop body), and the check ends the process naming the holder.
// The same programs, left as compiled, run to their values.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "heap/opcode.hpp"
#include "natives/printer.hpp"
#include "runtime/runtime.hpp"

namespace qv {
namespace {

#if QUORVEL_GC_STRESS
constexpr bool kChecked = true;
#else
constexpr bool kChecked = false;
#endif

Prototype& prototype_named(Runtime& rt, std::string_view name) {
  for (Prototype& p : rt.vm.prototypes)
    if (p.name && rt.vm.interner.text(*p.name) == name) return p;
  ADD_FAILURE() << "no prototype " << name;
  return rt.vm.prototypes.front();
}

std::string eval(Runtime& rt, std::string_view text) {
  auto v = rt.eval_str(text);
  return v ? value_to_pr_string(rt.vm, *v) : "!" + v.error().display();
}

// A loop in f reads q where the accumulator's analysis allows no read; the
// patch makes that read one of the accumulator (slot 2), as a missed read
// would compile.
struct AccumulatorCase {
  const char* name;
  const char* f;
  const char* value;  // (f 0) as compiled
  const char* fired;  // the check's message once the read is patched
};

void PrintTo(const AccumulatorCase& c, std::ostream* os) { *os << c.name; }

class AccumulatorCheck : public ::testing::TestWithParam<AccumulatorCase> {};

TEST_P(AccumulatorCheck, FiresOnAMissedRead) {
  if (!kChecked) GTEST_SKIP() << "the checks are made in the GC-stress build";
  const AccumulatorCase& c = GetParam();
  Runtime rt;
  ASSERT_TRUE(rt.eval_str("(def box (atom nil)) (def E (effect (op [x])))"));
  ASSERT_TRUE(rt.eval_str(c.f));
  EXPECT_EQ(eval(rt, "(count (f 0))"), c.value);
  Prototype& f = prototype_named(rt, "f");
  size_t patched = 0;
  for (uint32_t& w : f.code) {
    if (w == encode(OpCode::GetLocal, 0)) w = encode(OpCode::GetLocal, 2), ++patched;
  }
  ASSERT_EQ(patched, 1u);
  EXPECT_DEATH(eval(rt, "(count (f 0))"), c.fired);
}

INSTANTIATE_TEST_SUITE_P(
    Shortcuts, AccumulatorCheck,
    ::testing::Values(
        AccumulatorCase{"AnotherLoopSlot",
                        "(defn f [q] (loop [i 0 m {} prev nil] (if (= i 6) m (recur (+ i 1) (assoc m i i) q))))",
                        "6", "accumulator HeapKey\\(.*\\), about to change in place, is also held by local slot 3 of frame 1 \\(f\\)"},
        AccumulatorCase{"AnAtom",
                        "(defn f [q] (loop [i 0 m {}] (if (= i 6) m (recur (+ i 1) (assoc m i (do (reset! box q) i))))))",
                        "6", "accumulator .* is also held by an atom HeapKey"},
        AccumulatorCase{"AnotherOperand",
                        "(defn f [q] (loop [i 0 v []] (if (= i 6) v (recur (+ i 1) (conj v q)))))", "6",
                        "accumulator .* is also held by an operand of frame 1 \\(f\\)"},
        // The continuation's copy of f's frame holds the loop slot and the
        // operand, which it never reads again, and the read as well.
        AccumulatorCase{"AKeptContinuation",
                        "(defn f [q] (loop [i 0 v []] (if (= i 6) v (recur (+ i 1) (conj v (with-handler [E] "
                        "(nth [q (E/op i)] 1) :handle (op [x k] (reset! box k) x)))))))",
                        "6", "accumulator .* is also held by a continuation HeapKey"},
        // Long enough for the walk to remember the vector's hash.
        AccumulatorCase{"ARememberedHash",
                        "(defn f [q] (loop [i 0 v []] (if (= i 40) v (recur (+ i 1) (conj v (count #{[q]}))))))",
                        "40", "accumulator .* has a remembered plain hash"}),
    [](const auto& info) { return std::string(info.param.name); });

// on-op, a handler's clause, is marked as reading its continuation only to
// call it, whatever it does with it: its continuation's object is recycled
// when it returns.
struct ContinuationCase {
  const char* name;
  const char* on_op;
  const char* fired;  // nullptr: the mark is true, and the run gives 190
};

void PrintTo(const ContinuationCase& c, std::ostream* os) { *os << c.name; }

class ContinuationCheck : public ::testing::TestWithParam<ContinuationCase> {};

TEST_P(ContinuationCheck, FiresOnAMissedHolder) {
  if (!kChecked) GTEST_SKIP() << "the checks are made in the GC-stress build";
  const ContinuationCase& c = GetParam();
  Runtime rt;
  ASSERT_TRUE(rt.eval_str("(def box (atom nil)) (def E (effect (op [x])))"));
  ASSERT_TRUE(rt.eval_str(c.on_op));
  ASSERT_TRUE(rt.eval_str(
      "(defn run [n] (loop [i 0 acc 0] (if (= i n) acc (recur (+ i 1) (+ acc (with-handler E on-op (E/op i)))))))"));
  prototype_named(rt, "on-op").continuation_only_called = true;
  if (!c.fired) {
    EXPECT_EQ(eval(rt, "(run 20)"), "190");
    return;
  }
  EXPECT_DEATH(eval(rt, "(run 20)"), c.fired);
}

INSTANTIATE_TEST_SUITE_P(
    Shortcuts, ContinuationCheck,
    ::testing::Values(
        ContinuationCase{"OnlyCalled", "(defn on-op [x k] (k x))", nullptr},
        ContinuationCase{"NeverRead", "(defn on-op [x k] x)", nullptr},
        ContinuationCase{"AnAtom", "(defn on-op [x k] (reset! box k) (k x))",
                         "continuation HeapKey\\(.*\\), recycled as its clause's frame returns, is still held by an atom"},
        ContinuationCase{"AGlobal", "(defn on-op [x k] (def kept k) (k x))", "is still held by the global kept"},
        ContinuationCase{"AClosure", "(defn on-op [x k] (reset! box (fn [] k)) (k x))",
                         "is still held by a closure HeapKey"},
        ContinuationCase{"TheClausesValue", "(defn on-op [x k] k)", "is still held by the clause's value"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
