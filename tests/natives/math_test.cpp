// Math, integer, bit and number-parsing natives, the constants and the clock.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "native_test_util.hpp"

namespace qv::testing {
namespace {

// The two ends of the int64_t range. The magnitude of L is M + 1, so negating L or dividing it by
// -1 has no int64_t result; many rows below turn on that.
constexpr int64_t M = std::numeric_limits<int64_t>::max();
constexpr int64_t L = std::numeric_limits<int64_t>::min();
// NaN is unequal even to itself, so rows that use it compare its printed form, and other tests ask
// std::isnan.
const double kNaN = std::nan("");

// These texts must begin with "error: ", which typed() puts before an error's display. kTypeError
// ends in a space so that a row can append the native's own message.
const std::string kTypeError = "error: Type error: ";
const std::string kDivZero = "error: Value error: division by zero";
const std::string kOverflow = "error: Value error: integer overflow";
std::string arity(int expected, int got) {
  return "error: Wrong number of arguments: expected " + std::to_string(expected) + ", got " +
         std::to_string(got);
}

// Results are compared as text, so one table can hold values and errors side by side.
class MathNativeTest : public NativeTest {
 protected:
  // The readable form, "float " before a Float's, or the error's display.
  std::string typed(std::string_view native, std::vector<VMValue> args) {
    NativeResult r = call(native, std::move(args));
    if (!r) return "error: " + r.error().display();
    // Without the prefix, an integer 3 and a float 3 could both read "3", and a native that
    // returned the wrong kind would pass.
    return (r->is_float() ? "float " : "") + pr(*r);
  }
  // Each row runs even after an earlier one fails, and the trace names the native and the row's
  // label.
  void check(std::string_view native, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(native) + ": " + c.label);
      EXPECT_EQ(typed(native, c.args), c.expected);
    }
  }
  // For results compared as numbers. An error or a non-Float records a failure and yields
  // -12345.0, so the caller goes on without reading a missing value; the test fails even if that
  // number satisfies the caller's own check.
  double f64(std::string_view native, std::vector<VMValue> args) {
    NativeResult r = call(native, std::move(args));
    EXPECT_TRUE(r && r->is_float()) << native;
    return r && r->is_float() ? r->f() : -12345.0;
  }
};

TEST_F(MathNativeTest, RoundingGivesFloats) {
  // Floor goes toward negative infinity, so -2.5 gives -3 where truncation would give -2. An
  // integer operand also comes back as a float.
  check("floor", {{"half", {F(2.5)}, "float 2"},
                  {"negative half", {F(-2.5)}, "float -3"},
                  {"ratio", {Q(7, 2)}, "float 3"},
                  {"int", {I(3)}, "float 3"},
                  {"string", {S("1")}, kTypeError + "floor requires a number"}});
  check("ceil", {{"up", {F(2.1)}, "float 3"}, {"no argument", {}, arity(1, 0)}});
  // Halves go away from zero. Rounding halves to even would give 2 for 2.5 and 0 for 0.5.
  check("round", {{"half up", {F(2.5)}, "float 3"},
                  {"half away from zero", {F(-2.5)}, "float -3"},
                  {"0.5", {F(0.5)}, "float 1"}});
}

