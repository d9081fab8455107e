// sett: single steps, paths, the deep step and walk, first-match sets.
#include "optics_test_util.hpp"

namespace qv::testing {
namespace {

using OpticSettTest = OpticEvalTest;

// Nil counts as an empty map for a key step, so [:a :b] on nil builds {:a {:b 1}}, but slice and
// each refuse nil. An index out of range returns the target unchanged. Unlike over, sett refuses
// each on a set.
TEST_F(OpticSettTest, SingleSteps) {
  // Bare deep replaces the direct children of a vector or map and goes no further: [[1 2] 3]
  // becomes [0 0]. A number, nil or a set is replaced whole. An empty path focuses the target
  // itself, so the result is just the value, 7.
  check({
      {"[(sett :a 1 nil) (sett [:a :b] 1 nil) (sett [:a :b] 1 {})]", "[{:a 1} {:a {:b 1}} {:a {:b 1}}]"},
      {"(sett :a 1 5)", kTypeError + "key optic requires a map or variant"},
      {"(sett :a 1 #{})", kTypeError + "key optic requires a map or variant"},
      {"(get (sett (str \"k\") 1 {\"k\" 0}) \"k\")", "1"},
      {"[(sett 1 :x [1 2 3]) (sett -1 :x '(1 2 3)) (sett 5 :x [1 2]) (sett -3 :x [1 2])]",
       "[[1 :x 3] (1 2 :x) [1 2] [1 2]]"},
      {"(sett 0 1 {})", kTypeError + "index optic requires a sequence"},
      {"[(sett (_slice 1 nil) 0 [1 2 3 4]) (sett (_slice -2 nil) 0 [1 2 3]) (sett (_slice 3 1) 0 [1 2 3])]",
       "[[1 0 0 0] [1 0 0] [1 2 3]]"},
      {"(sett (_slice 0 1) 0 nil)", kTypeError + "slice optic requires a sequence"},
      {"[(sett each 0 '(1 2)) (sett each 0 [])]", "[(0 0) []]"},
      {"(sett each 0 #{1 2})", kTypeError + "each optic requires a sequence"},
      {"(sett each 0 nil)", kTypeError + "each optic requires a sequence"},
      {"(= (sett _vals 0 {:a 1 :b 2}) {:a 0 :b 0})", "true"},
      {"(sett _vals 0 [1])", kTypeError + "vals optic requires a map"},
      {"(sett _keys 0 {:a 1})", kTypeError + "set not supported for keys optic"},
      {"(sett _keys 0 nil)", kTypeError + "set not supported for keys optic"},
      {"[(sett deep 0 [[1 2] 3]) (sett deep 0 {:a {:b 1}}) (sett deep 0 5) (sett deep 0 nil) (sett deep 0 #{1})]",
       "[[0 0] {:a 0} 0 0 0]"},
      {"[(sett _some 1 nil) (sett _some 1 false)]", "[nil 1]"},
      {"[(sett [] 7 {:a 1}) (sett (xpath \"/\") 7 {:a 1})]", "[7 7]"},
      {"(sett 1 2 3 4)", "error: Wrong number of arguments: expected 3, got 4"},
      {"(sett 1 2)", "error: Wrong number of arguments: expected 3, got 2"},
      {"(sett nil 1 {})", kTypeError + "expected an optic"},
  });
}

// A test that passes replaces the whole target, not the field it looked at: {:done true} becomes
// 1. A test that fails returns the target as it was.
TEST_F(OpticSettTest, TestsAndLenses) {
  // An undefined variable inside a predicate is reported, not taken as a failed test.
  check({
      {"[(sett (_when (fn [x] false)) 0 {:a 1}) (sett (_when (always true)) 0 {:a 1})]", "[{:a 1} 0]"},
      {"[(sett (filtered :done) 1 {:done true}) (sett (filtered :done) 1 {:done false}) (sett (filtered :done) 1 {})]",
       "[1 {:done false} {}]"},
      {"(sett (filtered :done) 1 [true])", "[true]"},
      {"(sett (filtered odd) 0 3)", "0"},
      {"(sett (filtered boom) 0 3)", "error: Undefined variable: no-such-fn"},
      // only the setter is called: the getter here would fail
      {"(sett (lens boom (fn [s v] (sett :a v s))) 5 {})", "{:a 5}"},
      {"(sett (lens (fn [s] (get s :a)) (fn [s v] (boom v))) 5 {})", "error: Undefined variable: no-such-fn"},
  });
}

// Key steps fill in what is absent, but a value in the way, such as 5 under :a, is a type error.
// An index step creates nothing, so [:a 0] on {} fails on nil.
TEST_F(OpticSettTest, Paths) {
  // A lens before the last step needs its getter: it reads {:b 2}, the rest of the path adds :a 1,
  // and the setter stores the map at index 0.
  check({
      {"(= (sett [each :a] 9 [{:a 1 :b 1} {:a 2 :b 2}]) [{:a 9 :b 1} {:a 9 :b 2}])", "true"},
      {"(= (sett [_vals :n] 0 {:x {:n 1} :y {:n 2 :m 3}}) {:x {:n 0} :y {:n 0 :m 3}})", "true"},
      {"(sett [(_slice 1 nil) :a] 0 [{} {} {}])", "[{} {:a 0} {:a 0}]"},
      {"(sett [each :a] 0 #{{}})", kTypeError + "each optic requires a sequence"},
      {"(sett [_keys :a] 0 {{} 1})", kTypeError + "set not supported for keys optic"},
      {"[(sett [_some :a] 1 nil) (sett [_some :a] 1 {})]", "[nil {:a 1}]"},
      {"(= [(sett [(filtered :ok) :n] 1 {:ok true}) (sett [(filtered :ok) :n] 1 {})] [{:n 1 :ok true} {}])", "true"},
      {"(sett [:a 0] 1 {:a [5 6]})", "{:a [1 6]}"},
      {"(sett [:a 0] 1 {})", kTypeError + "index optic requires a sequence"},
      {"(sett [:a :b] 1 {:a 5})", kTypeError + "key optic requires a map or variant"},
      {"(sett [[:a] [[:b]]] 1 nil)", "{:a {:b 1}}"},
      {"(= (sett [(lens (fn [s] (get s 0)) (fn [s v] (sett 0 v s))) :a] 1 [{:b 2}]) [{:b 2 :a 1}])", "true"},
  });
}

// Each node is written before the walk enters its values, and a node that takes no key is left
// alone. In {:b {:c 1}} the root gains :a 0, then the map under :b gains its own, and the numbers
// are passed over.
TEST_F(OpticSettTest, DeepWalkAlongAPath) {
  // Writing {:x 1} turns {} into {:a {:x 1}}; the walk enters that new map and gives it an :a too,
  // without end.
  check({
      {"(= (sett [deep :a] 0 {:b {:c 1}}) {:b {:c 1 :a 0} :a 0})", "true"},
      {"(sett [deep (_when (fn [n] (= (get n :id) 2)))] :x [{:id 1} {:id 2} {:id 2}])", "[{:id 1} :x :x]"},
      // the walk never ends: the value written holds a node that the key step writes again
      {"(sett [deep :a] {:x 1} {})", kValueError + "deep walk nested too deeply"},
      {"(sett [deep :a] [1] {})", "{:a [1]}"},  // a vector takes no key: the walk ends
  });
}

// A first-match set replaces a focus that exists and never creates one: [:a :b] on {} returns {},
// where the plain path would build {:a {:b 1}}. Bare each looks at the first element alone, so
// [nil 2] stays as it is and 2 is not tried.
TEST_F(OpticSettTest, FirstMatchSets) {
  // With [_keys :a] the error depends on the search: the key {:a 1} holds a focus that cannot be
  // written back, while {:b 1} holds none and the map is returned unchanged. Bare _keys fails
  // outright.
  check({
      {"[(sett (_first each) 0 [1 2 3]) (sett (_first each) 0 [nil 2]) (sett (_first each) 0 [])]",
       "[[0 2 3] [nil 2] []]"},
      {"(sett (_first each) 0 #{1})", kTypeError + "each optic requires a sequence"},
      {"(sett (_first [each :a]) 9 [{:b 1} {:a 2} {:a 3}])", "[{:b 1} {:a 9} {:a 3}]"},
      {"(sett (_first [deep :a]) 9 [1 {:a 2}])", kTypeError + "key optic requires a map or variant"},
      {"(view (_first [deep :a]) [1 {:a 2}])", "2"},
      {"(sett (_first (*> DEEP (_when (fn [n] (= (get n :id) 2))))) :x [{:id 1} {:id 2} {:id 2}])",
       "[{:id 1} :x {:id 2}]"},
      {"(sett (_first (*> DEEP (_when (fn [n] (= (get n :id) 5))))) :x [{:id 1}])", "[{:id 1}]"},
      {"(sett (_first [(_slice 1 nil) :a]) 0 [{:a 1} {:b 1} {:a 2}])", "[{:a 1} {:b 1} {:a 0}]"},
      {"(= (sett (_first [_vals :n]) 0 {:x {:m 1} :y {:n 1}}) {:x {:m 1} :y {:n 0}})", "true"},
      {"(sett (_first [_keys :a]) 0 {{:a 1} 1})", kTypeError + "set not supported for keys optic"},
      {"(sett (_first [_keys :a]) 0 {{:b 1} 1})", "{{:b 1} 1}"},
      {"(sett (_first _keys) 0 {:a 1})", kTypeError + "set not supported for keys optic"},
      {"(sett (_first [:a :b]) 1 {})", "{}"},
      {"(sett (_first [:a :b]) 1 {:a {:b 2}})", "{:a {:b 1}}"},
      {"(sett (_first deep) 1 [2])", "1"},
      {"(sett (_first (filtered :ok)) 1 {:ok 1})", "1"},
      {"(= (sett (_first [(filtered :ok) :n]) 1 {:ok true :n 0}) {:n 1 :ok true})", "true"},
  });
}

// If the inner path were set as a plain one, both maps would become {:a 9}; the limit of one focus
// has to carry through the nesting.
TEST_F(OpticSettTest, AFirstMatchWritesAtMostOneFocus) {
  // A path nested inside the First's path is searched as well.
  check({
      {"(sett (_first [[each :a]]) 9 [{:a 1} {:a 2}])", "[{:a 9} {:a 2}]"},
      {"(sett (_first (*> [each :a])) 9 [{:a 1} {:a 2}])", "[{:a 9} {:a 2}]"},
  });
}

// Here the focus is {:q 2}, and setting :z inside it gives {:q 2 :z 1}; replacing the focus
// instead would lose :q. No match returns the target unchanged, but a match that cannot take the
// next step, such as [5] for :z, is a type error.
TEST_F(OpticSettTest, FirstMatchHeadKeepsTheRestOfTheFocus) {
  // The focus is found by the set's own search and the rest of the path is
  // set inside it, where it was found.
  check({
      {"(= (sett [(_first [(_slice 0 nil) :n]) :z] 1 [{:m 1} {:n {:q 2}}]) [{:m 1} {:n {:q 2 :z 1}}])", "true"},
      {"(= (sett [(_first [_vals :n]) :z] 1 {:x {:m 1} :y {:n {:q 2}}}) {:x {:m 1} :y {:n {:q 2 :z 1}}})", "true"},
      {"(sett [(_first [(_slice 0 nil) :n]) :z] 1 [{:m 1}])", "[{:m 1}]"},
      {"(sett [(_first (_first [(_slice 0 nil) :n])) :z] 1 [{:m 1} {:n [5]}])", kTypeError +
       "key optic requires a map or variant"},
      {"(= (sett [(_first (_first [(_slice 0 nil) :n])) :z] 1 [{:m 1} {:n {:q 2}}]) [{:m 1} {:n {:q 2 :z 1}}])",
       "true"},
      {"(sett [(_first [each :n]) 0] 1 [{:n [5 6]} {:n [7]}])", "[{:n [1 6]} {:n [7]}]"},
      {"(= (sett [(_first each) :a :b] 1 [{:a {:c 3}} {}]) [{:a {:b 1 :c 3}} {}])", "true"},
  });
}

// Bare deep replaces an instance whole when setting, although over with deep walks into its
// fields. With (filtered :y) the search passes both vectors and stops at the instance, so only
// that node becomes :hit.
TEST_F(OpticSettTest, VariantFields) {
  // The fields hold different values, so a write to the wrong one would show in the printed text.
  define_variant("pt", "Point", "Pt", {{"x", VMValue::integer(1)}, {"y", VMValue::integer(2)}});
  check({
      {"(sett :x 0 pt)", "#Point/Pt{x: 0, y: 2}"},
      {"[(sett :z 0 pt) (sett \"x\" 0 pt)]", "[#Point/Pt{x: 1, y: 2} #Point/Pt{x: 1, y: 2}]"},
      {"(sett [deep :x] 0 [pt])", "[#Point/Pt{x: 0, y: 2}]"},
      {"(sett (_first [deep (filtered :y)]) :hit [[pt]])", "[[:hit]]"},
      {"(sett deep 0 pt)", "0"},
  });
}

}  // namespace
}  // namespace qv::testing
