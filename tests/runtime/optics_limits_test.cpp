// Optics at their limits: optics nested far too deeply, data nested far
// deeper than the C++ stack allows, walks that never end, what is and is not
// rebuilt, and the rooting of everything the engines make while collection
// runs at every allocation (in the GC-stress build).
#include <string>
#include <vector>

#include "natives/native_table.hpp"
#include "optics_test_util.hpp"

namespace qv::testing {
namespace {

// Tests here reach the engines in two ways: through evaluated source, and through call, which runs
// a native's function directly so that collections can happen in the middle of it.
class OpticLimitsTest : public OpticEvalTest {
 protected:
  VMValue K(std::string_view name) { return VMValue::keyword(rt.vm.interner.intern(name)); }
  // A missing global fails the test but yields nil, so the remaining checks still run.
  VMValue global(std::string_view name) {
    auto v = rt.vm.get_global(rt.vm.interner.intern(name));
    EXPECT_TRUE(v.has_value()) << name;
    return v.value_or(VMValue::nil());
  }
  uint16_t row(std::string_view name) const {
    for (size_t i = 0; i < rt.vm.natives.size(); ++i)
      if (rt.vm.natives[i].name == name) return static_cast<uint16_t>(i);
    // The failure is already recorded; the index 0 merely gives the caller something to go on
    // with.
    ADD_FAILURE() << "no native " << name;
    return 0;
  }
  // Calls a native directly, with collection allowed throughout.
  NativeResult call(std::string_view native, std::vector<VMValue> args) {
    // The depth must be zero, or collections would be held off and the rooting tests would prove
    // nothing.
    EXPECT_EQ(rt.vm.heap.gc_inhibit_depth(), 0u);
    size_t stack = rt.vm.stack.size();
    uint16_t idx = row(native);
    // A row without a function pointer can't be called directly, so it goes through the machine by
    // its index.
    NativeResult r = rt.vm.natives[idx].func ? rt.vm.natives[idx].func(rt.vm, args) : rt.vm.call_native_by_idx(idx, args);
    // Checked for failed calls as well as successful ones: an engine that pins values on the stack
    // must remove them on its error paths too.
    EXPECT_EQ(rt.vm.stack.size(), stack) << "pins left on the stack";
    return r;
  }

