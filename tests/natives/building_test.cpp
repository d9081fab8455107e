// Map, set and building natives, canonical keys, and NaN and -0.0 as keys.
#include <cmath>
#include <string>
#include <vector>

#include "native_test_util.hpp"

namespace qv::testing {
namespace {

const std::string kTypeError = "error: Type error: ";
const double kNaN = std::nan("");
// Builds the whole expected text, so arity(3, 2) ends in "expected 3, got 2".
std::string arity(int expected, int got) {
  return "error: Wrong number of arguments: expected " + std::to_string(expected) + ", got " +
         std::to_string(got);
}

// Tables go through check, which compares printed text. Tests that feed one result into another
// call use ok for the value and size_of for its entry count, which does not depend on print order.
class BuildingNativeTest : public NativeTest {
 protected:
  void check(std::string_view native, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(native) + ": " + c.label);
      EXPECT_EQ(run(native, c.args), c.expected);
    }
  }
  // A failed call records a test failure and yields nil, so the test runs on and later checks on
  // that value may fail as a consequence.
  VMValue ok(std::string_view native, std::vector<VMValue> args) {
    NativeResult r = call(native, std::move(args));
    EXPECT_TRUE(r.has_value()) << native << ": " << (r ? "" : r.error().display());
    return r.value_or(VMValue::nil());
  }
  size_t size_of(VMValue v) {
    if (const MapObj* m = vm.object_as<MapObj>(v)) return m->map.size();
    if (const SetObj* s = vm.object_as<SetObj>(v)) return s->set.size();
    // ADD_FAILURE is used because the fatal ASSERT macros cannot be used in a function that
    // returns a value.
    ADD_FAILURE() << "not a map or set";
    return 0;
  }
};

TEST_F(BuildingNativeTest, Assoc) {
  TypeId point = define_type("Point", "Pt", {"x", "y"});
  VMValue pt = variant(point, {I(1), I(2)});
  // nil counts as an empty map, and a trailing key without a value is ignored. A vector index must
  // name an existing element: index 3 on three elements is out of bounds, not an append. Type id
  // 999 was never defined here, so the variant's fields cannot be resolved.
  check("assoc", {
      {"nil", {nil(), K("a"), I(1)}, "{:a 1}"},
      {"last key without value", {map({}), K("a"), I(1), K("b")}, "{:a 1}"},
      {"replaces", {map({{K("a"), I(1)}}), K("a"), I(2)}, "{:a 2}"},
      {"vector", {vec({I(1), I(2), I(3)}), I(1), K("x"), I(2), K("y")}, "[1 :x :y]"},
      {"vector at length", {vec({I(1), I(2), I(3)}), I(3), I(4)}, "error: Value error: vector index out of bounds"},
      {"vector negative", {vec({I(1)}), I(-1), I(4)}, "error: Value error: vector index out of bounds"},
      {"vector key", {vec({I(1)}), K("a"), I(4)}, kTypeError + "vector index must be integer"},
      {"list", {list({I(1), I(2)}), I(0), I(9)}, kTypeError + "assoc requires a map, vector, or variant"},
      {"string", {S("ab"), I(0), I(9)}, kTypeError + "assoc requires a map, vector, or variant"},
      {"variant", {pt, K("x"), I(5)}, "#Point/Pt{x: 5, y: 2}"},
      {"unknown variant type", {variant(999, {I(1)}), K("x"), I(5)}, kTypeError + "unknown variant type"},
      {"two arguments", {map({}), K("a")}, arity(3, 2)},
  });
  // A rebuilt variant is hash-consed; one left unchanged comes back itself.
  VMValue moved = ok("assoc", {pt, K("x"), I(5), K("z"), I(0), S("y"), I(0)});
  // Of the three pairs only :x applies: :z is no field of Pt and the string "y" is not a keyword.
  // The result is therefore the same variant as setting :x alone, and a present content hash shows
  // that it was hash-consed.
  EXPECT_TRUE(vm.heap.content_hash(moved.key()).has_value());
  // Equal heap keys mean the same object, not just equal content.
  EXPECT_EQ(ok("assoc", {pt, K("x"), I(5)}).key(), moved.key());
  EXPECT_EQ(ok("assoc", {pt, K("z"), I(5)}).key(), pt.key());
}

