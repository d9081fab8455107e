/*
 * Checks the natives that index, take apart and build sequences, and lookup by key, including
 * their answers to nil, strings, bad indexes and wrong argument counts. Most tests are tables:
 * each row is run through a native, and its printed result or error is compared with the expected
 * text. Printed text cannot show a number's kind or whether an object is new, so the later tests
 * call the native directly and inspect the returned value. The rows also fix which argument is
 * checked first, by passing two bad ones and expecting the error for one of them.
 */
#include <string>
#include <vector>

#include "native_test_util.hpp"

namespace qv::testing {
namespace {

class CollectionNativeTest : public NativeTest {
 protected:
  // The label goes into the trace because every row fails at the same line.
  void check(std::string_view native, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(native) + ": " + c.label);
      EXPECT_EQ(run(native, c.args), c.expected);
    }
  }
  // "aé": the second character takes two bytes.
  VMValue s2() { return S("a\xC3\xA9"); }
};

// Error rows spell out only what follows this prefix, so the wording of each message is part of
// the test.
const std::string kTypeError = "error: Type error: ";

TEST_F(CollectionNativeTest, Nth) {
  // An index outside the sequence, negative ones included, gives the default or nil and no error;
  // nil acts as an empty sequence. Strings are indexed by character: "a\xC3\xA9" has three bytes
  // but two characters, so index 1 is the whole second character and index 2 is already out of
  // range. The index type is checked before the collection, and arguments past the third are
  // ignored.
  check("nth", {
      {"vector", {vec({I(10), I(20), I(30)}), I(1)}, "20"},
      {"list", {list({I(10), I(20)}), I(0)}, "10"},
      {"negative index", {vec({I(10), I(20), I(30)}), I(-1)}, "nil"},
      {"index at length", {vec({I(10), I(20), I(30)}), I(3)}, "nil"},
      {"default", {vec({I(10), I(20), I(30)}), I(3), K("none")}, ":none"},
      {"default unused", {vec({I(10)}), I(0), K("none")}, "10"},
      {"extra arguments ignored", {vec({I(10)}), I(0), nil(), I(7)}, "10"},
      {"nil", {nil(), I(0), I(5)}, "5"},
      {"string character", {s2(), I(1)}, "\"\xC3\xA9\""},
      {"string out of range", {s2(), I(2), K("d")}, ":d"},
      {"string negative", {s2(), I(-1), K("d")}, ":d"},
      {"map", {map({{K("a"), I(1)}}), I(0)}, kTypeError + "nth requires a sequence"},
      {"set", {set({I(1)}), I(0)}, kTypeError + "nth requires a sequence"},
      {"freed", {freed(), I(0)}, kTypeError + "nth requires a sequence"},
      {"float index", {vec({I(1), I(2)}), F(1.0)}, kTypeError + "index must be integer"},
      {"index before collection", {K("x"), K("y")}, kTypeError + "index must be integer"},
      {"one argument", {vec({I(1)})}, "error: Wrong number of arguments: expected 2, got 1"},
  });
}

TEST_F(CollectionNativeTest, FirstAndRest) {
  // nil and an empty sequence both give nil, so the result alone does not tell an empty sequence
  // from one that starts with nil.
  check("first", {
      {"nil", {nil()}, "nil"},
      {"empty", {vec({})}, "nil"},
      {"list", {list({I(1), I(2)}), I(9)}, "1"},
      {"vector", {vec({K("a")})}, ":a"},
      {"string", {S("ab")}, kTypeError + "first requires a sequence"},
      {"map", {map({})}, kTypeError + "first requires a sequence"},
      {"no argument", {}, "error: Wrong number of arguments: expected 1, got 0"},
  });
  // The kind is kept, so a vector of one element gives [] and an empty list gives (). nil gives an
  // empty list, never nil.
  check("rest", {
      {"nil", {nil()}, "()"},
      {"one element", {vec({I(1)})}, "[]"},
      {"empty list", {list({})}, "()"},
      {"vector", {vec({I(1), I(2), I(3)})}, "[2 3]"},
      {"list", {list({I(1), I(2)})}, "(2)"},
      {"string", {S("ab")}, kTypeError + "rest requires a sequence"},
      {"no argument", {}, "error: Wrong number of arguments: expected 1, got 0"},
  });
}