  // Binds `name` to a chain of `depth` one-element vectors around `inner`.
  void define_nested_vectors(std::string_view name, size_t depth, VMValue inner) {
    VMValue v = inner;
    // Until define binds the finished chain, only a C++ local refers to it, so no collection may
    // run while it grows. Building it in a loop also keeps the depth away from the reader and the
    // compiler.
    for (size_t i = 0; i < depth; ++i) v = VMValue::heap(rt.vm.heap.alloc_no_gc(SeqData{VVec{v}, SeqKind::Vector}));
    rt.define(name, v);
  }
  // Binds `name` to `depth` optics each wrapping the next (Compose of one
  // step or First), around the key :a.
  void define_nested_optic(std::string_view name, size_t depth, bool first) {
    Heap& heap = rt.vm.heap;
    // The innermost optic is the key :a and each wrapper passes it through unchanged. With a depth
    // of 2 and first false the result is Compose{Compose{:a}}, which still views 1 in {:a 1}.
    HeapKey box = heap.alloc_no_gc(KeyBox{VMValue::keyword(rt.vm.interner.intern("a"))});
    HeapKey o = heap.alloc_no_gc(OpticKind{optic::Key{box}});
    for (size_t i = 0; i < depth; ++i)
      o = first ? heap.alloc_no_gc(OpticKind{optic::First{o}}) : heap.alloc_no_gc(OpticKind{optic::Compose{{o}}});
    rt.define(name, VMValue::heap(o));
  }
};

// Two separate limits: the first message is about the depth of the optic itself, the second about
// how far a rewriting walk descends into data.
const std::string kNesting = kValueError + "optic nested too deeply";
const std::string kWalk = kValueError + "deep walk nested too deeply";

TEST_F(OpticLimitsTest, OpticsNestedTooDeeplyGiveAnOrderlyError) {
  // The same excessive depth in three shapes: nested Compose, nested First, and plain vectors that
  // are used as a path.
  define_nested_optic("chain", 100'000, false);
  define_nested_optic("firsts", 100'000, true);
  define_nested_vectors("path", 100'000, VMValue::keyword(rt.vm.interner.intern("a")));
  // Each engine is tried with the deep optic alone and as a step of a longer path, since each
  // could recurse in its own way. The rows with *> and _first show that building an optic from a
  // deep path fails as well.
  check({
      {"(view chain {:a 1})", kNesting},
      {"(view-all chain {:a 1})", kNesting},
      {"(view-all [:x chain] {:x {:a 1}})", kNesting},  // not dropped along a path
      {"(view-all [each path] [{:a 1} {:a 2}])", kNesting},
      {"(over chain inc {:a 1})", kNesting},
      {"(over [:x chain] inc {:x {:a 1}})", kNesting},
      {"(sett chain 0 {:a 1})", kNesting},
      {"(sett [chain :b] 0 {:a {}})", kNesting},
      {"(view firsts {:a 1})", kNesting},
      {"(view-all firsts {:a 1})", kNesting},
      {"(over firsts inc {:a 1})", kNesting},
      {"(sett firsts 0 {:a 1})", kNesting},
      {"(sett [firsts :b] 0 {:a {}})", kNesting},
      {"(view path {:a 1})", kNesting},
      {"(over path inc {:a 1})", kNesting},
      {"(*> path)", kNesting},
      {"(_first path)", kNesting},
      {"(view (*> chain) {:a 1})", kNesting},
  });
}

TEST_F(OpticLimitsTest, ModeratelyNestedOpticsWork) {
  // A depth of 500 must still work, so the nesting limit has to lie somewhere between this and the
  // 100,000 of the test above.
  define_nested_optic("chain", 500, false);
  define_nested_optic("firsts", 500, true);
  define_nested_vectors("path", 500, VMValue::keyword(rt.vm.interner.intern("a")));
  check({
      {"[(view chain {:a 1}) (view-all chain {:a 1}) (over chain inc {:a 1}) (sett chain 0 {:a 1})]",
       "[1 [1] {:a 2} {:a 0}]"},
      {"[(view firsts {:a 1}) (over firsts inc {:a 1}) (sett firsts 0 {:a 1}) (sett [firsts :b] 0 {:a {}})]",
       "[1 {:a 2} {:a 0} {:a {:b 0}}]"},
      {"[(view path {:a 1}) (over path inc {:a 1}) (view (*> path) {:a 1}) (view (_first path) {:a 1})]",
       "[1 {:a 2} 1 1]"},
  });
}

TEST_F(OpticLimitsTest, DataNestedDeeperThanTheStack) {
  // Reading walks must reach the bottom of this tower, while a walk that rewrites every level is
  // expected to give up with an error. Rewriting through _first also gets to the bottom.
  define_nested_vectors("tower", 120'000, VMValue::keyword(rt.vm.interner.intern("bottom")));
  ev("(defn bottom? [x] (= x :bottom))");
  // In the third row nil is the proof of success: once :bottom has been replaced by :top, the
  // search for :bottom finds nothing.
  check({
      {"(view (_first [deep (_when bottom?)]) tower)", ":bottom"},
      {"(view -1 (view-all deep tower))", ":bottom"},
      {"(view (_first [deep (_when bottom?)]) (sett (_first [deep (_when bottom?)]) :top tower))", "nil"},
      {"(view (_first [deep (_when (fn [x] (= x :top)))]) (over (_first [deep (_when bottom?)]) (always :top) tower))",
       ":top"},
      // a rewriting walk stops at its depth bound
      {"(over deep (fn [x] x) tower)", kWalk},
      {"(sett [deep (_when bottom?)] :top tower)", kWalk},
  });
  // At 30,000 levels the rewriting walks finish, so their bound lies between this depth and the
  // 120,000 above.
  define_nested_vectors("shorter", 30'000, VMValue::keyword(rt.vm.interner.intern("bottom")));
  check({
      {"(view -1 (view-all deep (over deep (fn [x] (if (bottom? x) :top x)) shorter)))", ":top"},
      {"(view -1 (view-all deep (sett [deep (_when bottom?)] :top shorter)))", ":top"},
  });
}

TEST_F(OpticLimitsTest, WalksThatNeverEndStop) {
  // Each rewrite makes a new container that the walk then enters: 1 becomes [1], whose element
  // becomes [1] in turn. Likewise, setting :a in {} puts in the map {:x 1}, which can take an :a
  // itself. Only the depth bound ends this.
  check({
      {"(over deep (fn [x] [x]) 1)", kWalk},
      {"(over deep (fn [x] {:k x}) {})", kWalk},
      {"(sett [deep :a] {:x 1} {})", kWalk},
      {"(sett [deep :a] {:x 1} [{}])", kWalk},
  });
}

TEST_F(OpticLimitsTest, OnlyTheSpineIsRebuilt) {
  ev("(def data {:a [{:b 1} {:c 2}] :z [3]})");
  VMValue data = global("data");
  VMValue optic = call("*>", {K("a"), VMValue::integer(0), K("b")}).value();
  // Binding the optic to a global keeps it reachable during the evaluations that follow; the
  // result r is bound for the same reason.
  rt.define("o", optic);
  VMValue inc = global("inc");
  auto r = call("over", {optic, inc, data});
  ASSERT_TRUE(r.has_value());
  rt.define("r", *r);
  // This compares :z by value only, which a copy would pass too. The checks on heap keys below are
  // what show that the object is shared.
  EXPECT_EQ(ev("[(view [:a 0 :b] r) (= (view :z r) (view :z data))]"), "[2 true]");
  // The untouched branches are the very objects of the target.
  auto child = [&](VMValue m, std::string_view key) {
    VMap map = rt.vm.object_as<MapObj>(m)->map;
    return rt.vm.map_get(map, K(key)).value();
  };
  EXPECT_EQ(child(*r, "z").key(), child(data, "z").key());
  VMValue old_a = child(data, "a"), new_a = child(*r, "a");
  // Element 1, {:c 2}, lies beside the path and is shared, while the vector that holds it had to
  // be replaced because its element 0 changed.
  EXPECT_EQ(rt.vm.seq_of(new_a)->data[1].key(), rt.vm.seq_of(old_a)->data[1].key());
  EXPECT_NE(new_a.key(), old_a.key());
}

// Updating one leaf of a structure of 10,000 elements makes a handful of
// objects: the containers on the way down, not copies of the rest.
TEST_F(OpticLimitsTest, AnUpdateAllocatesOnlyAlongItsPath) {
  // Consing upwards from 0 leaves the rows in descending order: index 5000 holds id 4999, and id 7
  // sits at index 9992, so the search by _first passes nearly all the rows before it finds its
  // target.
  ev("(def rows (vec (loop [i 0 acc nil] (if (< i 10000) (recur (+ i 1) (cons {:id i :tags [i]} acc)) acc))))"
     "(def data {:rows rows :meta {:n 10000}})");
  VMValue data = global("data"), inc = global("inc");
  struct Update {
    std::string native;
    std::string path;
    VMValue value;
  };
  for (const Update& u : {Update{"over", "[:rows 5000 :tags 0]", inc}, Update{"sett", "[:rows 5000 :tags 0]", VMValue::integer(0)},
                          Update{"over", "[:rows (_first [each (filtered (fn [r] (= (get r :id) 7)))]) :id]", inc}}) {
    SCOPED_TRACE(u.native + " " + u.path);
    // The path is evaluated before the count is taken, so the objects made by compiling and
    // running its source aren't counted.
    ev("(def path " + u.path + ")");
    std::vector<VMValue> args{global("path"), u.value, data};
    // With no collection during the call nothing is freed, so the growth of the live count is the
    // number of objects made.
    size_t before = rt.vm.heap.live_count();
    auto r = rt.vm.call_native_by_idx(row(u.native), args);  // collection held off, as for any native call
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The path to a tag passes four containers: the data map, the rows vector, one row map and its
    // tags vector. The bound of 8 leaves a little room, yet a copy of the rows would break it at
    // once.
    EXPECT_LE(rt.vm.heap.live_count() - before, 8u);
  }
}

TEST_F(OpticLimitsTest, NestingErrorsRaisedInsideCallbacksAreNotDropped) {
  // view-all leaves out elements that don't match, such as the 5 in the second row, which has no
  // :a. An error about nesting must not vanish in the same way, even when a predicate raises it.
  define_nested_optic("chain", 100'000, false);
  check({
      {"(view-all [each (_when (fn [x] (view chain x)))] [{:a 1}])", kNesting},
      {"(view-all [each (_when (fn [x] (view :a x)))] [{:a 1} 5])", "[{:a 1}]"},
  });
}

// More fresh values than the engines keep on the value stack: the rest are
// held elsewhere and survive the collections that the function triggers.
TEST_F(OpticLimitsTest, ManyFreshValuesStayAliveAndTheStackStaysShort) {
#if QUORVEL_GC_STRESS
  GTEST_SKIP() << "a collection at every allocation makes this quadratic";
#endif
  // The elements run from 69999 down to 0. Each call of fresh returns a new vector that nothing in
  // the language refers to until the result is built, so the engine has to keep all 70,000 alive
  // itself.
  ev("(def big (vec (loop [i 0 acc nil] (if (< i 70000) (recur (+ i 1) (cons i acc)) acc))))"
     "(defn fresh [x] ((fn [] [x])))");  // a closure made at each call: a point where collection runs
  // Called directly and not evaluated, so that collections can run between the callbacks.
  auto r = call("over", {global("each"), global("fresh"), global("big")});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  rt.define("got", *r);
  EXPECT_TRUE(rt.vm.heap.check(rt.vm.collect_roots()).empty());
  // A freed or misplaced element would show here: the first and the last result must match the
  // ends of the descending input.
  EXPECT_EQ(ev("[(view 0 got) (view -1 got)]"), "[[69999] [0]]");
  EXPECT_EQ(ev("(view-all [deep (_when (fn [x] (= x 12345)))] (over [each 0] (fn [x] [x]) got))"), "[12345]");
}

TEST_F(OpticLimitsTest, UnchangedTargetsAreReturnedAsTheyAre) {
  ev("(def v [1 2 3])");
  ev("(def m {:a 1})");
  VMValue v = global("v"), m = global("m"), inc = global("inc");
  // Compares heap keys, so it asks for the very same object and not merely an equal one.
  auto same = [&](NativeResult r, VMValue t) { return r.has_value() && r->is_heap() && r->key() == t.key(); };
  // For three elements the valid indexes are -3 to 2, so 5 and -4 both miss. The map has neither
  // :x nor :b, so the two optics after them select nothing either.
  EXPECT_TRUE(same(call("over", {VMValue::integer(5), inc, v}), v));
  EXPECT_TRUE(same(call("sett", {VMValue::integer(-4), VMValue::nil(), v}), v));
  EXPECT_TRUE(same(call("over", {call("filtered", {K("x")}).value(), inc, m}), m));
  EXPECT_TRUE(same(call("over", {call("_first", {K("b")}).value(), inc, m}), m));
  // A rebuilt container is a new object even when it equals the target.
  VMValue empty_slice = call("_slice", {VMValue::integer(3), VMValue::integer(1)}).value();
  // A slice from 3 to 1 selects no element, yet it still goes through the rebuilding of its
  // container, unlike an index that misses.
  EXPECT_FALSE(same(call("over", {empty_slice, inc, v}), v));
  EXPECT_FALSE(same(call("sett", {empty_slice, VMValue::integer(0), v}), v));
}

// Every result computed with collection running at each allocation (in the
// GC-stress build) equals the one computed with collection held off, and
// refers to no freed object.
TEST_F(OpticLimitsTest, EverythingMadeStaysRootedWhileCollectionRuns) {
  // These functions return newly made strings and vectors on purpose: such values are reachable
  // from nowhere else, so an engine that fails to root one loses it at the next collection.
  ev("(defn wrap [x] [x (str x)])"
     "(defn getter [s] [(get s :a) :got])"
     "(defn setter [s v] (sett :a [v :set] s))"
     "(def l (lens getter setter))"
     "(def data {:a [1 2 {:b 3}] :c {:d [4 5]} :s #{6 7}})");
  struct GcCase {
    std::string native;
    std::vector<std::string> args;  // source of each argument
  };
  // The rows cover the kinds of step and the natives that take them. Many also pass a fresh string
  // or vector as the replacement, or start from an empty map so that the missing levels have to be
  // created.
  const std::vector<GcCase> cases = {
      {"over", {"[:a each]", "wrap", "data"}},
      {"over", {"deep", "(fn [x] (if (= x 4) [(str x)] x))", "data"}},
      {"over", {"[deep (_when (fn [x] (= x 3)))]", "(fn [x] [(str x)])", "data"}},
      {"over", {"_keys", "(fn [k] (str k \"!\"))", "data"}},
      {"over", {"_vals", "wrap", "data"}},
      {"over", {"[:s each]", "wrap", "data"}},
      {"over", {"[:a (_slice 1 nil)]", "wrap", "data"}},
      {"over", {"(_first [deep (_when (fn [x] (= x 5)))])", "wrap", "data"}},
      {"over", {"[l 0]", "wrap", "data"}},
      {"over", {"[:x :y]", "wrap", "{}"}},
      {"sett", {"[:c :d each]", "(str \"v\")", "data"}},
      {"sett", {"[deep (_when (fn [x] (= x 4)))]", "[:four]", "data"}},
      {"sett", {"[(_first [_vals (_when (fn [x] (get x :d)))]) :e]", "(str \"e\")", "data"}},
      {"sett", {"[l 1]", "(str \"q\")", "data"}},
      {"sett", {"[:n :m :o]", "(str \"new\")", "{}"}},
      {"view-all", {"[_vals l]", "{:x {:a 1} :y {:a 2}}"}},
      {"view-all", {"deep", "data"}},
      {"view", {"(_first [deep (_when (fn [x] (= x 5)))])", "data"}},
      {"view", {"[l 0]", "data"}},
      {"xpath", {"(str \"/a/*[.b >= 3]/#id=\\\"x\\\"/y[!:z]/0:2\")"}},
      {"*>", {"[:a [0 (str \"s\")] [[l]]]", "each"}},
      {"_first", {"[:a [0 [1]]]"}},
  };
  for (const GcCase& c : cases) {
    std::string call_src = "(" + c.native;
    for (const std::string& a : c.args) call_src += " " + a;
    call_src += ")";
    SCOPED_TRACE(call_src);
    std::vector<VMValue> args;
    for (size_t i = 0; i < c.args.size(); ++i) {
      std::string name = "arg" + std::to_string(i);
      // Every argument is evaluated once and bound to a global. That keeps it alive through the
      // collections and gives both computations the same objects.
      std::string def = ev("(def " + name + " " + c.args[i] + ")");
      ASSERT_EQ(def.rfind("error", 0), std::string::npos) << def;
      args.push_back(global(name));
    }
    // The reference result comes from ordinary evaluation, where collection is held off inside a
    // native; the direct call below repeats the work with collection allowed.
    std::string expected = ev("(def expected " + call_src + ")");
    ASSERT_EQ(expected.rfind("error", 0), std::string::npos) << expected;
    auto r = call(c.native, args);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    rt.define("got", *r);
    // The roots are gathered after the result is bound, so the check walks through it as well and
    // reports any reference in it to a freed object.
    std::vector<HeapKey> roots = rt.vm.collect_roots();
    EXPECT_TRUE(rt.vm.heap.check(roots).empty());
    // These natives return optics, so the two results are compared by what they select from the
    // same data.
    if (c.native == "xpath" || c.native == "*>" || c.native == "_first") {
      EXPECT_EQ(ev("(view-all got data)"), ev("(view-all expected data)"));
    } else {
      EXPECT_EQ(ev("(= got expected)"), "true");
    }
  }
}

}  // namespace
}  // namespace qv::testing