TEST_F(BuildingNativeTest, DissocKeysValsConstructors) {
  // Absent keys are skipped. Unlike assoc, dissoc does not take nil for an empty map.
  check("dissoc", {{"present and absent", {map({{K("a"), I(1)}, {K("b"), I(2)}}), K("a"), K("c")}, "{:b 2}"},
                   {"nil", {nil(), K("a")}, kTypeError + "dissoc requires a map"},
                   {"one argument", {map({})}, arity(2, 1)}});
  // An empty map gives an empty list, but nil stays nil.
  check("keys", {{"empty", {map({})}, "()"}, {"nil", {nil()}, "nil"}, {"vector", {vec({})}, kTypeError + "keys requires a map"}});
  check("vals", {{"one", {map({{K("a"), I(1)}})}, "(1)"}, {"set", {set({})}, kTypeError + "vals requires a map"}});
  // An odd argument count is an error here, whereas assoc ignores a trailing key.
  check("hash-map", {{"none", {}, "{}"},
                     {"later replaces", {K("a"), I(1), K("a"), I(2)}, "{:a 2}"},
                     {"odd", {K("a")}, kTypeError + "hash-map requires even number of arguments"}});
  check("hash-set", {{"none", {}, "#{}"}, {"duplicates", {I(1), I(1)}, "#{1}"}});
  // A map is read as [key value] vectors. The expected text for two elements comes from hash-set
  // itself, so the row does not depend on the order in which a set prints.
  check("set", {{"map entries", {map({{K("a"), I(1)}})}, "#{[:a 1]}"},
                {"nil", {nil()}, "#{}"},
                {"list", {list({I(1), I(1), I(2)})}, run("hash-set", {I(1), I(2)})},
                {"number", {I(5)}, kTypeError + "seqable required"},
                {"two arguments", {I(1), I(2)}, arity(1, 2)}});
  // keys and vals of one map come in the same order.
  VMValue m = map({{K("a"), I(1)}, {K("b"), I(2)}, {K("c"), I(3)}, {K("d"), I(4)}});
  std::string ks = run("keys", {m}), vs = run("vals", {m});
  // The printed offsets are turned into positions. In "(:a :b :c :d)" the keys start at 1, 4, 7
  // and 10, which divided by 3 give 0 to 3; in "(1 2 3 4)" the values start at 1, 3, 5 and 7,
  // which divided by 2 give the same.
  for (auto [k, v] : {std::pair{":a", "1"}, {":b", "2"}, {":c", "3"}, {":d", "4"}})
    EXPECT_EQ(ks.find(k) / 3, vs.find(v) / 2) << ks << " " << vs;
}

TEST_F(BuildingNativeTest, ConjIntoEmpty) {
  // Arguments are added one at a time, so a list or nil ends up with them reversed at its front. A
  // map takes an argument only if it is a sequence of at least two elements: :junk and [:b] are
  // skipped, and a third element is ignored.
  check("conj", {
      {"nil", {nil(), I(1), I(2)}, "(2 1)"},
      {"list at the front", {list({I(1), I(2)}), I(3), I(4)}, "(4 3 1 2)"},
      {"vector at the back", {vec({I(1)}), I(2), I(3)}, "[1 2 3]"},
      {"map skips non-entries", {map({}), vec({K("a"), I(1)}), K("junk"), vec({K("b")})}, "{:a 1}"},
      {"map takes the first two", {map({}), list({K("a"), I(1), I(2)})}, "{:a 1}"},
      {"set", {set({I(1)}), I(1), I(2)}, run("hash-set", {I(1), I(2)})},
      {"string", {S("ab"), I(1)}, kTypeError + "conj requires a collection"},
      {"one argument", {vec({})}, arity(2, 1)},
  });
  // Elements are added as by conj, hence the reversed list for a nil target. When both arguments
  // are bad, the error names the source, which fixes the order of the checks.
  check("into", {
      {"map into vector", {vec({}), map({{K("a"), I(1)}})}, "[[:a 1]]"},
      {"pairs into map", {map({}), vec({vec({K("a"), I(1)}), vec({K("b"), I(2), I(3)})})}, run("hash-map", {K("a"), I(1), K("b"), I(2)})},
      {"nil target", {nil(), vec({I(1), I(2), I(3)})}, "(3 2 1)"},
      {"set into list", {list({}), set({I(1)})}, "(1)"},
      {"source before target", {I(5), K("x")}, kTypeError + "into requires a seqable source"},
      {"bad target", {I(5), vec({})}, kTypeError + "into requires a collection"},
      {"string source", {vec({}), S("ab")}, kTypeError + "into requires a seqable source"},
  });
  // The result keeps the kind of its argument, with nil staying nil.
  check("empty", {
      {"list", {list({I(1)})}, "()"},
      {"vector", {vec({I(1)})}, "[]"},
      {"map", {map({{K("a"), I(1)}})}, "{}"},
      {"set", {set({I(1)})}, "#{}"},
      {"nil", {nil()}, "nil"},
      {"string", {S("abc")}, "\"\""},
      {"number", {I(1)}, kTypeError + "empty requires a collection"},
  });
}

