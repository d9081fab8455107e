// The arithmetic and comparison natives: exact 128-bit route, float route,
// narrowing, errors and comparison chains.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "native_test_util.hpp"

namespace qv::testing {
namespace {

// M is 2^63-1 and L is -2^63, the ends of the Int range. The cases below step one past them or
// multiply them together to reach the narrowing rules.
constexpr int64_t M = std::numeric_limits<int64_t>::max();
constexpr int64_t L = std::numeric_limits<int64_t>::min();
const double kNaN = std::nan("");
const double kInf = std::numeric_limits<double>::infinity();

// Compares results through typed instead of run, so a case fails when the number is right but its
// kind is not.
class ArithNativeTest : public NativeTest {
 protected:
  // The readable form of the result, "float " before a Float's (the
  // printer shows 3.0 as 3), or the error's display.
  std::string typed(std::string_view native, std::vector<VMValue> args) {
    NativeResult r = call(native, std::move(args));
    // The error branch comes first because r may be dereferenced only when it holds a value.
    if (!r) return "error: " + r.error().display();
    return (r->is_float() ? "float " : "") + pr(*r);
  }
  void check(std::string_view native, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // All cases share the one EXPECT_EQ below, so the trace is what tells which row failed.
      SCOPED_TRACE(std::string(native) + ": " + c.label);
      EXPECT_EQ(typed(native, c.args), c.expected);
    }
  }
};

const std::string kOverflow = "error: Type error: ratio overflow";
const std::string kDivZero = "error: Division by zero";

// Only the final sum is narrowed to 64 bits: M + 1 - 1 passes through 2^63 and still gives M,
// while M + 1 alone overflows. The sum itself must fit 128 bits. The common denominator of 1/M and
// 1/(M-1) is about 2^126 and fits; the third ratio takes it to about 2^189.
TEST_F(ArithNativeTest, Add) {
  check("+", {
      {"none", {}, "0"},
      {"ratios to an integer", {Q(1, 2), Q(1, 2)}, "1"},
      {"ratios", {Q(1, 3), Q(1, 6)}, "1/2"},
      {"int and float", {I(1), F(2.0)}, "float 3"},
      {"ratio and float", {Q(1, 2), F(0.5)}, "float 1"},
      {"max plus one", {I(M), I(1)}, kOverflow},
      {"intermediate beyond 64 bits", {I(M), I(1), I(-1)}, std::to_string(M)},
      {"least plus least", {I(L), I(L)}, kOverflow},
      {"string", {I(1), S("a")}, "error: Type error: + requires numbers"},
      {"string on the float route", {F(1.0), S("a")}, "error: Type error: + requires numbers"},
      {"nil alone", {nil()}, "error: Type error: + requires numbers"},
      // Large mutually prime denominators leave 128 bits before the end.
      {"denominators beyond 128 bits", {Q(1, M), Q(1, M - 1), Q(1, M - 2)}, kOverflow},
  });
  // The double sum starts at +0.0.
  NativeResult z = call("+", {F(-0.0)});
  ASSERT_TRUE(z && z->is_float());
  // 0.0 + -0.0 is +0.0. The sign bit is read directly because -0.0 == 0.0 would hide the
  // difference.
  EXPECT_FALSE(std::signbit(z->f()));
}

// As with addition, intermediates may exceed 64 bits: M * 2 is 2^64-2, and the half brings it back
// to M. M * M * M needs about 189 bits, so the call fails although the last factor, 0, would make
// the product 0.
TEST_F(ArithNativeTest, Mul) {
  check("*", {
      {"none", {}, "1"},
      {"ratios to an integer", {Q(2, 3), Q(3, 2)}, "1"},
      {"max by two", {I(M), I(2)}, kOverflow},
      {"max by two by a half", {I(M), I(2), Q(1, 2)}, std::to_string(M)},
      {"1/M by 1/2 by 2", {Q(1, M), Q(1, 2), I(2)}, "1/" + std::to_string(M)},
      {"least by -1", {I(L), I(-1)}, kOverflow},
      {"ratio pair beyond 64 bits", {Q(M, 2), Q(M, 3)}, kOverflow},
      {"float", {I(3), F(0.5)}, "float 1.5"},
      {"keyword", {I(1), K("a")}, "error: Type error: * requires numbers"},
      // The product leaves 128 bits; the call fails rather than wrapping.
      {"beyond 128 bits", {I(M), I(M), I(M), I(0)}, kOverflow},
  });
  NativeResult z = call("*", {F(-0.0)});
  ASSERT_TRUE(z && z->is_float());
  // Multiplication keeps the sign of a lone -0.0, where addition loses it.
  EXPECT_TRUE(std::signbit(z->f()));
}

// One argument is negated, more are subtracted from the first. The two forms differ at the edge:
// negating L gives L back, while L - 1 is an overflow. L - 1 - (-1) returns to L, so here too only
// the end result has to fit. With mixed kinds, 10 - 1 - 1/2 = 17/2.
TEST_F(ArithNativeTest, Sub) {
  check("-", {
      {"none", {}, "0"},
      {"negate int", {I(5)}, "-5"},
      {"negate least wraps", {I(L)}, std::to_string(L)},
      {"negate ratio", {Q(1, 2)}, "-1/2"},
      {"negate float", {F(2.5)}, "float -2.5"},
      {"negate string", {S("a")}, "error: Type error: - requires numbers"},
      {"ratios to zero", {Q(1, 2), Q(1, 2)}, "0"},
      {"several", {I(10), I(1), Q(1, 2)}, "17/2"},
      {"float", {I(1), F(0.5)}, "float 0.5"},
      {"least minus one", {I(L), I(1)}, kOverflow},
      {"back into range", {I(L), I(1), I(-1)}, std::to_string(L)},
      {"string second", {I(1), S("a")}, "error: Type error: - requires numbers"},
      {"string first on the float route", {S("a"), F(1.0)}, "error: Type error: - requires numbers"},
  });
}

// One argument gives its reciprocal, and there a Float zero yields an infinity of the same sign;
// as a divisor after the first argument, any zero is an error, 0.0 and -0.0 included. In the row
// of three Ints, 1/M fits but 1/(2M) has the denominator 2^64-2. A Float operand turns the rest of
// the call to floats: 1 / 2.0 = 0.5, then 0.5 / 4 = 0.125.
TEST_F(ArithNativeTest, Div) {
  check("/", {
      {"none", {}, "error: Wrong number of arguments: expected 1, got 0"},
      {"exact integer", {I(6), I(3)}, "2"},
      {"ratio", {I(6), I(4)}, "3/2"},
      {"negative numerator", {I(-1), I(2)}, "-1/2"},
      {"negative denominator", {I(1), I(-2)}, "-1/2"},
      {"reciprocal of int", {I(2)}, "1/2"},
      {"reciprocal of ratio", {Q(1, 2)}, "2"},
      {"reciprocal of zero", {I(0)}, kDivZero},
      {"reciprocal of +0.0", {F(0.0)}, "float inf"},
      {"reciprocal of -0.0", {F(-0.0)}, "float -inf"},
      {"int by zero", {I(1), I(0)}, kDivZero},
      {"float by int zero", {F(1.0), I(0)}, kDivZero},
      {"int by 0.0", {I(1), F(0.0)}, kDivZero},
      {"int by -0.0", {I(1), F(-0.0)}, kDivZero},
      {"ratio by zero ratio", {Q(1, 2), Q(0, 1)}, kDivZero},
      {"each step narrowed", {I(1), I(M), I(2)}, kOverflow},
      {"least by -1", {I(L), I(-1)}, kOverflow},
      {"float step then exact operand", {I(1), F(2.0), I(4)}, "float 0.125"},
      {"string", {I(1), S("a")}, "error: Type error: / requires numbers"},
      {"string reciprocal", {S("a")}, "error: Type error: / requires numbers"},
      {"ratio pair beyond 64 bits", {Q(M, 2), Q(3, M - 1)}, kOverflow},
  });
  // typed marks only Floats, so the Int kind of an exact quotient is checked on the value itself.
  NativeResult two = call("/", {I(6), I(3)});
  ASSERT_TRUE(two.has_value());
  EXPECT_TRUE(two->is_int());  // not the Ratio 2/1
}

TEST_F(ArithNativeTest, ComparisonChains) {
  struct Chain {
    std::string native;
    std::vector<VMValue> args;
    std::string expected;
  };
  // A chain stops at the first pair that fails: 2 < 1 is already false, so the string after it
  // raises no error, while after 1 < 2 it does. With fewer than two arguments nothing is compared
  // and even a string gives true. NaN is an error for the ordering natives but merely unequal for
  // =. M-1 and M both round to 2^63 as doubles, so their row passes only if Ints are compared
  // exactly.
  const std::vector<Chain> chains = {
      {"<", {I(1), I(2), I(3)}, "true"},
      {"<", {I(1), I(3), I(2)}, "false"},
      {"<", {I(1)}, "true"},
      {"<", {}, "true"},
      {"<", {S("a")}, "true"},
      {"<=", {I(1), F(1.0), I(2)}, "true"},
      {"<", {Q(1, 3), F(0.5), I(1)}, "true"},
      {"<", {I(2), I(1), S("a")}, "false"},
      {"<", {I(1), I(2), S("a")}, "error: Type error: comparison requires numbers"},
      {"<", {I(1), F(kNaN), I(2)}, "error: Type error: invalid float"},
      {">=", {F(kNaN), F(kNaN), I(0)}, "error: Type error: invalid float"},
      {">", {I(3), Q(5, 2), I(2), F(-kInf)}, "true"},
      {">", {I(3), I(3)}, "false"},
      {">=", {I(3), I(3), Q(6, 2)}, "true"},
      {"<", {I(M - 1), I(M)}, "true"},
      // Exact: no double rounding between neighbours near 2^63.
      {"<", {Q(M - 1, M), Q(M - 2, M - 1)}, "false"},
      {"<", {I(L), Q(L + 1, 2)}, "true"},
      {"<", {F(1.0), K("a")}, "error: Type error: comparison requires numbers"},
      {"=", {I(1), F(1.0), I(1)}, "true"},
      {"=", {I(1), I(1), I(2)}, "false"},
      {"=", {F(kNaN), F(kNaN)}, "false"},
      {"=", {F(kNaN)}, "true"},
      {"=", {}, "true"},
      {"=", {vec({I(1)}), list({F(1.0)}), vec({Q(1, 1)})}, "true"},
  };
  for (const Chain& c : chains) {
    // Rows carry no label, so the native and its argument count identify them.
    SCOPED_TRACE(c.native + " " + std::to_string(c.args.size()));
    EXPECT_EQ(run(c.native, c.args), c.expected);
  }
}

}  // namespace
}  // namespace qv::testing
