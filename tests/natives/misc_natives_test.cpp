// str, pr-str, mod, assert-failed and apply.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "native_test_util.hpp"

namespace qv::testing {
namespace {

// check compares the readable form that run gives, in which a string result would come back quoted
// and escaped. text takes the characters out of the string object instead, so the str and pr-str
// tests can state them exactly.
class MiscNativeTest : public NativeTest {
 protected:
  void check(std::string_view native, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(native) + ": " + c.label);
      EXPECT_EQ(run(native, c.args), c.expected);
    }
  }
  // The text of a string result, or the error's display.
  std::string text(std::string_view native, std::vector<VMValue> args) {
    NativeResult r = call(native, std::move(args));
    if (!r) return "error: " + r.error().display();
    const SharedString* s = vm.string_of(*r);
    return s ? s->str() : "not a string: " + pr(*r);
  }
};

TEST_F(MiscNativeTest, Str) {
  EXPECT_EQ(text("str", {}), "");
  // nil adds nothing and the vector adds its display form, not its elements: a, then 1, then
  // <seq>.
  EXPECT_EQ(text("str", {S("a"), nil(), I(1), vec({I(2)})}), "a1<seq>");
  // No separator goes between the pieces 1, 1/2, :k, s and the quoted q. The float 1.0 prints as
  // 1, so the result starts with 11/2.
  EXPECT_EQ(text("str", {F(1.0), Q(1, 2), K("k"), Y("s"), S("\"q\"")}), "11/2:ks\"q\"");
  EXPECT_EQ(text("str", {map({}), set({}), list({})}), "<map><set><seq>");
}

TEST_F(MiscNativeTest, PrStr) {
  EXPECT_EQ(text("pr-str", {S("x")}), "\"x\"");
  EXPECT_EQ(text("pr-str", {nil()}), "nil");
  EXPECT_EQ(text("pr-str", {list({S("a\\"), vec({})})}), "(\"a\\\\\" [])");
  // Several values: their readable forms joined by one space.
  EXPECT_EQ(text("pr-str", {S("x"), vec({I(1)}), nil()}), "\"x\" [1] nil");
  EXPECT_EQ(text("pr-str", {}), "");
}

// The string results are new objects, not hash-consed.
TEST_F(MiscNativeTest, StringResultsAreNewObjects) {
  for (std::string_view native : {"str", "pr-str"}) {
    NativeResult a = call(native, {I(1)});
    NativeResult b = call(native, {I(1)});
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->key(), b->key());
    EXPECT_FALSE(vm.heap.content_hash(a->key()).has_value());
  }
}

TEST_F(MiscNativeTest, Mod) {
  const int64_t M = std::numeric_limits<int64_t>::max();
  // Unlike the other bound, this one has no positive counterpart in 64 bits, and C++ leaves its
  // remainder by -1 undefined, so the case of least by -1 cannot rest on a plain %.
  const int64_t L = std::numeric_limits<int64_t>::min();
  // The result takes the divisor's sign. -7 by 2 leaves a C++ remainder of -1, and adding 2 gives
  // 1; 7 by -2 leaves 1, and adding -2 gives -1. Least by max leaves -1, which becomes max - 1. A
  // non-integer operand is reported before a zero divisor.
  check("mod", {
      {"positive", {I(7), I(2)}, "1"},
      {"negative dividend", {I(-7), I(2)}, "1"},
      {"negative divisor", {I(7), I(-2)}, "-1"},
      {"both negative", {I(-7), I(-2)}, "-1"},
      {"exact", {I(-6), I(3)}, "0"},
      {"zero dividend", {I(0), I(-5)}, "0"},
      {"max-1 by max", {I(M - 1), I(M)}, std::to_string(M - 1)},
      {"-max by max", {I(-M), I(M)}, "0"},
      {"least by -1", {I(L), I(-1)}, "0"},
      {"least by max", {I(L), I(M)}, std::to_string(M - 1)},
      {"max by least", {I(M), I(L)}, "-1"},
      {"least by least", {I(L), I(L)}, "0"},
      {"zero divisor", {I(7), I(0)}, "error: Value error: division by zero"},
      {"float", {I(5), F(2.0)}, "error: Type error: mod requires integers"},
      {"ratio", {Q(1, 2), I(2)}, "error: Type error: mod requires integers"},
      {"kind before zero", {S("a"), I(0)}, "error: Type error: mod requires integers"},
      {"one argument", {I(7)}, "error: Wrong number of arguments: expected 2, got 1"},
      {"three arguments", {I(7), I(2), I(1)}, "error: Wrong number of arguments: expected 2, got 3"},
  });
}