TEST_F(CollectionNativeTest, Cons) {
  // The result is a list even when the second argument is a vector. A string is spread into
  // one-character strings, while maps and sets are refused.
  check("cons", {
      {"nil", {I(1), nil()}, "(1)"},
      {"vector", {I(1), vec({I(2), I(3)})}, "(1 2 3)"},
      {"list", {vec({}), list({I(2)})}, "([] 2)"},
      {"string", {I(0), s2()}, "(0 \"a\" \"\xC3\xA9\")"},
      {"empty string", {I(0), S("")}, "(0)"},
      {"map", {I(1), map({})}, kTypeError + "cons requires a sequence"},
      {"set", {I(1), set({})}, kTypeError + "cons requires a sequence"},
      {"one argument", {I(1)}, "error: Wrong number of arguments: expected 2, got 1"},
  });
}

TEST_F(CollectionNativeTest, Get) {
  TypeId point = define_type("Point", "Pt", {"x", "y"});
  VMValue pt = variant(point, {I(1), I(2)});
  // A map whose key is a string finds it by an equal string made apart.
  VMValue by_string = map({{S("k"), I(1)}});
  // Apart from too few arguments, no row is an error: a target that cannot be looked into, such as
  // a number, a string or a freed object, gives the default. A stored nil is a hit and is returned
  // in place of the default. The Float 1.0 is no vector index, and a variant field is found only
  // by keyword. An unknown variant type also gives the default here, where assoc reports an error.
  check("get", {
      {"vector", {vec({I(1), I(2), I(3)}), I(1)}, "2"},
      {"vector negative", {vec({I(1)}), I(-1), K("d")}, ":d"},
      {"vector out of range", {vec({I(1)}), I(1), K("d")}, ":d"},
      {"vector float key", {vec({I(1), I(2)}), F(1.0), K("d")}, ":d"},
      {"map", {map({{K("a"), I(1)}}), K("a")}, "1"},
      {"map stored nil", {map({{K("a"), nil()}}), K("a"), K("d")}, "nil"},
      {"map missing", {map({{K("a"), I(1)}}), K("b"), K("d")}, ":d"},
      {"empty map", {map({}), S("k"), K("d")}, ":d"},
      {"map string key", {by_string, S("k")}, "1"},
      {"set missing", {set({I(1)}), I(2), K("d")}, ":d"},
      {"set by content", {set({S("x")}), S("x")}, "\"x\""},
      {"variant field", {pt, K("y")}, "2"},
      {"variant missing field", {pt, K("z"), I(0)}, "0"},
      {"variant non-keyword key", {pt, S("y"), K("d")}, ":d"},
      {"unknown variant type", {obj(VariantInstance::make(999, 0, {I(1)})), K("x"), K("d")}, ":d"},
      {"string", {S("abc"), I(0), K("d")}, ":d"},
      {"number", {I(42), K("a"), K("d")}, ":d"},
      {"nil", {nil(), K("a")}, "nil"},
      {"freed", {freed(), K("a"), K("d")}, ":d"},
      {"keyword target", {K("a"), K("a"), K("d")}, ":d"},
      {"one argument", {map({})}, "error: Wrong number of arguments: expected 2, got 1"},
  });
}

// A set lookup compares by the language's equality and gives back the key
// argument, not the stored element.
TEST_F(CollectionNativeTest, GetOnSetReturnsTheKeyArgument) {
  EXPECT_EQ(run("get", {set({I(1), I(2)}), F(1.0)}), "1");  // 1.0 prints as 1
  // The printed 1 would look the same for the stored Int, so the call is repeated to check the
  // kind: a Float can only be the key argument.
  NativeResult r = call("get", {set({I(1), I(2)}), F(1.0)});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_float());
}

TEST_F(CollectionNativeTest, Drop) {
  // A negative count drops nothing and one beyond the end leaves an empty sequence. Vectors and
  // lists keep their kind, but a string becomes a list of its characters. Unlike nth, the native
  // takes exactly two arguments. In the last row 257 is 256 + 1, so the reported count is 1.
  check("drop", {
      {"vector", {I(1), vec({I(1), I(2), I(3)})}, "[2 3]"},
      {"beyond length", {I(5), vec({I(1), I(2)})}, "[]"},
      {"negative count", {I(-1), list({I(1), I(2)})}, "(1 2)"},
      {"zero", {I(0), list({I(1)})}, "(1)"},
      {"nil", {I(1), nil()}, "()"},
      {"string", {I(1), S("a\xC3\xA9" "b")}, "(\"\xC3\xA9\" \"b\")"},
      {"string beyond length", {I(9), S("ab")}, "()"},
      {"string negative count", {I(-3), S("ab")}, "(\"a\" \"b\")"},
      {"float count", {F(1.0), vec({I(1)})}, kTypeError + "drop requires integer count"},
      {"count before collection", {K("x"), K("y")}, kTypeError + "drop requires integer count"},
      {"map", {I(1), map({})}, kTypeError + "drop requires a sequence"},
      {"set", {I(1), set({})}, kTypeError + "drop requires a sequence"},
      {"one argument", {I(1)}, "error: Wrong number of arguments: expected 2, got 1"},
      {"three arguments", {I(1), vec({}), I(2)}, "error: Wrong number of arguments: expected 2, got 3"},
      // The count in the error keeps its low 8 bits.
      {"257 arguments", std::vector<VMValue>(257, nil()),
       "error: Wrong number of arguments: expected 2, got 1"},
  });
}

