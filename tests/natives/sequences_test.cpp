// Element access and sequence natives: last, count, empty?, contains?, seq,
// take, drop-last, reverse, range, repeat, vector; 64-bit counts and
// indexes.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "native_test_util.hpp"
#include "natives/coll.hpp"

namespace qv::testing {
namespace {

// Runs the sequence natives on tables of arguments and compares what they print, errors included,
// with fixed strings. The tables cover nil, empty and wrongly typed input, the order of argument
// checks, and counts or indexes at the edges of 64 bits. A last test looks at the identity of the
// results instead of their text: each must be a new object that is not in the heap's content
// table.
constexpr int64_t M = std::numeric_limits<int64_t>::max();
constexpr int64_t L = std::numeric_limits<int64_t>::min();
constexpr int64_t k2p32 = int64_t{1} << 32;

const std::string kTypeError = "error: Type error: ";
// Builds the printed form of an argument count error. For natives that take a varying number, the
// callers pass the least number as expected, as in arity(1, 0) for drop-last and range.
std::string arity(int expected, int got) {
  return "error: Wrong number of arguments: expected " + std::to_string(expected) + ", got " +
         std::to_string(got);
}

class SequenceNativeTest : public NativeTest {
 protected:
  void check(std::string_view native, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // Names the native and the case in a failure, since all cases share the one expectation
      // below.
      SCOPED_TRACE(std::string(native) + ": " + c.label);
      EXPECT_EQ(run(native, c.args), c.expected);
    }
  }
  // "aé": the second character takes two bytes.
  VMValue s2() { return S("a\xC3\xA9"); }
};

TEST_F(SequenceNativeTest, LastCountEmpty) {
  check("last", {{"nil", {nil()}, "nil"},
                 {"empty", {list({})}, "nil"},
                 {"vector", {vec({I(1), I(2)})}, "2"},
                 {"string", {S("ab")}, kTypeError + "last requires a sequence"},
                 {"no argument", {}, arity(1, 0)}});
  // Strings are counted in characters: s2() holds three bytes but two characters. A map counts its
  // pairs, and a value whose object has been freed gives the same error as a number.
  check("count", {{"nil", {nil()}, "0"},
                  {"characters, not bytes", {s2()}, "2"},
                  {"vector", {vec({I(1), I(2), I(3)})}, "3"},
                  {"map entries", {map({{K("a"), I(1)}, {K("b"), I(2)}})}, "2"},
                  {"set", {set({I(1)})}, "1"},
                  {"number", {I(5)}, kTypeError + "count requires a collection"},
                  {"freed", {freed()}, kTypeError + "count requires a collection"}});
  check("empty?", {{"nil", {nil()}, "true"},
                   {"empty string", {S("")}, "true"},
                   {"string", {S("a")}, "false"},
                   {"empty map", {map({})}, "true"},
                   {"list", {list({I(1)})}, "false"},
                   {"keyword", {K("a")}, kTypeError + "empty? requires a collection"}});
}

TEST_F(SequenceNativeTest, Contains) {
  // For vectors and lists the second argument is an index, not an element: with two elements, 1 is
  // found and 2 is not. For maps and sets it is a key compared by value, so 1.0 finds 1, and the
  // list (\"x\") finds the vector [\"x\"].
  check("contains?", {
      {"vector index", {vec({I(1), I(2)}), I(1)}, "true"},
      {"vector at length", {vec({I(1), I(2)}), I(2)}, "false"},
      {"vector negative", {vec({I(1), I(2)}), I(-1)}, "false"},
      {"vector keyword", {vec({I(1), I(2)}), K("a")}, "false"},
      {"list index", {list({I(1)}), I(0)}, "true"},
      {"nil", {nil(), I(1)}, "false"},
      {"map", {map({{S("k"), I(1)}}), S("k")}, "true"},
      {"map missing", {map({{K("a"), I(1)}}), K("b")}, "false"},
      {"set across number kinds", {set({I(1)}), F(1.0)}, "true"},
      {"set by content", {set({vec({S("x")})}), list({S("x")})}, "true"},
      {"string", {S("ab"), I(0)}, kTypeError + "contains? requires a map, set, or vector"},
      {"one argument", {vec({})}, arity(2, 1)},
  });
}

TEST_F(SequenceNativeTest, SeqTakeDropLastReverse) {
  // seq gives nil for an empty vector, so its result can be tested for emptiness; take and reverse
  // give an empty list for nil instead.
  check("seq", {{"empty vector", {vec({})}, "nil"},
                {"nil", {nil()}, "nil"},
                {"vector to list", {vec({I(1), I(2)})}, "(1 2)"},
                {"string", {S("ab")}, kTypeError + "seq requires a seqable"},
                {"map", {map({{K("a"), I(1)}})}, kTypeError + "seq requires a seqable"}});
  // The result keeps the kind of its input, vector or list, and the count is clamped to 0 and the
  // length. The count is checked first, so two keywords give the count error and not the sequence
  // error.
  check("take", {{"vector", {I(2), vec({I(1), I(2), I(3)})}, "[1 2]"},
                 {"negative", {I(-1), list({I(1), I(2)})}, "()"},
                 {"beyond length", {I(9), list({I(1)})}, "(1)"},
                 {"nil", {I(1), nil()}, "()"},
                 {"float count", {F(1.0), vec({})}, kTypeError + "take requires integer count"},
                 {"count before collection", {K("a"), K("b")}, kTypeError + "take requires integer count"},
                 {"string", {I(1), S("ab")}, kTypeError + "take requires a sequence"},
                 {"three arguments", {I(1), vec({}), I(1)}, arity(2, 3)}});
  // With one argument a single element is dropped; with more, the first is the number to drop. The
  // result is a vector even for a list. A negative number leaves nothing, unlike a count clamped
  // to 0, which would drop nothing.
  check("drop-last", {{"one", {vec({I(1), I(2), I(3)})}, "[1 2]"},
                      {"n of a list gives a vector", {I(2), list({I(1), I(2), I(3)})}, "[1]"},
                      {"negative drops all", {I(-1), vec({I(1), I(2)})}, "[]"},
                      {"nil", {nil()}, "[]"},
                      {"extra ignored", {I(0), vec({I(1)}), K("x")}, "[1]"},
                      {"n not an integer", {K("a"), vec({})}, kTypeError + "drop-last n must be integer"},
                      {"set", {set({})}, kTypeError + "drop-last requires a sequence"},
                      {"none", {}, arity(1, 0)}});
  check("reverse", {{"vector to list", {vec({I(1), I(2), I(3)})}, "(3 2 1)"},
                    {"nil", {nil()}, "()"},
                    {"string", {S("ab")}, kTypeError + "reverse requires a sequence"}});
  check("vector", {{"none", {}, "[]"}, {"several", {I(1), nil(), S("a")}, "[1 nil \"a\"]"}});
}

// Counts and indexes are whole 64-bit numbers: 2^32 is never read as 0.
TEST_F(SequenceNativeTest, CountsAndIndexesAre64Bit) {
  // A count cut to its low 32 bits would be 0 here and drop nothing, giving back both elements.
  check("drop", {{"2^32", {I(k2p32), vec({I(1), I(2)})}, "[]"}, {"string 2^32", {I(k2p32), S("ab")}, "()"}});
  check("take", {{"2^32", {I(k2p32), vec({I(1), I(2)})}, "[1 2]"}, {"2^32 + 1", {I(k2p32 + 1), list({I(1)})}, "(1)"}});
  check("drop-last", {{"2^32", {I(k2p32), vec({I(1), I(2)})}, "[]"}});
  // Cut to 32 bits, the index would be 0 and find the first element instead of nil. The same holds
  // for get and contains? below, and assoc would replace element 0 rather than report the bounds
  // error.
  check("nth", {{"2^32", {vec({I(1)}), I(k2p32)}, "nil"}, {"string 2^32", {S("ab"), I(k2p32)}, "nil"}});
  check("get", {{"2^32", {vec({I(1)}), I(k2p32)}, "nil"}});
  check("contains?", {{"2^32", {vec({I(1)}), I(k2p32)}, "false"}});
  check("assoc", {{"2^32", {vec({I(1)}), I(k2p32), I(2)}, "error: Value error: vector index out of bounds"}});
  // clamp_count brings a signed count into 0 to the given length: 2^32 with length 5 gives 5, a
  // negative count gives 0, and even the largest count gives 0 when the length is 0.
  EXPECT_EQ(clamp_count(k2p32, 5), 5u);
  EXPECT_EQ(clamp_count(-1, 5), 0u);
  EXPECT_EQ(clamp_count(M, 0), 0u);
}

TEST_F(SequenceNativeTest, Range) {
  // The end is excluded, and a step of zero or away from the end gives an empty list. From M - 7
  // in steps of 5 come M - 7 and M - 2; the next value, M + 3, does not fit in 64 bits, so the
  // counter must stop without computing it. L to M in steps of M gives L, -1 and M - 1. With step
  // 1 the same span would need 2^64 - 1 elements and is refused.
  check("range", {
      {"end", {I(5)}, "(0 1 2 3 4)"},
      {"zero", {I(0)}, "()"},
      {"negative end", {I(-3)}, "()"},
      {"start end", {I(3), I(6)}, "(3 4 5)"},
      {"empty", {I(3), I(3)}, "()"},
      {"step", {I(1), I(10), I(3)}, "(1 4 7)"},
      {"negative step", {I(5), I(0), I(-2)}, "(5 3 1)"},
      {"zero step", {I(0), I(5), I(0)}, "()"},
      {"wrong direction", {I(0), I(5), I(-1)}, "()"},
      {"fourth ignored", {I(0), I(2), I(1), S("x")}, "(0 1)"},
      // A counter that would pass the 64-bit limit stops before it.
      {"near the top", {I(M - 7), I(M), I(5)}, "(" + std::to_string(M - 7) + " " + std::to_string(M - 2) + ")"},
      {"up to the top", {I(M - 1), I(M)}, "(" + std::to_string(M - 1) + ")"},
      {"near the bottom", {I(L + 7), I(L), I(-5)}, "(" + std::to_string(L + 7) + " " + std::to_string(L + 2) + ")"},
      {"whole range, huge step", {I(L), I(M), I(M)}, "(" + std::to_string(L) + " -1 " + std::to_string(M - 1) + ")"},
      {"too large", {I(L), I(M)}, "error: Value error: range too large"},
      {"float", {F(1.5)}, kTypeError + "range requires integer arguments"},
      {"float step", {I(0), I(5), F(1.0)}, kTypeError + "range requires integer arguments"},
      {"none", {}, arity(1, 0)},
  });
}

TEST_F(SequenceNativeTest, Repeat) {
  // Negative counts, down to the least 64-bit number, mean zero copies. A count that is too large
  // is an error of its own rather than an attempt to build the list.
  check("repeat", {
      {"three", {I(3), K("x")}, "(:x :x :x)"},
      {"zero", {I(0), K("x")}, "()"},
      {"negative", {I(-2), K("x")}, "()"},
      {"least", {I(L), K("x")}, "()"},
      {"too large", {I(M), K("x")}, "error: Value error: repeat count too large"},
      {"float", {F(2.0), K("x")}, kTypeError + "repeat n must be integer"},
      {"one argument", {I(2)}, arity(2, 1)},
  });
}

// Results are new objects that are not hash-consed, even when equal to the
// input.
TEST_F(SequenceNativeTest, ResultsAreNewObjects) {
  VMValue v = vec({I(1), I(2)});
  struct Call {
    std::string native;
    std::vector<VMValue> args;
  };
  // Several calls change nothing: into with nil, assoc of the value already at index 0, dissoc of
  // a key that is not there. These are the ones where a native could simply hand back its
  // argument.
  const std::vector<Call> calls = {
      {"seq", {v}},        {"take", {I(9), v}},     {"drop-last", {I(0), v}}, {"reverse", {v}},
      {"range", {I(2)}},   {"repeat", {I(1), v}},   {"vector", {I(1)}},       {"conj", {v, I(3)}},
      {"into", {v, nil()}}, {"assoc", {v, I(0), I(1)}}, {"empty", {v}},       {"hash-set", {v}},
      {"set", {v}},        {"hash-map", {v, I(1)}}, {"dissoc", {map({}), I(1)}}, {"keys", {map({})}},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.native);
    NativeResult r = call(c.native, c.args);
    // Only heap values have a key to compare, so anything else ends the test here.
    ASSERT_TRUE(r.has_value() && r->is_heap());
    EXPECT_NE(r->key(), v.key());
    // No content hash is recorded for the result, which means that it was not entered for sharing
    // with equal objects.
    EXPECT_FALSE(vm.heap.content_hash(r->key()).has_value());
  }
}

}  // namespace
}  // namespace qv::testing