TEST_F(MiscNativeTest, AssertFailed) {
  // message is the error's own text, without the prefix that its display puts in front.
  struct AssertCase {
    std::string label;
    std::vector<VMValue> args;
    std::string message;
  };
  VMValue gone = freed();
  // Just the first argument matters. A string there is the message as it stands, without quotes,
  // while a string inside a vector keeps them, as the vector goes through the readable form.
  std::vector<AssertCase> cases = {
      {"no argument", {}, "assertion failed"},
      {"string", {S("x must be positive")}, "x must be positive"},
      {"extra arguments", {S("first"), S("second")}, "first"},
      // Any other value in its readable form.
      {"integer", {I(42)}, "42"},
      {"nil", {nil()}, "nil"},
      {"ratio", {Q(1, 3)}, "1/3"},
      {"keyword", {K("k")}, ":k"},
      {"symbol", {Y("s")}, "s"},
      {"native", {VMValue::native(row("count"))}, pr(VMValue::native(row("count")))},
      {"vector", {vec({I(1), S("a")})}, "[1 \"a\"]"},
      {"freed string", {gone}, pr(gone)},
  };
  for (const AssertCase& c : cases) {
    SCOPED_TRACE(c.label);
    NativeResult r = call("assert-failed", c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), VMErrorKind::AssertionFailed);
    EXPECT_EQ(r.error().text(), c.message);
  }
  EXPECT_EQ(run("assert-failed", {S("x must be positive")}),
            "error: Assertion failed: x must be positive");
  // A readable form past the message's length is cut short.
  VVec many;
  // The full readable form would take 228891 characters: 188890 digits, 39999 spaces and two
  // brackets, well past the 70000 checked below.
  for (int i = 0; i < 40000; ++i) many.push_back_inplace(I(i));
  NativeResult r = call("assert-failed", {vm.make_seq(std::move(many), SeqKind::Vector)});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("[0 1 2 "));
  EXPECT_TRUE(r.error().text().ends_with("..."));
  EXPECT_LT(r.error().text().size(), 70000u);
}

// Callees here are natives; closures are called through the same VM::apply.
TEST_F(MiscNativeTest, Apply) {
  // A native as a value is its index in the machine's table. row finds that by name, so the test
  // does not depend on the table's order.
  VMValue list_fn = VMValue::native(row("list"));
  VMValue vec_fn = VMValue::native(row("vec"));
  VMValue mod_fn = VMValue::native(row("mod"));
  // Arguments before the last go through as they are and the last is spread, so list with 1, 2 and
  // [3 4] receives four arguments. nil spreads as empty; a set or a string is refused. With 5 and
  // 1 both the callee and the last argument are wrong, and the sequence error wins. The arity
  // error for [7] is mod's, the one for a lone callee is apply's own.
  check("apply", {
      {"leading arguments", {list_fn, I(1), I(2), vec({I(3), I(4)})}, "(1 2 3 4)"},
      {"list spread", {list_fn, list({I(1), I(2)})}, "(1 2)"},
      {"nil spreads nothing", {list_fn, nil()}, "()"},
      {"nil after arguments", {list_fn, I(1), nil()}, "(1)"},
      {"one spread argument", {vec_fn, vec({list({I(1), I(2)})})}, "[1 2]"},
      {"callee error unchanged", {mod_fn, vec({I(7), I(0)})}, "error: Value error: division by zero"},
      {"callee arity", {mod_fn, vec({I(7)})}, "error: Wrong number of arguments: expected 2, got 1"},
      {"last not a sequence", {list_fn, I(1), I(2)},
       "error: Type error: apply requires a sequence as last argument"},
      {"last a set", {list_fn, set({I(1)})},
       "error: Type error: apply requires a sequence as last argument"},
      {"last a string", {list_fn, S("ab")},
       "error: Type error: apply requires a sequence as last argument"},
      {"checked before calling", {I(5), I(1)},
       "error: Type error: apply requires a sequence as last argument"},
      {"not callable", {I(5), vec({})}, "error: Value is not callable"},
      {"keyword callee", {K("a"), vec({map({{K("a"), I(5)}})})}, "5"},
      {"one argument", {list_fn}, "error: Wrong number of arguments: expected 2, got 1"},
  });
}

}  // namespace
}  // namespace qv::testing
