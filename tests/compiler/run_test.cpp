// Compiled code run on the virtual machine (without the stdlib): the cases
// where what the code does depends on how it was compiled.
#include <gtest/gtest.h>

#include <string>

#include "natives/printer.hpp"
#include "runtime/runtime.hpp"

namespace qv {
namespace {

struct RunCase {
  const char* text;
  const char* value;  // the readable form of the last form's value
};

void check_runs(const std::vector<RunCase>& cases) {
  for (const RunCase& c : cases) {
    Runtime rt;
    auto v = rt.eval_str(c.text);
    if (!v) {
      ADD_FAILURE() << c.text << " failed: " << v.error().display();
      continue;
    }
    EXPECT_EQ(value_to_pr_string(rt.vm, *v), c.value) << c.text;
  }
}

TEST(CompiledCode, TailPositionAndRecur) {
  check_runs({
      // The match in a loop that is an operand returns into the addition.
      {"(+ 1 (loop [x 1] (match x 1 10)))", "11"},
      {"(loop [x 1] (match x 1 10))", "10"},
      {"(loop [x (let [t 1] t)] (if (< x 3) (recur (+ x 1)) x))", "3"},
      {"(loop [i 0 acc []] (if (< i 3) (recur (+ i 1) [acc i]) acc))", "[[[[] 0] 1] 2]"},
      {"((fn [n acc] (if (< n 1) acc (recur (- n 1) (+ acc n)))) 100 0)", "5050"},
      {"((fn [a & r] (if (< a 3) (recur (+ a 1) r) [a r])) 0 1 2)", "[3 (1 2)]"},
      {"(def x (match 1 1 :a))", ":a"},
      {"(do (defn f [v] (match v 0 :zero n (f (- n 1)))) (f 5000))", ":zero"},
  });
}

TEST(CompiledCode, GlobalsDefinedByTheSameForm) {
  check_runs({
      // Neither def of a runs; b must not be read from a guessed slot.
      {"(do (if false (def a 1)) (def b 2) b)", "2"},
      {"(do (def f (fn [] (def g 5))) (def h 7) [h (f) g])", "[7 5 5]"},
      {"(do (defn fact [n] (if (< n 2) 1 (* n (fact (- n 1))))) (fact 10))", "3628800"},
  });
}

TEST(CompiledCode, Operators) {
  check_runs({
      {"(- 10 2 3)", "5"},
      {"(mod -7 2)", "-1"},
      {"(let [+ -] (+ 5 2))", "7"},
      {"[(and 1 nil 2) (and 1 2) (or nil false) (or nil 3) (and) (or)]", "[nil 2 false 3 true nil]"},
      {"[(if nil 1) (if true 1 2 3)]", "[nil 1]"},
      {"(assert true)", "nil"},
  });
}

TEST(CompiledCode, ClosuresAndClauses) {
  check_runs({
      {"((((fn [a] (fn [] (fn [] a))) 7)))", "7"},
      {"(((fn [a b] (fn ([x] b) ([x y] [a b x y]))) 1 2) 3 4)", "[1 2 3 4]"},
      {"(((fn [a b] (fn ([x] b) ([x y] [a b x y]))) 1 2) 3)", "2"},
      {"(((fn [lim] (fn ([x :when (< x lim)] :small) ([x] :big))) 5) 9)", ":big"},
      {"((fn [a b] (match a 1 b 2 a)) 1 :b)", ":b"},
      {"((fn [a b] (match a 1 b 2 a)) 2 :b)", "2"},
  });
}

TEST(CompiledCode, Patterns) {
  check_runs({
      {"(let [[a b & r :as all] [1 2 3 4]] [a b r all])", "[1 2 [3 4] [1 2 3 4]]"},
      {"((fn [[a & r]] r) [1 2 3])", "(2 3)"},
      {"(let [{:keys [a b] :or {b a}} {:a 1}] b)", "1"},
      {"[((fn [{:keys [a] :or {a (+ 1 2)}}] a) {}) (let [{:keys [a] :or {a (+ 1 2)}} {}] a)]", "[(+ 1 2) 3]"},
      {"[((fn [{:strs [a] :or {a 0}}] a) {}) ((fn [{:strs [a] :or {a 0}}] a) {\"a\" 5})]", "[0 5]"},
      {"[((fn [{x :k :or {:k 0}}] x) {}) ((fn [{x :k :or {x 0}}] x) {})]", "[0 nil]"},
      // A string :or key serves the entry whose lookup key is that string.
      {"[((fn [{x \"k\" :or {\"k\" 0}}] x) {}) ((fn [{x \"k\" :or {\"k\" 0}}] x) {\"k\" 1})]", "[0 1]"},
      {"(match 'b ns/b 1 _ 2)", "1"},
      {"(match nil [a] a _ 0)", "0"},
      {"((fn [[x :as x]] x) [1])", "[1]"},
  });
}

TEST(CompiledCode, Quotation) {
  check_runs({
      {"'(a [b] {:k 1})", "(a [b] {:k 1})"},
      {"(get '{\"a\" 1} \"a\")", "1"},
      {"('#{\"a\"} \"a\")", "\"a\""},
      {"(let [xs '(2 3)] `(a ~@xs b))", "(a 2 3 b)"},
      {"(let [xs [2 3]] `[1 ~@xs])", "[1 2 3]"},
      {"`(a ~@nil b)", "(a b)"},
      {"`(let [a# 1 b# a#] b#)", "(let [a__1__auto 1 b__2__auto a__1__auto] b__2__auto)"},
      {"`{:k ~x}", "{:k (unquote x)}"},
      {"`()", "()"},
  });
}

TEST(CompiledCode, RuntimeErrorsKeepTheirSpans) {
  Runtime rt;
  auto v = rt.eval_str("(do 1\n  (undefined-fn 2))");
  ASSERT_FALSE(v);
  ASSERT_TRUE(v.error().is_runtime());
  const auto& e = std::get<RichVMError>(v.error().error);
  ASSERT_TRUE(e.span);
  EXPECT_EQ(e.span->line, 1u);
}

}  // namespace
}  // namespace qv
