// Handler clauses run in place: a generator's resumptions leave the
// machine's stacks as deep as its first one did, and the stacks are empty
// after the run.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <tuple>

#include "natives/printer.hpp"
#include "runtime/runtime.hpp"

namespace qv {
namespace {

struct Generator {
  const char* name;
  const char* program;  // probes at yields 10 and 999999 through Probe/probe
  const char* value;
};

void PrintTo(const Generator& g, std::ostream* os) { *os << g.name; }

class InPlace : public ::testing::TestWithParam<Generator> {};

// The sizes of the value, frame and handler stacks at each probe.
using Depths = std::tuple<size_t, size_t, size_t>;

TEST_P(InPlace, ResumptionsKeepTheStacksBounded) {
  const Generator& g = GetParam();
  auto rt = Runtime::with_stdlib();
  ASSERT_TRUE(rt);
  Runtime& r = **rt;
  ASSERT_TRUE(r.eval_str("(def Gen (effect (yield [v]))) (def Probe (effect (probe [i])))"));
  std::map<int64_t, Depths> seen;
  ASSERT_TRUE(r.register_native_handler_by_name("Probe", [&](VM& vm, uint32_t, std::vector<VMValue> args) {
    seen[args.at(0).i()] = {vm.stack.size(), vm.frames.size(), vm.handlers.size()};
    return Result<HandlerAction, VMError>(HandlerAction::resume(VMValue::nil()));
  }));
  auto v = r.eval_str(g.program);
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(value_to_pr_string(r.vm, *v), g.value);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[10], seen[999999]);
  EXPECT_TRUE(r.vm.stack.empty() && r.vm.frames.empty() && r.vm.handlers.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, InPlace,
    ::testing::Values(
        Generator{"Function",
                  "(def s (atom 0))"
                  "(with-handler Gen (fn [v k] (when (#{10 999999} v) (Probe/probe v)) (swap! s + v) (k nil))"
                  "  (dotimes [i 1000000] (Gen/yield i)))"
                  "@s",
                  "499999500000"},
        Generator{"ClauseThatMayStop",
                  "(with-handler [Gen] (do (dotimes [i 1000000] (Gen/yield i)) :end)"
                  "  :handle (yield [v k] (when (#{10 999999} v) (Probe/probe v)) (if (> v 1000000) v (k nil))))",
                  ":end"},
        Generator{"FunctionStoppingEachRun",
                  "(defn run [i] (with-handler Gen (fn [v k] (if (= v 1) v (k nil))) (Gen/yield 0) (Gen/yield 1) :end))"
                  "(loop [i 0 acc 0]"
                  "  (when (#{10 999999} i) (Probe/probe i))"
                  "  (if (< i 1000000) (recur (inc i) (+ acc (run i))) acc))",
                  "1000000"}));

}  // namespace
}  // namespace qv
