// over: single steps, paths, deep walks and first-match updates.
#include "optics_test_util.hpp"

namespace qv::testing {
namespace {

using OpticOverTest = OpticEvalTest;

// A key step hands the old value to the function, or nil when the key is absent, and stores what
// comes back. So the wrapping function turns {} into {:a [nil]}, and (always 0) turns nil into {:a
// 0}.
TEST_F(OpticOverTest, KeyAndIndexSteps) {
  // Nil counts as an empty map for a key step but is no sequence for an index step, hence the
  // error for (over 0 inc nil). Index -1 counts from the end, and a list stays a list.
  check({
      {"(over :a inc {:a 1})", "{:a 2}"},
      {"[(over :a (always 0) {}) (over :a (always 0) nil)]", "[{:a 0} {:a 0}]"},
      {"(over :a (fn [x] [x]) {})", "{:a [nil]}"},
      {"(over :a inc 5)", kTypeError + "key optic requires a map or variant"},
      {"(over :a inc #{1})", kTypeError + "key optic requires a map or variant"},
      {"(over \"a\" inc {\"a\" 1})", "{\"a\" 2}"},
      {"(get (over (str \"a\") inc {\"a\" 1}) \"a\")", "2"},
      {"[(over 1 inc [1 2 3]) (over -1 inc '(1 2 3))]", "[[1 3 3] (1 2 4)]"},
      {"(over 0 inc {})", kTypeError + "index optic requires a sequence"},
      {"(over 0 inc nil)", kTypeError + "index optic requires a sequence"},
      {"(over :a inc)", "error: Wrong number of arguments: expected 3, got 2"},
      {"(over :a inc {} 1)", "error: Wrong number of arguments: expected 3, got 4"},
      {"(over {} inc {})", kTypeError + "expected an optic"},
  });
}

// boom looks up an undefined name, so a single call would turn the expected value into an error
// text. Both 5 and -3 lie outside a vector of two. {:a nil} is left alone under _first because a
// nil value is no focus there.
TEST_F(OpticOverTest, OutOfRangeAndFailedTestsCallNothing) {
  // boom fails when called: these updates must not call it.
  check({
      {"[(over 5 boom [1 2]) (over -3 boom [1 2])]", "[[1 2] [1 2]]"},
      {"(over (_slice 3 1) boom [1 2 3])", "[1 2 3]"},
      {"(over _some boom nil)", "nil"},
      {"(over (filtered :done) boom [1])", "[1]"},
      {"(over (_first :a) boom {:a nil})", "{:a nil}"},
      {"(over (_first each) boom [])", "[]"},
      {"(over (_first each) boom #{1})", "#{1}"},
      {"(over {} boom {})", kTypeError + "expected an optic"},
  });
}

// Negative slice bounds count from the end: -2 on three elements starts at index 1, so [1 2 3]
// becomes [1 3 4]. An end past the length, 9 for two elements, is cut to it, and a start after the
// end selects nothing.
TEST_F(OpticOverTest, SliceEachValsKeys) {
  // Results that collide merge: both members of #{1 2} mapped to 0 leave #{0}. Both values in the
  // _keys case are 1, so it does not depend on which entry survives. Results with two entries are
  // compared by = in the source, which keeps print order out of the test.
  check({
      {"[(over (_slice 1 nil) inc [1 2 3]) (over (_slice -2 nil) inc [1 2 3]) (over (_slice 3 1) inc [1 2 3])]",
       "[[1 3 4] [1 3 4] [1 2 3]]"},
      {"(over (_slice 0 9) inc '(1 2))", "(2 3)"},
      {"(over (_slice 0 1) inc {})", kTypeError + "slice optic requires a sequence"},
      {"[(over each inc '(1 2)) (over each inc [])]", "[(2 3) []]"},
      {"(= (over each inc #{1 2}) #{2 3})", "true"},
      {"(over each (always 0) #{1 2})", "#{0}"},
      {"(over each (fn [x] (str x)) #{1})", "#{\"1\"}"},
      {"(over each inc {:a 1})", kTypeError + "each optic requires a sequence or set"},
      {"(= (over _vals inc {:a 1 :b 2}) {:a 2 :b 3})", "true"},
      {"(over _vals inc [1])", kTypeError + "vals optic requires a map"},
      {"(get (over _keys (fn [k] (str k)) {:a 1}) \":a\")", "1"},
      {"(over _keys (always :x) {:a 1 :b 1})", "{:x 1}"},
      {"(over _keys inc nil)", kTypeError + "keys optic requires a map"},
  });
}

// _some skips nil alone: false is a focus, so (always 1) replaces it. A keyword given to filtered
// is looked up in the target, and a vector simply fails that test without an error.
TEST_F(OpticOverTest, SomeTestsAndLenses) {
  // With [:g] as target the getter gives :g, the function gives [:f :g], and the setter receives
  // the old target and that value, hence [[:g] [:f :g]]. boom takes one argument, so as a setter
  // it fails on the argument count before its body runs.
  check({
      {"[(over _some inc nil) (over _some (always 1) false)]", "[nil 1]"},
      {"(over (*> each (filtered :done)) (always 0) [{:done true} {:done false}])", "[0 {:done false}]"},
      {"(over (filtered :done) (always 0) [1])", "[1]"},
      {"(over (_when odd) inc 3)", "4"},
      {"(over (lens (fn [s] (get s :a)) (fn [s v] (sett :a v s))) inc {:a 1})", "{:a 2}"},
      // the getter's value goes to f, f's value to the setter
      {"(over (lens (fn [s] (get s 0)) (fn [s v] [s v])) (fn [x] [:f x]) [:g])", "[[:g] [:f :g]]"},
      {"(over (lens (fn [s] s) boom) inc 1)", "error: Wrong number of arguments: expected 1, got 2"},
      {"(over (lens (fn [s] s) (fn [s v] (boom v))) inc 1)", "error: Undefined variable: no-such-fn"},
  });
}

// Only the last key step may fill in a missing value. [:a :b] on {} ends with :b on nil and builds
// {:a {:b 0}}, but in [:a :b :c] the middle step :b meets nil and fails. Middle steps also have
// their own error wording, without "optic", and the cases pin both.
TEST_F(OpticOverTest, Paths) {
  // each updates a set as a single step but refuses one in the middle of a path. Nested paths act
  // as if written flat, so [[:a] [[:b]]] equals [:a :b] in effect.
  check({
      {"[(over [] inc 1) (over [:a :b] inc {:a {:b 1}}) (over [:a :b] (always 0) {})]",
       "[2 {:a {:b 2}} {:a {:b 0}}]"},
      {"(over [:a :b :c] (always 0) {})", kTypeError + "key requires map or variant"},
      {"(over [:a 0] inc {:a 5})", kTypeError + "index optic requires a sequence"},  // a single last step
      {"(over [:a 0 :b] inc {:a 5})", kTypeError + "index requires sequence"},
      {"[(over [each :n] inc [{:n 1} {:n 2}]) (over [each :n] inc '({:n 1}))]", "[[{:n 2} {:n 3}] ({:n 2})]"},
      {"(over [each :n] inc #{{:n 1}})", kTypeError + "each requires sequence"},
      {"(over [_vals :n] inc {:x {:n 1}})", "{:x {:n 2}}"},
      {"(over [_vals :n] inc [1])", kTypeError + "vals requires map"},
      {"(over [_keys 0] inc {[1] :v})", "{[2] :v}"},
      {"(over [(_slice 1 nil) :n] inc [{:n 1} {:n 2}])", "[{:n 1} {:n 3}]"},
      {"(over [_some :a] inc nil)", "nil"},
      {"(= (over [(filtered :ok) :n] inc {:ok 1 :n 1}) {:ok 1 :n 2})", "true"},
      {"(= (over [(filtered :ok) :n] inc [{:ok 1 :n 1}]) [{:ok 1 :n 1}])", "true"},  // tests the vector itself
      {"(= (over [each (filtered :ok) :n] inc [{:ok true :n 1} {:n 1}]) [{:ok true :n 2} {:n 1}])", "true"},
      {"(over [[:a] [[:b]]] inc {:a {:b 1}})", "{:a {:b 2}}"},
      {"(over (*> (*> :a) (*> (*> :b))) inc {:a {:b 1}})", "{:a {:b 2}}"},
      {"(over [(lens (fn [s] (get s 0)) (fn [s v] (sett 0 v s))) :a] inc [{:a 1}])", "[{:a 2}]"},
  });
}

// The function runs on a node first, and the walk then enters what it returned: in [1] the element
// becomes [2 2], and each 2 is visited in turn and becomes 3. Map values are visited but keys are
// not.
TEST_F(OpticOverTest, DeepWalks) {
  // In a path, a node where the steps after deep raise a type error is left as it is, so :a passes
  // over the vector and 5. Other errors, such as an undefined variable, end the update. Bare deep
  // drops nothing, so inc on the list itself fails.
  check({
      {"(over deep (fn [x] (if (= x 1) 10 x)) [1 [1 {:a 1}]])", "[10 [10 {:a 10}]]"},
      {"(over deep (fn [x] (if (= x :a) :z x)) {:a :a})", "{:a :z}"},
      {"(over deep (fn [x] (if (= x 1) [2 2] (if (= x 2) 3 x))) [1])", "[[3 3]]"},
      {"(over deep (fn [x] (if (= x 1) 2 x)) #{1})", "#{1}"},  // a set is a leaf
      {"(over (*> deep :a) (fn [x] [x]) [{:a 1} 5])", "[{:a [1]} 5]"},
      {"(= (over (*> deep :a) (always 0) [{:b 1}]) [{:b 1 :a 0}])", "true"},
      {"(over deep boom [1])", "error: Undefined variable: no-such-fn"},
      {"(over [deep :a] boom [{:a 1}])", "error: Undefined variable: no-such-fn"},
      {"(over [deep (_when odd)] inc [1 [2 3]])", "[2 [2 4]]"},
      {"(over deep inc '(1 (2)))", kTypeError + "expected numbers"},
  });
}

// Wrapping never ends because the walk enters each result: 1 becomes [1], the 1 inside becomes [1]
// again, and so on. For [deep :a], {} becomes {:a {:a nil}}, whose inner map is the next node to
// grow.
TEST_F(OpticOverTest, DeepWalksThatNeverEndStop) {
  check({
      {"(over deep (fn [x] [x]) 1)", kValueError + "deep walk nested too deeply"},
      {"(over [deep :a] (fn [x] {:a x}) {})", kValueError + "deep walk nested too deeply"},
      // The walk's own error is no type error: an outer walk does not drop it.
      {"(over [deep deep] (fn [x] [x]) [1])", kValueError + "deep walk nested too deeply"},
  });
}

// The search passes {:b 1}, where :a reads as nil, and stops at 2, so the second map becomes {:a
// 3} while the third keeps its own 3. For bare deep the first focus is the root, so the wrapping
// function runs once and gives [5].
TEST_F(OpticOverTest, FirstMatchUpdates) {
  // A focus that is found but cannot be written back is an error, not a no-op: [_keys :a] finds
  // the 1 inside a key, and _keys in a path cannot be set.
  check({
      {"(over (_first each) inc [1 2 3])", "[2 2 3]"},
      {"(over (_first :a) inc {})", "{}"},
      {"(over (_first [each :a]) inc [{:b 1} {:a 2} {:a 3}])", "[{:b 1} {:a 3} {:a 3}]"},
      {"(= (over (_first [_vals :n]) inc {:x {:m 1} :y {:n 1}}) {:x {:m 1} :y {:n 2}})", "true"},
      {"(over (_first (*> DEEP (_when (fn [n] (= (get n :id) 2))))) (always :x) [{:id 1} {:id 2} {:id 2}])",
       "[{:id 1} :x {:id 2}]"},
      {"(over (_first (*> DEEP (_when (fn [n] (= (get n :id) 9))))) (always :x) [{:id 1}])", "[{:id 1}]"},
      {"(over (*> DEEP (_when (fn [n] (= (get n :id) 2)))) (always :x) [{:id 1} {:id 2} {:id 2}])",
       "[{:id 1} :x :x]"},
      {"(over (_first deep) (fn [x] [x]) 5)", "[5]"},
      {"(over (_first [(_slice 1 nil) :a]) inc [{:a 1} {:b 1} {:a 5}])", "[{:a 1} {:b 1} {:a 6}]"},
      {"(over (_first [:a :b]) (always 1) {})", "{}"},  // the last key finds no focus in nil
      {"(over (_first [_some :b]) (always 1) nil)", "nil"},
      {"(over (_first _keys) (always :z) {:a 1})", "{:z 1}"},
      {"(over (_first [_keys :a]) inc {{:a 1} 2})", kTypeError + "set not supported for keys optic"},
      {"(over (_first [deep :a]) inc [1 {:a 2}])", kTypeError + "key optic requires a map or variant"},
      {"(= (over (_first [each (filtered :ok) :n]) inc [{:n 1} {:ok 1 :n 1} {:ok 1 :n 1}])"
       "   [{:n 1} {:ok 1 :n 2} {:ok 1 :n 1}])",
       "true"},
      {"(over [(_first each) :n] inc [{:n 1} {:n 1}])", "[{:n 2} {:n 1}]"},
  });
}

// The function runs in the instruction loop: an effect whose handler lies
// outside the call is handled there, as inside map.
TEST_F(OpticOverTest, EffectsPerformedByTheFunction) {
  // The definition lasts because all ev calls of one test share the fixture's runtime, so the
  // cases can name A.
  ev("(def A (effect (ask)))");
  // k resumes the call with its argument, so each A/ask yields 5 in the first case. The exn
  // handler never resumes, and :caught becomes the value of the whole form.
  check({
      {"(with-handler [A] (over each (fn [x] (A/ask)) [1 2]) :handle (ask [k] (k 5)))", "[5 5]"},
      {"(with-handler [A] (sett (lens (fn [s] s) (fn [s v] (A/ask))) 1 2) :handle (ask [k] (k 5)))", "5"},
      {"(with-handler [A] (over [deep (_when (fn [x] (A/ask)))] inc 1) :handle (ask [k] (k true)))", "2"},
      {"(over each (fn [x] (with-handler [A] (A/ask) :handle (ask [k] (k [x])))) [1 2])", "[[1] [2]]"},
      {"(with-handler [exn] (over each (fn [x] (/ 1 x)) [0]) :handle (raise [e k] :caught))", ":caught"},
  });
}

// An unknown keyword or a string key leaves an instance unchanged, where a map would gain the key.
// The update builds a new value: later cases still start from x: 1.
TEST_F(OpticOverTest, VariantFields) {
  // Both fields hold 1, so a full walk must change both to 7, while a first-match update must
  // change x alone.
  define_variant("pt", "Point", "Pt", {{"x", VMValue::integer(1)}, {"active", VMValue::integer(1)}});
  check({
      {"(over :x inc pt)", "#Point/Pt{x: 2, active: 1}"},
      {"(= (over :x inc pt) (over :x inc pt))", "true"},
      {"[(over :nope boom pt) (over \"x\" boom pt)]", "[#Point/Pt{x: 1, active: 1} #Point/Pt{x: 1, active: 1}]"},
      {"(over [:x] inc pt)", "#Point/Pt{x: 2, active: 1}"},
      {"(over deep (fn [v] (if (= v 1) 7 v)) [pt])", "[#Point/Pt{x: 7, active: 7}]"},
      {"(over (_first [deep :x]) inc pt)", "#Point/Pt{x: 2, active: 1}"},
      // a first match inside a field: the instance rebuilt on the way back
      {"(over (_first [deep (_when number?)]) inc [pt])", "[#Point/Pt{x: 2, active: 1}]"},
      {"(sett (_first [deep (_when number?)]) 9 [pt])", "[#Point/Pt{x: 9, active: 1}]"},
  });
}

}  // namespace
}  // namespace qv::testing