TEST_F(CollectionNativeTest, ListConcatVec) {
  check("list", {
      {"none", {}, "()"},
      {"several", {I(1), S("a"), nil()}, "(1 \"a\" nil)"},
  });
  // nil counts as an empty sequence, and the result is a list whatever the kinds of the pieces.
  check("concat", {
      {"none", {}, "()"},
      {"nils", {nil(), nil()}, "()"},
      {"mixed", {vec({I(1)}), nil(), list({I(2), I(3)}), vec({})}, "(1 2 3)"},
      {"string", {vec({I(1)}), S("ab")}, kTypeError + "concat requires sequences"},
      {"map", {map({})}, kTypeError + "concat requires sequences"},
  });
  // A vector argument is accepted as well as a list, and a second argument is ignored. Sets and
  // strings are refused, although cons accepts a string.
  check("vec", {
      {"nil", {nil()}, "[]"},
      {"list", {list({I(1), I(2)})}, "[1 2]"},
      {"vector", {vec({I(1)}), K("ignored")}, "[1]"},
      {"set", {set({I(1)})}, kTypeError + "vec requires a sequence"},
      {"string", {S("ab")}, kTypeError + "vec requires a sequence"},
      {"no argument", {}, "error: Wrong number of arguments: expected 1, got 0"},
  });
}

// Pieces of many sizes concatenate in order.
TEST_F(CollectionNativeTest, ConcatKeepsOrderAcrossManyPieces) {
  std::vector<VMValue> pieces;
  std::vector<int64_t> expected;
  int64_t next = 0;
  // Lengths run 0, 7, 14 up to 77, which makes 12 pieces and 462 elements. The elements are
  // numbered on across pieces, so a lost, repeated or swapped piece shows up as a break in the
  // count.
  for (int64_t len = 0; len < 80; len += 7) {
    VVec items;
    for (int64_t i = 0; i < len; ++i) {
      items.push_back_inplace(I(next));
      // next is advanced only here, after it went into the piece, so both sides hold the same
      // number.
      expected.push_back(next++);
    }
    // Odd lengths become lists and even ones vectors, so the two kinds alternate and the empty
    // first piece is a vector.
    pieces.push_back(vm.make_seq(items, len % 2 ? SeqKind::List : SeqKind::Vector));
  }
  NativeResult r = call("concat", pieces);
  ASSERT_TRUE(r.has_value());
  const SeqData* seq = vm.seq_of(*r);
  ASSERT_NE(seq, nullptr);
  // The first piece is a vector, so this also shows that the result does not take its kind from
  // it.
  EXPECT_EQ(seq->kind(), SeqKind::List);
  std::vector<int64_t> got;
  // The elements are copied out as plain integers so that the whole run can be compared at once.
  for (const VMValue& v : seq->data) got.push_back(v.i());
  EXPECT_EQ(got, expected);
}

// Results are new objects that are not hash-consed, even when equal to the
// input.
TEST_F(CollectionNativeTest, ResultsAreNewObjects) {
  VMValue v = vec({I(1), I(2)});
  struct Call {
    std::string native;
    std::vector<VMValue> args;
  };
  // The first two calls give a vector equal to v, where returning v itself would print the same.
  // nth on a string is included because it has to make a string for the character.
  std::vector<Call> calls = {
      {"vec", {v}},          {"drop", {I(0), v}}, {"rest", {vec({})}},
      {"concat", {v}},       {"cons", {I(0), v}}, {"list", {I(1)}},
      {"nth", {S("ab"), I(0)}},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.native);
    NativeResult r = call(c.native, c.args);
    // key() is meaningful only for a heap value, so that is established before the two checks
    // below.
    ASSERT_TRUE(r.has_value() && r->is_heap());
    EXPECT_NE(r->key(), v.key());
    // An object without a content hash is not hash-consed, so equal results of two calls need not
    // share a heap key.
    EXPECT_FALSE(vm.heap.content_hash(r->key()).has_value());
  }
}

}  // namespace
}  // namespace qv::testing