// Keys and elements made apart but equal in content are one key.
TEST_F(BuildingNativeTest, ComputedKeysAreCanonical) {
  EXPECT_EQ(size_of(ok("hash-set", {S("x"), S("x")})), 1u);
  // A string is split into characters, and the two separate "a" strings merge into one element.
  EXPECT_EQ(size_of(ok("set", {S("abca")})), 3u);
  EXPECT_EQ(size_of(ok("hash-set", {vec({S("k")}), vec({S("k")})})), 1u);
  VMValue m = ok("hash-map", {S("k"), I(1)});
  // The lookup string is a new one, so it is found by content and not by identity.
  EXPECT_EQ(run("get", {m, S("k")}), "1");
  VMValue a = ok("assoc", {map({}), S("k"), I(1)});
  EXPECT_EQ(run("dissoc", {a, S("k")}), "{}");
  VMValue c = ok("conj", {map({}), vec({vec({S("k")}), I(1)})});
  EXPECT_EQ(run("contains?", {c, list({S("k")})}), "false");  // a list and a vector are two keys
  // Key lookup in a map is stricter than =, which treats a list and a vector with equal elements
  // as equal.
  EXPECT_EQ(run("contains?", {c, vec({S("k")})}), "true");
  VMValue i = ok("into", {set({}), vec({S("x"), S("x")})});
  EXPECT_EQ(size_of(i), 1u);
}

// NaN is unequal to itself and -0.0 equals 0.0: neither breaks a map or a
// set, whatever native handles it.
TEST_F(BuildingNativeTest, NaNAndNegativeZeroKeys) {
  VMValue nan_set = ok("hash-set", {F(kNaN), F(kNaN), F(kNaN)});
  // No NaN matches one already stored, so each is added.
  EXPECT_EQ(size_of(nan_set), 3u);
  EXPECT_EQ(run("contains?", {nan_set, F(kNaN)}), "false");
  EXPECT_EQ(run("=", {nan_set, nan_set}), "true");  // the same object
  // set builds another object, and its NaN elements cannot pair with those of nan_set.
  EXPECT_EQ(run("=", {nan_set, ok("set", {nan_set})}), "false");
  VMValue m = ok("assoc", {nil(), F(kNaN), I(1), F(kNaN), I(2), F(-0.0), I(3)});
  // Two separate NaN entries and one for -0.0.
  EXPECT_EQ(size_of(m), 3u);
  EXPECT_EQ(run("get", {m, F(kNaN), K("none")}), ":none");
  EXPECT_EQ(run("get", {m, F(0.0)}), "3");
  // Only the zero entry can be found and removed, which leaves the two NaN entries.
  EXPECT_EQ(size_of(ok("dissoc", {m, F(kNaN), F(0.0)})), 2u);
  // The two NaN entries are added again and the zero entry replaces itself: 3 + 2 = 5.
  EXPECT_EQ(size_of(ok("into", {m, m})), 5u);
  EXPECT_EQ(size_of(ok("hash-set", {F(0.0), F(-0.0), I(0)})), 2u);  // 0 and 0.0 stay apart
  // Collections holding NaN as keys of other maps, and compared.
  VMValue holder = ok("hash-map", {vec({F(kNaN)}), I(1), vec({F(-0.0)}), I(2)});
  EXPECT_EQ(size_of(holder), 2u);
  EXPECT_EQ(run("get", {holder, vec({F(kNaN)}), K("none")}), ":none");
  // One [NaN] key on either side is enough to make the maps unequal; the next check shows that
  // [-0.0] and [0.0] do match as keys.
  EXPECT_EQ(run("=", {holder, ok("hash-map", {vec({F(kNaN)}), I(1), vec({F(0.0)}), I(2)})}), "false");
  EXPECT_EQ(run("=", {ok("hash-map", {vec({F(-0.0)}), I(2)}), ok("hash-map", {vec({F(0.0)}), I(2)})}), "true");
  EXPECT_EQ(run("count", {ok("keys", {holder})}), "2");
}

// v(n+1) = [vn vn]: 64 levels unfold to 2^64 leaves but hold 65 objects.
TEST_F(BuildingNativeTest, ValuesWithSharedPartsHashAndCompareAtOnce) {
  auto tower = [&](VMValue leaf) {
    VMValue v = leaf;
    // Both elements are the same value, so each level adds one object while doubling the leaves.
    // Hashing or comparing that visited every leaf would never finish.
    for (int i = 0; i < 64; ++i) v = ok("vector", {v, v});
    return v;
  };
  VMValue a = tower(I(1)), b = tower(I(1)), c = tower(F(1.0));
  EXPECT_EQ(run("=", {a, b, c}), "true");
  EXPECT_EQ(size_of(ok("hash-set", {a, b})), 1u);
  // Insertion keeps a and c apart by number kind, although = above calls them equal.
  EXPECT_EQ(size_of(ok("hash-set", {a, c})), 2u);  // Int and Float keys differ
  VMValue m = ok("hash-map", {a, I(1)});
  EXPECT_EQ(run("get", {m, b}), "1");
  EXPECT_EQ(run("contains?", {ok("hash-set", {a}), c}), "true");  // a set scans by =
}

}  // namespace
}  // namespace qv::testing
