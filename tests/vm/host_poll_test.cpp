// The host's checks while the machine runs: the hook is asked at loops,
// calls and allocations, no more often than its period, and its error halts
// the evaluation past every exn handler, leaving the machine usable.
#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>

#include "runtime/runtime.hpp"

namespace qv {
namespace {

constexpr const char* kEndless = "(loop [i 0] (recur (+ i 1)))";

std::string outcome(Runtime& rt, std::string_view text) {
  auto v = rt.eval_str(text);
  if (!v) return "!" + v.error().display();
  return v->is_int() ? std::to_string(v->i()) : "?";
}

TEST(HostPoll, AFailingHookHaltsPastHandlersAndTheMachineStaysUsable) {
  Runtime rt;
  int calls = 0;
  rt.vm.host.hook = [&]() -> Result<void, VMError> {
    if (++calls < 3) return {};
    return fail(VMError::value_error("stopped by the host"));
  };
  for (const char* text : {kEndless, "(with-handler [exn] (loop [i 0] (recur (+ i 1))) :handle (raise [e k] 0))",
                           "(do (defn fib [n] (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2))))) (fib 60))"}) {
    calls = 0;
    EXPECT_EQ(outcome(rt, text), "!Value error: stopped by the host") << text;
    EXPECT_TRUE(rt.vm.stack.empty() && rt.vm.frames.empty() && rt.vm.handlers.empty());
    EXPECT_FALSE(rt.vm.host.halting());
  }
  rt.vm.host.hook = nullptr;
  EXPECT_EQ(outcome(rt, "(with-handler [exn] (/ 1 0) :handle (raise [e k] 7))"), "7");
}

TEST(HostPoll, TheHookRunsNoMoreOftenThanItsPeriod) {
  Runtime rt;
  int calls = 0;
  rt.vm.host.hook = [&]() -> Result<void, VMError> {
    ++calls;
    return {};
  };
  auto start = HostPoll::Clock::now();
  EXPECT_EQ(outcome(rt, "(loop [i 0] (if (< i 3000000) (recur (+ i 1)) i))"), "3000000");
  auto elapsed = HostPoll::Clock::now() - start;
  EXPECT_GE(calls, 1);
  EXPECT_LE(calls, elapsed / HostPoll::kHookPeriod + 1);
}

TEST(HostPoll, AHaltFromANativeEndsTheEvaluation) {
  Runtime rt;
  ASSERT_TRUE(rt.define_fn("stop", [](VM& vm, NativeArgs) -> NativeResult {
    VMError e = VMError::value_error("stop");
    vm.host.halt(e);
    return fail(e);
  }));
  EXPECT_EQ(outcome(rt, "(with-handler [exn] (stop) :handle (raise [e k] 0))"), "!Value error: stop");
  // Inside the guard of a closure that an error was raised to, the halt ends
  // the run, not the error that the closure then turns away.
  EXPECT_EQ(outcome(rt, "(with-handler exn (fn ([e k :when (stop)] (k 0))) (+ 1 (/ 1 0)))"), "!Value error: stop");
  EXPECT_TRUE(rt.vm.stack.empty() && rt.vm.frames.empty() && rt.vm.handlers.empty());
  // A native that goes on after the halt meets it again at the next point.
  ASSERT_TRUE(rt.define_fn("swallow", [](VM& vm, NativeArgs) -> NativeResult {
    vm.host.halt(VMError::value_error("halted"));
    return VMValue::integer(1);
  }));
  EXPECT_EQ(outcome(rt, "(loop [i (swallow)] (recur i))"), "!Value error: halted");
  EXPECT_EQ(outcome(rt, "(+ 1 2)"), "3");
}

// The machine's points and the loops of natives pay the one budget in the
// same way: outside an evaluation payments never stop and never ask the host;
// inside one, the hook's error makes a payment answer false, and from then
// on every payment does, with that error to read, without asking the hook
// again, until the evaluation ends.
TEST(HostPoll, EveryPaymentGoesOneWay) {
  HostPoll host;
  int calls = 0;
  host.hook = [&]() -> Result<void, VMError> {
    ++calls;
    return fail(VMError::value_error("stopped by the host"));
  };
  for (int i = 0; i < 1000000; ++i) ASSERT_TRUE(host.pay(kTextChunkSteps));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(host.stopped());
  for (int round = 0; round < 2; ++round) {
    HostPoll::Evaluation evaluation(host);
    calls = 0;
    // The hook is first asked a period after the evaluation's first look at
    // the clock; the deadline only keeps a broken budget from looping on.
    auto give_up = HostPoll::Clock::now() + std::chrono::seconds(30);
    bool going = true;
    while (going && HostPoll::Clock::now() < give_up)
      for (int i = 0; i < 1000 && going; ++i) going = pay(&host, 1);
    ASSERT_FALSE(going) << round;
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(host.stopped() && host.halting() && stopped(&host));
    EXPECT_EQ(host.halt_error().display(), "Value error: stopped by the host");
    CountingPayer payer(&host);
    bool counted = true;
    for (uint32_t i = 0; i < CountingPayer::kEvery && counted; ++i) counted = payer.step();
    EXPECT_FALSE(counted);
    EXPECT_FALSE(host.pay() || host.pay(kTextChunkSteps) || host.pay(0));
    EXPECT_EQ(calls, 1);
  }
  EXPECT_FALSE(host.stopped());
  EXPECT_TRUE(host.pay());
}

// Data for the programs below: a long vector, its reverse and its text.
void define_long_data(Runtime& rt) {
  ASSERT_TRUE(rt.eval_str("(do (def v (vec (range 2000000))) (def r (reverse v))"
                          " (def text (join \" \" v)) nil)"));
}

// Each program runs for a long while in one native (without the halt, none
// of them meets another point, so each would end with its count), and the
// host's second check stops it there; the machine is left empty and usable.
void expect_each_halts(Runtime& rt, std::span<const char* const> programs) {
  for (const char* text : programs) {
    int calls = 0;
    rt.vm.host.hook = [&]() -> Result<void, VMError> {
      if (++calls < 2) return {};
      return fail(VMError::value_error("stopped by the host"));
    };
    EXPECT_EQ(outcome(rt, text), "!Value error: stopped by the host") << text;
    EXPECT_TRUE(rt.vm.stack.empty() && rt.vm.frames.empty() && rt.vm.handlers.empty()) << text;
    EXPECT_FALSE(rt.vm.host.halting());
    rt.vm.host.hook = nullptr;
    EXPECT_EQ(outcome(rt, "(+ (count v) (count r) (count (sort [3 1 2])) (count (re-seq #\"a\" \"aa\")))"),
              "4000005")
        << text;
  }
}

// Natives that walk or build millions of elements ask the host in as they go.
TEST(HostPoll, ALongNativeStopsAtTheHostsHalt) {
  Runtime rt;
  define_long_data(rt);
  const char* programs[] = {
      "(count (range 20000000))",
      "(count (repeat 20000000 1))",
      "(count (reverse v))",
      "(reduce + v)",
      "(count (map - v))",
      "(count (filter even? v))",
      "(count (sort (fn [a b] (< b a)) v))",
      "(count (sort > v))",
      "(count (sort r))",
      "(count (sort-by - v))",
      "(count (view-all #x\"/*\" v))",
      "(count (into #{} v))",
      "(count (set v))",
      "(count (re-seq #\"[0-9]+\" text))",
      "(string-length (replace text #\"[0-9]+\" \"n\"))",
      "(count (set text))",
      "(count (drop 1 text))",
      "(count (cons 0 text))",
  };
  expect_each_halts(rt, programs);
}

// Natives over large data that pay the budget (StepBudget) stop there too.
TEST(HostPoll, ALongWalkStopsAtTheHostsHalt) {
  Runtime rt;
  // Two equal vectors of pairs built apart; built before the long data,
  // which every collection of the stress build would walk.
  ASSERT_TRUE(rt.eval_str("(do (defn pairs [] (vec (map (fn [i] [i (str i)]) (range 200000))))"
                          " (def pv (pairs)) (def pw (pairs)) nil)"));
  define_long_data(rt);
  const char* programs[] = {
      "(= pv pw)",
      "(count (conj #{} pv))",
      "(do (def hashed #{pv}) (count hashed))",
      "(string-length (pr-str pv))",
      "(string-length (join \",\" v))",
      "(count (split text \" \"))",
      "(string-length (upper-case text))",
      "(string-length (lower-case text))",
      "(count (read-string (str \"[\" text \"]\")))",
  };
  expect_each_halts(rt, programs);
  // A stopped comparison or hash left nothing behind that a whole one meets,
  // and no value made from a stopped hash was used.
  EXPECT_EQ(outcome(rt, "hashed").substr(0, 1), "!");
  EXPECT_EQ(outcome(rt, "(if (and (= pv pw) (contains? (conj #{} pw) pv) (= (count (set [pv pw])) 1)) 1 0)"), "1");
}

// Queries over many maps pay the budget as they walk.
TEST(HostPoll, ALongQueryStopsAtTheHostsHalt) {
  Runtime rt;
  ASSERT_TRUE(rt.eval_str("(do (def maps (vec (map (fn [i] {:id i :b [i]}) (range 300000)))) nil)"));
  define_long_data(rt);
  const char* programs[] = {
      "(count (view-all #x\"/**/b\" maps))",
      "(count (view-all #x\"/*[.id = -1]\" maps))",
  };
  expect_each_halts(rt, programs);
}

// The outcome of an agent's text: its last form's, as outcome() gives it.
std::string agent_outcome(Runtime& rt, AgentJournal& journal, std::string_view text) {
  auto v = rt.eval_str_agent(text, journal);
  if (!v) return "!" + v.error().display();
  return v->back().value.is_int() ? std::to_string(v->back().value.i()) : "?";
}

// Reading and compiling a long text pay the budget too, and its forms run
// as one evaluation: the halt ends the text, whichever form it meets. So
// does an agent's text.
TEST(HostPoll, ALongTextStopsAtTheHostsHalt) {
  Runtime rt;
  AgentJournal journal;
  std::string many, literal = "(count '[";
  for (int i = 0; i < 300000; ++i) many += "(+ 1 2)\n";
  for (int i = 0; i < 1000000; ++i) literal += "[1 \"a\"] ";
  literal += "])";
  for (bool agent : {false, true}) {
    auto eval = [&](std::string_view text) { return agent ? agent_outcome(rt, journal, text) : outcome(rt, text); };
    for (const std::string* text : {&many, &literal}) {
      int calls = 0;
      rt.vm.host.hook = [&]() -> Result<void, VMError> {
        if (++calls < 2) return {};
        return fail(VMError::value_error("stopped by the host"));
      };
      EXPECT_EQ(eval(*text), "!Value error: stopped by the host") << agent << text->substr(0, 20);
      EXPECT_TRUE(rt.vm.stack.empty() && rt.vm.frames.empty() && rt.vm.handlers.empty());
      EXPECT_FALSE(rt.vm.host.halting());
      rt.vm.host.hook = nullptr;
      EXPECT_EQ(eval("(def a (count '[[1 \"a\"] [1 \"a\"]])) a"), "2") << agent;
    }
  }
  EXPECT_EQ(journal.revisions("a")->size(), 1u);
}

// A collection of a large heap pays the budget as it marks and as it
// sweeps: the host's halt stops it in either, and the machine, its data and
// the collections after are sound. The heap is built directly: a million
// objects held, half a million not.
TEST(HostPoll, ALongCollectionStopsAtTheHostsHalt) {
  constexpr int kPairs = 200000;
  for (bool in_sweep : {false, true}) {
    Runtime rt;
    VVec held;
    for (int i = 0; i < 2 * kPairs; ++i) {
      HeapKey s = rt.vm.heap.alloc_no_gc(StringObj{SharedString(std::to_string(i))});
      HeapKey pair = rt.vm.heap.alloc_no_gc(SeqData{VVec{VMValue::integer(i), VMValue::heap(s)}, SeqKind::Vector});
      if (i % 2 == 0) held.push_back_inplace(VMValue::heap(pair));
    }
    rt.define("big", VMValue::heap(rt.vm.heap.alloc_no_gc(SeqData{std::move(held), SeqKind::Vector})));
    const size_t live = 2 * kPairs + 1;
    bool halted_sweeping = false;
    rt.vm.host.hook = [&]() -> Result<void, VMError> {
      if (in_sweep && !rt.vm.heap.sweep_pending()) return {};
      halted_sweeping = rt.vm.heap.sweep_pending();
      return fail(VMError::value_error("stopped by the host"));
    };
    {
      HostPoll::Evaluation evaluation(rt.vm.host);
      rt.vm.heap.collect(rt.vm.collect_roots());
      EXPECT_TRUE(rt.vm.host.halting()) << in_sweep;
    }
    EXPECT_EQ(halted_sweeping, in_sweep);
    EXPECT_EQ(rt.vm.heap.sweep_pending(), in_sweep);
    EXPECT_TRUE(rt.vm.heap.check(rt.vm.collect_roots()).empty());
    rt.vm.host.hook = nullptr;
    EXPECT_EQ(outcome(rt, "(let [p (nth big 123)] (if (= (str (first p)) (nth p 1)) (count big) 0))"),
              std::to_string(kPairs));
    rt.vm.collect_now();
    EXPECT_FALSE(rt.vm.heap.sweep_pending());
    EXPECT_LE(rt.vm.heap.live_count(), live + 5000) << "the garbage is freed";
    EXPECT_TRUE(rt.vm.heap.check(rt.vm.collect_roots()).empty());
  }
}

}  // namespace
}  // namespace qv