TEST_F(MathNativeTest, FloatFunctions) {
  EXPECT_EQ(f64("sqrt", {I(4)}), 2.0);
  // An operand outside the domain is a NaN result, not an error; f64 would record a failure for an
  // error.
  EXPECT_TRUE(std::isnan(f64("sqrt", {I(-1)})));
  EXPECT_EQ(f64("log", {I(0)}), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(f64("exp", {I(0)}), 1.0);
  EXPECT_EQ(f64("log2", {I(1024)}), 10.0);
  EXPECT_EQ(f64("log10", {Q(1, 100)}), -2.0);
  EXPECT_EQ(f64("pow", {I(2), I(10)}), 1024.0);
  // The operands are y, then x: (1, 0) gives half of pi, while swapped operands would give 0.
  EXPECT_EQ(f64("atan2", {I(1), I(0)}), 1.5707963267948966);
  EXPECT_EQ(f64("hypot", {I(3), I(4)}), 5.0);
  EXPECT_TRUE(std::isnan(f64("acosh", {F(0.5)})));
  EXPECT_DOUBLE_EQ(f64("acosh", {I(2)}), std::acosh(2.0));
  EXPECT_DOUBLE_EQ(f64("asinh", {F(-0.5)}), std::asinh(-0.5));
  // The square of 1e300 overflows a double, so the plain formula log(x + sqrt(x * x + 1)) would
  // give infinity instead of about 691.5.
  EXPECT_DOUBLE_EQ(f64("asinh", {F(1e300)}), std::asinh(1e300));
  // -0.0 equals 0.0 in a comparison, so only the sign bit shows that the sign was kept.
  EXPECT_TRUE(std::signbit(f64("asinh", {F(-0.0)})));
  EXPECT_DOUBLE_EQ(f64("atanh", {F(0.5)}), std::atanh(0.5));
  EXPECT_EQ(f64("atanh", {I(1)}), std::numeric_limits<double>::infinity());
  // 0.5 lies in the domain of all nine functions, including asin and acos, which take only -1 to
  // 1. Just the absence of NaN is checked, not the values.
  for (const char* name : {"sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh"})
    EXPECT_FALSE(std::isnan(f64(name, {F(0.5)}))) << name;
  check("cos", {{"no argument", {}, arity(1, 0)},
                {"string", {S("x")}, kTypeError + "cos requires a number"},
                {"two arguments", {I(1), I(2)}, arity(1, 2)}});
  check("pow", {{"one argument", {I(2)}, arity(2, 1)},
                {"second not a number", {I(2), nil()}, kTypeError + "pow requires numbers"}});
}

TEST_F(MathNativeTest, DivisionAndRemainders) {
  // The result takes the divisor's sign: -7 is -4 * 2 + 1, and 7 is -4 * -2 - 1.
  check("mod", {{"negative dividend", {I(-7), I(2)}, "1"}, {"negative divisor", {I(7), I(-2)}, "-1"}});
  // The result takes the dividend's sign: -7 is -3 * 2 - 1. L by -1 has remainder 0, but the C++ %
  // operator is undefined there because the quotient does not fit.
  check("rem", {{"negative dividend", {I(-7), I(2)}, "-1"},
                {"negative divisor", {I(7), I(-2)}, "1"},
                {"least by -1", {I(L), I(-1)}, "0"},
                {"zero divisor", {I(7), I(0)}, kDivZero},
                {"float", {F(7.5), I(2)}, kTypeError + "rem requires integers"}});
  // L by -1 would be 2^63, one past M. Operand kinds are checked before the zero divisor, so 0.0
  // gives the type error.
  check("quot", {{"truncates", {I(-7), I(2)}, "-3"},
                 {"exact", {I(M), I(M)}, "1"},
                 {"least by 1", {I(L), I(1)}, std::to_string(L)},
                 {"least by -1", {I(L), I(-1)}, kOverflow},
                 {"zero divisor", {I(7), I(0)}, kDivZero},
                 {"kind before zero", {I(7), F(0.0)}, kTypeError + "quot requires integers"},
                 {"one argument", {I(7)}, arity(2, 1)}});
}

TEST_F(MathNativeTest, GcdAndLcm) {
  // The result is never negative, so L with 0 or with itself would need 2^63 and overflows. L with
  // 6 is fine: 2^63 and 6 share only the factor 2.
  check("gcd", {{"mixed signs", {I(12), I(-18)}, "6"},
                {"zeros", {I(0), I(0)}, "0"},
                {"zero and negative", {I(0), I(-5)}, "5"},
                {"least and six", {I(L), I(6)}, "2"},
                {"least and max", {I(L), I(M)}, "1"},
                {"least and zero", {I(L), I(0)}, kOverflow},
                {"least and least", {I(L), I(L)}, kOverflow},
                {"ratio", {Q(1, 2), I(2)}, kTypeError + "gcd requires integers"}});
  // The two large operands multiply to just under 2^64, which fits an unsigned 64-bit integer but
  // not a signed one, so the check must be against M.
  check("lcm", {{"small", {I(4), I(6)}, "12"},
                {"negative", {I(-4), I(6)}, "12"},
                {"zero", {I(0), I(5)}, "0"},
                {"max and one", {I(M), I(1)}, std::to_string(M)},
                {"near 2^63", {I(int64_t{1} << 62), I(3)}, kOverflow},
                {"least and one", {I(L), I(1)}, kOverflow},
                {"two large primes", {I(4294967291), I(4294967279)}, kOverflow},
                {"string", {S("4"), I(6)}, kTypeError + "lcm requires integers"}});
}

TEST_F(MathNativeTest, ParityBitsSign) {
  // In C++ -3 % 2 is -1, so a test for a remainder of 1 would miss negative odd numbers. A missing
  // operand gives the type error, not an arity error.
  check("odd?", {{"positive", {I(3)}, "true"},
                 {"negative", {I(-3)}, "true"},
                 {"extra operand ignored", {I(3), S("x")}, "true"},
                 {"no operand", {}, kTypeError + "odd? requires an integer"},
                 {"float", {F(1.0)}, kTypeError + "odd? requires an integer"}});
  check("even?", {{"zero", {I(0)}, "true"}, {"least", {I(L)}, "true"}, {"one", {I(1)}, "false"}});
  // In binary 12 is 1100 and 10 is 1010, giving 1000 for and, 1110 for or, 0110 for xor.
  check("bit-and", {{"", {I(12), I(10)}, "8"}, {"float", {I(1), F(1.0)}, kTypeError + "bit-and requires integers"}});
  check("bit-or", {{"", {I(12), I(10)}, "14"}});
  check("bit-xor", {{"", {I(12), I(10)}, "6"}});
  check("bit-not", {{"zero", {I(0)}, "-1"}, {"float", {F(0.0)}, kTypeError + "bit-not requires an integer"}});
  // The count is taken modulo 64, so 64 shifts by 0 and -1 by 63. M shifted by 1 loses its top set
  // bit into the sign and reads as -2.
  check("bit-shift-left", {{"by 64 is by 0", {I(1), I(64)}, "1"},
                           {"into the sign", {I(1), I(63)}, std::to_string(L)},
                           {"by -1 is by 63", {I(1), I(-1)}, std::to_string(L)},
                           {"bits dropped", {I(M), I(1)}, "-2"}});
  check("bit-shift-right", {{"arithmetic", {I(-8), I(1)}, "-4"}, {"sign fill", {I(-1), I(63)}, "-1"}});
  // A float goes by its sign bit, so 0.0 gives 1 and -0.0 gives -1, while integer zero gives 0 and
  // NaN stays NaN.
  check("signum", {{"negative", {I(-5)}, "-1"},
                   {"zero", {I(0)}, "0"},
                   {"float zero", {F(0.0)}, "float 1"},
                   {"negative float zero", {F(-0.0)}, "float -1"},
                   {"NaN", {F(kNaN)}, "float NaN"},
                   {"ratio", {Q(1, 2)}, kTypeError + "signum requires a number"}});
  // An integer n counts as n over 1.
  check("numerator", {{"ratio", {Q(3, 4)}, "3"},
                      {"int", {I(5)}, "5"},
                      {"float", {F(0.5)}, kTypeError + "numerator requires a ratio or integer"}});
  check("denominator", {{"ratio", {Q(3, 4)}, "4"}, {"int", {I(5)}, "1"}});
}

TEST_F(MathNativeTest, ParseInt) {
  // Text that does not parse in full, a value out of range and a radix such as 1 or 37 all give
  // nil; only wrong kinds and wrong counts are errors. The magnitude of the least integer is M +
  // 1, so it cannot be read as a positive int64_t and then negated.
  check("parse-int", {
      {"plain", {S("42")}, "42"},
      {"plus", {S("+42")}, "42"},
      {"hex", {S("-ff"), I(16)}, "-255"},
      {"hex upper", {S("FF"), I(16)}, "255"},
      {"radix 36", {S("z"), I(36)}, "35"},
      {"least", {S("-9223372036854775808")}, std::to_string(L)},
      {"max", {S("9223372036854775807")}, std::to_string(M)},
      {"2^63", {S("9223372036854775808")}, "nil"},
      {"far too large", {S("99999999999999999999999")}, "nil"},
      {"leading space", {S(" 42")}, "nil"},
      {"inner space", {S("4 2")}, "nil"},
      {"empty", {S("")}, "nil"},
      {"lone minus", {S("-")}, "nil"},
      {"prefix", {S("0x10")}, "nil"},
      {"digit beyond radix", {S("12"), I(2)}, "nil"},
      {"radix 1", {S("0"), I(1)}, "nil"},
      {"radix 37", {S("1"), I(37)}, "nil"},
      {"not a string", {I(42)}, kTypeError + "expected a string"},
      {"float radix", {S("42"), F(2.0)}, kTypeError + "radix must be integer"},
      {"no operand", {}, arity(1, 0)},
      {"three operands", {S("1"), I(10), I(1)}, arity(1, 3)},
  });
}

TEST_F(MathNativeTest, ParseDouble) {
  // Too large a value gives infinity and too small a one gives a signed zero, not nil.
  // 1234567890e300 is about 1.2e309, past the largest double although its written exponent is in
  // range; -0.00001e-320 is -1e-325, which rounds to -0. Hex and NaN payloads, which strtod
  // accepts, give nil.
  check("parse-double", {
      {"exponent", {S("1e3")}, "float 1000"},
      {"leading point", {S(".5")}, "float 0.5"},
      {"trailing point", {S("1.")}, "float 1"},
      {"-inf", {S("-inf")}, "float -inf"},
      {"Infinity", {S("+Infinity")}, "float inf"},
      {"NaN", {S("NaN")}, "float NaN"},
      {"upper exponent", {S("2E-3")}, "float 0.002"},
      {"overflow", {S("1e400")}, "float inf"},
      {"big mantissa overflow", {S("1234567890e300")}, "float inf"},
      {"underflow", {S("-0.00001e-320")}, "float -0"},
      {"leading space", {S(" 1")}, "nil"},
      {"comma", {S("1,5")}, "nil"},
      {"no mantissa", {S("e5")}, "nil"},
      {"lone point", {S(".")}, "nil"},
      {"empty", {S("")}, "nil"},
      {"no exponent digits", {S("1e")}, "nil"},
      {"hex", {S("0x1p3")}, "nil"},
      {"nan with payload", {S("nan(1)")}, "nil"},
      {"not a string", {I(1)}, kTypeError + "expected a string"},
  });
}

TEST_F(MathNativeTest, ConstantsAndClock) {
  check("pi", {{"", {}, "float 3.141592653589793"}, {"operands ignored", {I(1), I(2)}, "float 3.141592653589793"}});
  check("e", {{"", {}, "float 2.718281828459045"}});
  check("Infinity", {{"", {}, "float inf"}});
  check("-Infinity", {{"", {}, "float -inf"}});
  check("NaN", {{"", {S("x")}, "float NaN"}});
  // The wall clock is read between two calls, so a <= wall <= b holds only if the native counts
  // nanoseconds from the same epoch as system_clock.
  NativeResult a = call("nano-time", {});
  const int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  NativeResult b = call("nano-time", {I(1)});
  // Stops the test here on a failed call or another kind, before the integers are read.
  ASSERT_TRUE(a && b && a->is_int() && b->is_int());
  EXPECT_GT(a->i(), 0);
  EXPECT_LE(a->i(), wall);
  EXPECT_LE(wall, b->i());
}

}  // namespace
}  // namespace qv::testing
