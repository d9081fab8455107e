// sort and sort-by. Callbacks are host natives, so that a test can count
// their calls and make them fail; closures reach them through the same
// VM::apply (see tests/lang).
#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "native_test_util.hpp"
#include "runtime/runtime.hpp"

namespace qv::testing {
namespace {

// Tests sort and sort-by by printed results, by the number and arguments of callback calls, and by
// what survives garbage collection. Callbacks are C++ functions registered as natives through
// host(), which adds to the shared counter calls before the function runs; a callback can
// therefore read the number of its own call, starting at 1. Tests that need a fresh count set
// calls back to 0 themselves. The last test uses a full Runtime instead of the fixture, because it
// needs closures written in the language.
class SortTest : public NativeTest {
 protected:
  // A host native made of a function of the arguments; it counts its calls.
  VMValue host(std::function<NativeResult(NativeArgs)> f) {
    // The counter in the name gives each native of a test a name of its own: f1, f2 and so on. The
    // function is copied into the lambda, so the caller's temporary may go away, while calls is
    // reached through the fixture.
    auto idx = vm.register_dynamic_native("f" + std::to_string(++hosts_), [this, f](VM&, NativeArgs args) {
      ++calls;
      return f(args);
    });
    EXPECT_TRUE(idx.has_value());
    // A failed registration has been reported by the line above; index 0 only avoids reading a
    // missing value.
    return VMValue::native(idx.value_or(0));
  }
  void check(std::string_view native, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(native) + ": " + c.label);
      EXPECT_EQ(run(native, c.args), c.expected);
    }
  }
  VMValue ints(const std::vector<int64_t>& xs) {
    VVec v;
    for (int64_t x : xs) v.push_back_inplace(I(x));
    return vm.make_seq(v, SeqKind::Vector);
  }

  // Shared by all host natives of a test, not kept for each one.
  int calls = 0;

 private:
  int hosts_ = 0;
};

TEST_F(SortTest, NaturalOrder) {
  const double nan = std::nan("");
  // Integers and floats are ordered together by value. Ratios have no order among themselves here,
  // so 1/2 stays before 1/3 as given. The result is a list for a vector, a list, a set and nil
  // alike.
  check("sort", {
      {"nil", {nil()}, "()"},
      {"empty", {vec({})}, "()"},
      {"integers", {vec({I(3), I(1), I(2)})}, "(1 2 3)"},
      {"list", {list({I(2), I(1)})}, "(1 2)"},
      {"one element gives a list", {vec({I(1)})}, "(1)"},
      {"integers and floats", {vec({I(2), F(1.5), I(1)})}, "(1 1.5 2)"},
      {"set", {set({I(3), I(1), I(2)})}, "(1 2 3)"},
      {"ratios are not ordered", {vec({Q(1, 2), Q(1, 3)})}, "(1/2 1/3)"},
      {"negative and large", {vec({I(INT64_MAX), I(INT64_MIN), I(0)})},
       "(-9223372036854775808 0 9223372036854775807)"},
      {"map", {map({{K("a"), I(1)}})}, "error: Type error: sort requires a collection"},
      {"string", {S("cba")}, "error: Type error: sort requires a collection"},
      {"no argument", {}, "error: Wrong number of arguments: expected 1, got 0"},
      {"three arguments", {nil(), vec({I(1)}), vec({I(2)})}, "error: Wrong number of arguments: expected 1, got 3"},
  });
  // Equal numbers keep their input order: the float 1.0 stays first.
  NativeResult r = call("sort", {vec({F(1.0), I(1)})});
  ASSERT_TRUE(r);
  // 1.0 and 1 compare as equal, so only the kind of the first element shows that the sort is
  // stable.
  EXPECT_TRUE(vm.seq_of(*r)->data[0].is_float());
  // Elements that are not ordered (NaN, strings among numbers): still every one.
  for (VMValue in : {vec({F(nan), I(3), F(nan), I(1), I(2)}), vec({I(3), S("a"), I(1), K("k"), I(0)})}) {
    NativeResult out = call("sort", {in});
    ASSERT_TRUE(out);
    // Such elements have no defined order, so only the number of elements and the kind of the
    // result are checked.
    EXPECT_EQ(vm.seq_of(*out)->data.size(), vm.seq_of(in)->data.size());
    EXPECT_EQ(vm.seq_of(*out)->kind(), SeqKind::List);
  }
  // A new list every time.
  NativeResult a = call("sort", {vec({})}), b = call("sort", {vec({})});
  ASSERT_TRUE(a && b);
  // Both results are empty lists, yet they must be two separate objects.
  EXPECT_NE(a->key(), b->key());
}

