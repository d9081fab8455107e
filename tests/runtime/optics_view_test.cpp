// Optic values (coercion, constructors, composition) and reading them with
// view and view-all.
#include "optics_test_util.hpp"

namespace qv::testing {
namespace {

using OpticViewTest = OpticEvalTest;

// Keywords, symbols, strings and integers act as single steps and vectors as paths. Quoted lists,
// nil, booleans, floats, maps and functions are refused. A missing key or an index out of range
// reads as nil.
TEST_F(OpticViewTest, CoercionOfKeysIndicesAndPaths) {
  // <* takes its arguments in reverse, but a path given as one argument keeps its inner order, so
  // (<* :c [:a :b]) reads :a, :b, :c. A bad part deep in a nested path is an error even where the
  // target, {}, holds nothing to read.
  check({
      {"[(view :a {:a 1}) (view :b {:a 1}) (view :a nil)]", "[1 nil nil]"},
      {"(view 'a '{a 1})", "1"},
      {"(view \"a\" {\"a\" 2})", "2"},
      {"[(view 2 [1 2 3]) (view -1 [1 2]) (view 5 [1 2]) (view -3 [1 2])]", "[3 2 nil nil]"},
      {"(view [:a 1 :b] {:a [0 {:b 7}]})", "7"},
      {"(view [:a [1 :b]] {:a [0 {:b 7}]})", "7"},
      {"[(view [] 42) (view-all [] 42) (view (*> []) 42)]", "[42 [42] 42]"},
      {"(view (*> [:a :b] :c) {:a {:b {:c 3}}})", "3"},
      {"(view (<* :c [:a :b]) {:a {:b {:c 3}}})", "3"},
      {"(view (*> :a) {:a 1})", "1"},
      {"(view '(:a :b) {:a {:b 1}})", kTypeError + "expected an optic"},
      {"(view nil {})", kTypeError + "expected an optic"},
      {"(view true {})", kTypeError + "expected an optic"},
      {"(view 1.5 [1 2])", kTypeError + "expected an optic"},
      {"(view {:a 1} {})", kTypeError + "expected an optic"},
      {"(view first [1])", kTypeError + "expected an optic"},
      {"(view [:a {:b 1}] {})", kTypeError + "expected an optic"},
      {"(view [:a [:b '(1)]] {})", kTypeError + "expected an optic"},
  });
}

// When two arguments are bad, the first is reported: (_slice 1.5 "x") names the start, and (lens
// first first) names the getter.
TEST_F(OpticViewTest, ConstructorsAndTheirErrors) {
  // filtered takes a keyword or a set where _when wants a function; the set tests membership, so 2
  // passes #{1 2} and 3 does not. first will do as a predicate but is refused as a lens getter or
  // setter.
  check({
      {"(*>)", "error: Wrong number of arguments: expected 1, got 0"},
      {"(<*)", "error: Wrong number of arguments: expected 1, got 0"},
      {"(*> :a nil)", kTypeError + "expected an optic"},
      {"(_idx 1.0)", kTypeError + "_idx requires an integer"},
      {"(_idx 1 2)", "error: Wrong number of arguments: expected 1, got 2"},
      {"(view (_idx -1) [1 2 3])", "3"},
      {"(view-all (_slice nil nil) [1 2 3])", "[1 2 3]"},
      {"(_slice 1.5 \"x\")", kTypeError + "_slice start must be integer or nil"},
      {"(_slice 1 \"x\")", kTypeError + "_slice end must be integer or nil"},
      {"(_slice 1)", "error: Wrong number of arguments: expected 2, got 1"},
      {"(_when :active)", kTypeError + "_when requires a predicate function"},
      {"(_when 5)", kTypeError + "_when requires a predicate function"},
      {"(view (filtered :active) {:active 1})", "{:active 1}"},
      {"(filtered 5)", kTypeError + "filtered requires a predicate function or keyword"},
      {"[(view (filtered #{1 2}) 2) (view (filtered #{1 2}) 3)]", "[2 nil]"},
      {"(lens first first)", kTypeError + "lens getter must be a function"},
      {"(lens inc first)", kTypeError + "lens setter must be a function"},
      {"(lens inc)", "error: Wrong number of arguments: expected 2, got 1"},
      {"(view (_first 5) [0 1 2 3 4 5])", "5"},
      {"(_first nil)", kTypeError + "expected an optic"},
      {"(_first)", "error: Wrong number of arguments: expected 1, got 0"},
      {"(view (_when first) [1])", "[1]"},
      {"(view (filtered first) [nil])", "nil"},
  });
}

// Two calls of (_idx 0) give unequal values, and wrapping o in *> or _first makes a new value as
// well, so optics cannot be compared by structure. deep and DEEP name the same value.
TEST_F(OpticViewTest, OpticsEqualOnlyThemselves) {
  check({
      {"(let [o (_idx 0)] [(= o o) (= (_idx 0) (_idx 0)) (= (*> o) o) (= (_first o) o)])",
       "[true false false false]"},
      {"(= each each)", "true"},
      {"(= deep DEEP)", "true"},
  });
}

// Slice bounds are clamped and the end is left out: on three elements -9 becomes 0 and -1 means
// index 2, which gives [1 2]. An empty selection reads as nil in view and as [] in view-all.
TEST_F(OpticViewTest, EachSliceValsKeysDeepSome) {
  // deep lists a node before its parts, depth first, and here it enters sets: #{[1]} yields the
  // set, [1] and 1. In over and sett a set is a leaf. The type error of _vals on nil is dropped
  // once _vals stands in a path read by view-all.
  check({
      {"[(view-all each [nil 1]) (view-all each '(1 2)) (view-all each #{1}) (view-all each nil)]",
       "[[nil 1] [1 2] [1] []]"},
      {"(view-all each {:a 1})", kTypeError + "each requires a sequence or set"},
      {"(view each \"s\")", kTypeError + "each requires a sequence or set"},
      {"[(view each []) (view each nil) (view each [3 4])]", "[nil nil 3]"},
      {"[(view-all (_slice -2 nil) [1 2 3]) (view-all (_slice 2 1) [1 2 3]) (view (_slice 1 nil) [1 2 3])]",
       "[[2 3] [] 2]"},
      {"[(view-all (_slice 0 9) '(1 2)) (view-all (_slice -9 -1) [1 2 3]) (view (_slice 5 nil) [1])]",
       "[[1 2] [1 2] nil]"},
      {"(view-all (_slice 0 1) {})", kTypeError + "slice requires a sequence"},
      {"(view (_slice 0 1) 5)", kTypeError + "slice requires a sequence"},
      {"[(view-all _vals {:a 1}) (view-all _keys {:a 1}) (view _vals {}) (view _keys {:k 2})]",
       "[[1] [:a] nil :k]"},
      {"(view-all _vals nil)", kTypeError + "vals requires a map"},
      {"(view _keys [1])", kTypeError + "keys requires a map"},
      {"(view-all [_vals] nil)", "[]"},
      {"(view-all deep [1 [2 3] {:k 4}])", "[[1 [2 3] {:k 4}] 1 [2 3] 2 3 {:k 4} 4]"},
      {"[(view-all deep nil) (view-all deep #{[1]}) (view deep 5) (view deep nil)]", "[[nil] [#{[1]} [1] 1] 5 nil]"},
      {"[(view _some nil) (view _some false) (view-all _some nil) (view-all _some false)]",
       "[nil false [] [false]]"},
  });
}

// This holds for key, index and lens steps, where a nil result cannot be told from an absent one.
// Elements from each are different: (view-all each [nil 1]) keeps the nil.
TEST_F(OpticViewTest, APresentNilIsNoFocus) {
  // _first with bare each takes the first element, finds nil and does not go on to 2. In the [each
  // :a] case the nil and the missing key both drop out, which leaves 1 and 3.
  check({
      {"[(view-all :a {:a nil}) (view-all 0 [nil]) (view-all (lens (always nil) always) 1)]", "[[] [] []]"},
      {"(view-all (_first each) [nil 2])", "[]"},
      {"(view-all [each :a] [{:a 1} {:a nil} {:b 2} {:a 3}])", "[1 3]"},
      {"(view-all (lens (fn [s] (get s 0)) (fn [s v] s)) nil)", "[]"},
  });
}

// Brackets change the result: view-all of [:a] on 5 gives [], while bare :a reports the type
// error. A path of one step must therefore not be reduced to that step. Dropping errors one
// element at a time lets [each :a] skip 5 and [2] and still collect 1 and 2.
TEST_F(OpticViewTest, PathsDropErrorsOnlyInsideViewAll) {
  // A key step reads nil as nil, so [:a :b :c] gets through {:a nil}, but _vals after a missing
  // key fails.
  check({
      {"(view-all [:a] 5)", "[]"},
      {"(view-all :a 5)", kTypeError + "key optic requires a map or variant"},
      {"(view-all [each :a] [{:a 1} 5 [2] {:a 2}])", "[1 2]"},
      {"(view-all [(filtered odd)] \"s\")", "[]"},
      {"(view-all (filtered odd) \"s\")", kTypeError + "expected numbers"},
      {"(view [:a :b] {:a 5})", kTypeError + "key optic requires a map or variant"},
      {"(view [:a :b :c] {:a nil})", "nil"},
      {"(view [:a _vals] {})", kTypeError + "vals requires a map"},
      {"(view (_first _vals) nil)", kTypeError + "vals requires a map"},
      {"(view (_first [_vals :a]) nil)", kTypeError + "vals requires a map"},
  });
}

// A plain view commits to the first element: in [{:b 1} {:a 2}] it reads :a from {:b 1} and
// returns nil. _first goes on to the next element until the rest of the path gives a value, here
// 2.
TEST_F(OpticViewTest, FirstFocusVersusSearch) {
  // The _first search in view does not look inside sets, though view-all does, and a slice step
  // there offers only its first element. In [each each] the empty vector gives nothing, [nil 3]
  // gives its first element, nil, and [4] gives 4. An undefined variable still ends the search.
  check({
      {"(view [each :a] [{:a 1} {:a 2}])", "1"},
      {"(view [each :a] [{:b 1} {:a 2}])", "nil"},
      {"(view (_first [each :a]) [{:b 1} {:a 2}])", "2"},
      {"(view (_first [each :a]) #{{:a 1}})", "nil"},
      {"(view-all [each :a] #{{:a 1}})", "[1]"},
      {"(view (_first (*> DEEP (_when odd))) [2 [4 5] 7])", "5"},
      {"(view (_first [deep :a]) [1 {:a 2}])", "2"},
      {"(view (_first [deep :a]) [#{{:a 1}} {:b 2}])", "nil"},
      {"(view (_first [(_slice 0 nil) :n]) [{:m 1} {:n 2}])", "nil"},
      {"(view (_first [_vals :n]) {:x {:n 1}})", "1"},
      {"(view (_first [each each]) [[] [nil 3] [4]])", "4"},  // the last step takes the first element
      {"(view (_first [each (_when odd)]) '(2 4 5))", "5"},
      {"(view (_first [deep (_when odd)]) {:a \"x\" :b 3})", "3"},
      {"(view (_first [deep (_when (fn [x] (throw-here x)))]) [1])", "error: Undefined variable: throw-here"},
      {"(view (_first (_first [each :a])) [{} {:a 5}])", "5"},
  });
}

// These steps yield the whole target or nothing and never look inside a sequence, so testing
// elements takes an each step first: [1 2 3] then gives [1 3].
TEST_F(OpticViewTest, FocusTestsLookAtTheTargetItself) {
  // A nil that passes _when is a focus, which only view-all shows: [nil] for a pass, against []
  // for no focus. A map gets through the _when constructor and fails only when the test is called.
  check({
      {"[(view (filtered :ok) {:ok true}) (view (filtered :ok) 3) (view (filtered odd) 3)]",
       "[{:ok true} nil 3]"},
      {"(view-all (filtered odd) 3)", "[3]"},
      {"(view-all (*> each (filtered odd)) [1 2 3])", "[1 3]"},
      {"(view-all (*> each (filtered :ok)) [{:ok 1} {:ok false} 5 {}])", "[{:ok 1}]"},
      {"(view (_when (always 1)) nil)", "nil"},
      {"(view-all (_when (always 1)) nil)", "[nil]"},
      {"(view (_when 5) 1)", kTypeError + "_when requires a predicate function"},
      {"(view (_when {:a 1}) :a)", "error: Value is not callable"},
  });
}

// Inside a path read by view-all, a getter that returns nil adds no focus, so {:b 2} drops out and
// [1 3] remains. An undefined name in the getter is reported as an error.
TEST_F(OpticViewTest, LensesCallTheGetter) {
  check({
      {"(view (lens (fn [s] (get s 0)) (fn [s v] s)) [7])", "7"},
      {"(view-all [each (lens (fn [s] (get s :a)) (fn [s v] s))] [{:a 1} {:b 2} {:a 3}])", "[1 3]"},
      {"(view (lens (fn [s] (missing-fn s)) (fn [s v] s)) 1)", "error: Undefined variable: missing-fn"},
  });
}

// A field holding nil, a missing field and a string key all read as nil, so view alone cannot tell
// them apart.
TEST_F(OpticViewTest, VariantFieldsByKeyword) {
  // The nil in y matters: deep still lists it as a node, giving the instance, 1 and nil, while
  // (filtered :y) takes it as a failed test.
  define_variant("pt", "Point", "Pt", {{"x", VMValue::integer(1)}, {"y", VMValue::nil()}});
  check({
      {"[(view :x pt) (view :y pt) (view :z pt) (view \"x\" pt)]", "[1 nil nil nil]"},
      {"(view-all deep pt)", "[#Point/Pt{x: 1, y: nil} 1 nil]"},
      {"(view-all [deep :x] [pt {:x 2}])", "[1 2]"},
      {"[(view (filtered :x) pt) (view (filtered :y) pt)]", "[#Point/Pt{x: 1, y: nil} nil]"},
      {"(view (_first [deep (filtered :x)]) [{} [pt]])", "#Point/Pt{x: 1, y: nil}"},
  });
}

}  // namespace
}  // namespace qv::testing