TEST_F(SortTest, ComparisonFunction) {
  VMValue minus = host([](NativeArgs a) { return VMValue::integer(a[0].i() - a[1].i()); });
  VMValue reverse_minus = host([](NativeArgs a) { return VMValue::integer(a[1].i() - a[0].i()); });
  VMValue greater = host([](NativeArgs a) { return VMValue::boolean(a[0].i() > a[1].i()); });
  VMValue float_minus = host([](NativeArgs a) { return VMValue::floating(a[0].f() - a[1].f()); });
  // An integer answer orders the pair by its sign, and true puts the first argument first. A float
  // answer has no effect: 1.5 - 0.5 is 1.0, which as an integer would swap the two. With a single
  // element nothing is compared, so 5 in place of a function goes unnoticed; with two it is called
  // and fails.
  check("sort", {
      {"integer answers", {minus, vec({I(3), I(1), I(2)})}, "(1 2 3)"},
      {"reversed", {reverse_minus, vec({I(1), I(3), I(2)})}, "(3 2 1)"},
      {"boolean answers", {greater, vec({I(1), I(3), I(2)})}, "(3 2 1)"},
      {"float answers never reorder", {float_minus, vec({F(1.5), F(0.5)})}, "(1.5 0.5)"},
      {"not callable, one element", {I(5), vec({I(1)})}, "(1)"},
      {"not callable", {I(5), vec({I(1), I(2)})}, "error: Value is not callable"},
      {"collection checked first", {I(5), S("ab")}, "error: Type error: sort requires a collection"},
      {"keyword", {K("k"), vec({I(1), I(2)})}, "(1 2)"},
  });
}

// false asks again with the arguments swapped, and only then.
TEST_F(SortTest, FalseAsksAgainSwapped) {
  std::vector<std::pair<int64_t, int64_t>> seen;
  VMValue cmp = host([&](NativeArgs a) -> NativeResult {
    seen.push_back({a[0].i(), a[1].i()});
    // The odd call answers false, which leaves open whether the pair is equal or the other way
    // round; the even call then settles it.
    if (seen.size() % 2 == 1) return VMValue::boolean(false);
    return VMValue::integer(1);  // the swapped call: positive means less
  });
  EXPECT_EQ(run("sort", {cmp, vec({I(1), I(2)})}), "(2 1)");
  // Two elements need one comparison, so exactly two calls are expected. Which element is asked
  // about first is left open; the second call must only have the same pair reversed.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, seen[1].second);
  EXPECT_EQ(seen[0].second, seen[1].first);
}

// A failing comparison ends the sort at that call.
TEST_F(SortTest, FailingComparisonStopsTheSort) {
  VMValue fail_first = host([](NativeArgs) -> NativeResult { return fail(VMError::value_error("boom")); });
  EXPECT_EQ(run("sort", {fail_first, ints({5, 4, 3, 2, 1, 0, 9, 8, 7, 6})}), "error: Value error: boom");
  // Ten elements would need many comparisons, so a count of 1 shows that none was made after the
  // error.
  EXPECT_EQ(calls, 1);
  calls = 0;
  VMValue fail_third = host([this](NativeArgs a) -> NativeResult {
    // calls already includes the current call, so this fails the third one.
    if (calls == 3) return fail(VMError::type_error("third"));
    return VMValue::integer(a[0].i() - a[1].i());
  });
  EXPECT_EQ(run("sort", {fail_third, ints({5, 4, 3, 2, 1, 0, 9, 8, 7, 6})}), "error: Type error: third");
  EXPECT_EQ(calls, 3);
}

// A comparison that answers at random still gives every element once.
TEST_F(SortTest, RandomComparisonGivesAPermutation) {
  std::mt19937 rng(3);
  VMValue random = host([&](NativeArgs) -> NativeResult {
    switch (rng() % 4) {
      case 0: return VMValue::boolean(true);
      case 1: return VMValue::boolean(false);
      // The cast comes before the subtraction, because an unsigned 0 - 1 would wrap to a huge
      // number. The answers are -1, 0 and 1.
      default: return VMValue::integer(static_cast<int64_t>(rng() % 3) - 1);
    }
  });
  std::vector<int64_t> input(1000);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<int64_t>(i);
  std::shuffle(input.begin(), input.end(), rng);
  NativeResult r = call("sort", {random, ints(input)});
  ASSERT_TRUE(r);
  std::vector<int64_t> out;
  for (const VMValue& v : vm.seq_of(*r)->data) out.push_back(v.i());
  // The order is meaningless after random answers. Sorting both sides compares them as collections
  // of the numbers 0 to 999, so a lost or doubled element shows up.
  std::sort(out.begin(), out.end());
  std::sort(input.begin(), input.end());
  EXPECT_EQ(out, input);
}

TEST_F(SortTest, SortBy) {
  VMValue neg = host([](NativeArgs a) { return VMValue::integer(-a[0].i()); });
  VMValue str = VMValue::native(row("str"));
  // Keys follow the same order as in sort: the strings \"2\" and \"1\" are not ordered, so the
  // input order stays. A set can serve as the key function but a map cannot, and that error comes
  // even for one element, since its key is still computed, unlike a comparison in sort.
  check("sort-by", {
      {"function keys", {neg, vec({I(1), I(3), I(2)})}, "(3 2 1)"},
      {"string keys are not ordered", {str, vec({I(2), I(1)})}, "(2 1)"},
      {"set as key function", {set({I(1)}), vec({I(2), I(1)})}, "(2 1)"},
      {"map is not callable", {map({{K("a"), I(1)}}), vec({I(1)})}, "error: Value is not callable"},
      {"string", {neg, S("ab")}, "error: Type error: sort-by requires a collection"},
      {"one argument", {neg}, "error: Wrong number of arguments: expected 2, got 1"},
      {"three arguments", {neg, nil(), nil()}, "error: Wrong number of arguments: expected 2, got 3"},
  });
  // Keyword keys; equal keys keep their input order.
  auto rec = [&](int64_t n, int64_t id) { return map({{K("n"), I(n)}, {K("id"), I(id)}}); };
  NativeResult r = call("sort-by", {K("n"), vec({rec(2, 0), rec(1, 1), rec(2, 2)})});
  ASSERT_TRUE(r);
  std::vector<int64_t> ids;
  // The ids tell records with the same n apart. From n = 2, 1, 2 with ids 0, 1, 2 the record with
  // n = 1 comes first, then ids 0 and 2 in their old order.
  for (const VMValue& m : vm.seq_of(*r)->data) ids.push_back(vm.map_get(vm.object_as<MapObj>(m)->map, K("id"))->i());
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 0, 2}));
  // The cases above have already called neg, so the count starts again here; the nil input must
  // leave it at 0.
  calls = 0;
  EXPECT_EQ(run("sort-by", {neg, nil()}), "()");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(run("sort-by", {neg, ints({4, 1, 3, 5, 2, 9, 0, 7, 8, 6})}), "(9 8 7 6 5 4 3 2 1 0)");
  EXPECT_EQ(calls, 10);  // once for each element
}

TEST_F(SortTest, FailingKeyFunction) {
  VMValue fail_second = host([this](NativeArgs a) -> NativeResult {
    if (calls == 2) return fail(VMError::value_error("second"));
    return a[0];
  });
  // Taken before the failing call and compared after it: leaving through the error must undo any
  // hold on collection, or the heap would stay blocked afterwards.
  uint32_t depth = vm.heap.gc_inhibit_depth();
  EXPECT_EQ(run("sort-by", {fail_second, ints({3, 2, 1})}), "error: Value error: second");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(vm.heap.gc_inhibit_depth(), depth);
}

// The elements stay alive while the callbacks allocate and collect, though
// nothing else refers to them: both natives run in frames of their own,
// whose callbacks run with collection allowed.
TEST(SortCollection, ElementsSurviveCollectionsInCallbacks) {
  Runtime rt;
  VM& vm = rt.vm;
  // The inner (fn [] a) has no use for the result. It makes a new closure on each call, so each
  // callback allocates and gives the collector a chance to run.
  auto defs = rt.eval_str(
      "(def by-length (fn [a b] (fn [] a) (- (string-length a) (string-length b))))"
      "(def length (fn [a] (fn [] a) (string-length a)))");
  ASSERT_TRUE(defs) << defs.error().display();
  VMValue by_length = *vm.get_global(vm.interner.intern("by-length"));
  VMValue length = *vm.get_global(vm.interner.intern("length"));
  for (const char* native : {"sort", "sort-by"}) {
    SCOPED_TRACE(native);
    vm.heap.set_gc_threshold(1);  // the closures' next allocation collects
    // While collection is inhibited the callbacks could not trigger it, and the test would prove
    // nothing.
    ASSERT_EQ(vm.heap.gc_inhibit_depth(), 0u);
    size_t collections = vm.heap.collections();
    VVec items;
    for (int i = 0; i < 40; ++i) {
      // The lengths run 0, 7, 3, 10, 6, 2, 9, 5, 1, 8, 4 and then repeat, so the input is out of
      // order and 40 strings contain many of equal length.
      std::string text(static_cast<size_t>((i * 7) % 11), 'x');
      items.push_back_inplace(vm.alloc_string_constant(text));  // nothing refers to them but the vector
    }
    bool sort = std::string_view(native) == "sort";
    // The function comes first and the collection second for both natives. The comparison takes
    // two strings, the key function one, so each native needs its own closure.
    const VMValue args[] = {sort ? by_length : length,
                            VMValue::heap(vm.heap.alloc_no_gc(SeqData{items, SeqKind::Vector}))};
    NativeResult r = vm.call_native_by_idx(sort ? 156 : 157, NativeArgs(args));
    // Without a collection during the call, the checks below would say nothing about survival.
    EXPECT_GT(vm.heap.collections(), collections);
    ASSERT_TRUE(r) << r.error().display();
    const SeqData* out = vm.seq_of(*r);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->data.size(), 40u);
    size_t last = 0;
    for (const VMValue& v : out->data) {
      const SharedString* text = vm.string_of(v);
      ASSERT_NE(text, nullptr);
      // Lengths may repeat but not fall. A string that had been collected would fail the null
      // check above.
      EXPECT_GE(text->size(), last);
      last = text->size();
    }
  }
}

}  // namespace
}  // namespace qv::testing
