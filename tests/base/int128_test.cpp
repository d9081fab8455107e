/*
 * Checks the 128-bit signed integer Int128 against an exact 256-bit oracle, WideInt. Random
 * operands come from Values, are widened by W, computed exactly, and cut back with low128() to
 * compare with the wrapped result or with fits128() to predict overflow. The oracle itself is
 * first held to known decimal results. Division is checked through the identity that defines
 * quotient and remainder instead of a second division. Fixed cases pin down the edges of the
 * 64-bit and 128-bit ranges, which random values alone would seldom hit.
 */
#include "base/int128.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/wide_int.hpp"

namespace qv {

// gtest finds PrintTo by argument-dependent lookup, which does not look into an unnamed namespace,
// so it stands in qv itself.
void PrintTo(Int128 v, std::ostream* os) { *os << v.to_string(); }

namespace {

// The oracle is a 256-bit integer on 32-bit limbs (no native 128-bit type,
// which 32-bit targets lack): wrapping results are the low 128 bits of the
// exact ones.
using test::WideInt;

WideInt W(Int128 v) { return WideInt(v); }
// Formats through the oracle, so expected texts and failure messages do not depend on
// Int128::to_string, which is itself under test.
std::string str(Int128 v) { return W(v).to_string(); }

// from_words takes the high word first. Only the sign bit set is -2^127, and its complement below
// is 2^127 - 1. Built from words, these do not rely on min() and max(), which are tested too.
const Int128 kMin = Int128::from_words(uint64_t{1} << 63, 0);
const Int128 kMax = Int128::from_words(~(uint64_t{1} << 63), ~uint64_t{0});

// A random 128-bit value, arithmetically shifted right by `shift` bits.
Int128 random_shifted(std::mt19937_64& rng, int shift) {
  // Drawn in its own statement because the order in which function arguments are evaluated is
  // unspecified, and the sequence of values would otherwise vary between compilers.
  const uint64_t hi = rng();
  return W(Int128::from_words(hi, rng())).shr(shift).low128();
}

// Values spread over every magnitude, with the edges of the word boundaries
// mixed in.
class Values {
 public:
  explicit Values(uint64_t seed) : rng_(seed) {}
  Int128 next() {
    // The default case takes two draws of six, so a third of the values have full width.
    switch (rng_() % 6) {
      case 0: return static_cast<int64_t>(rng_());                            // a 64-bit value
      case 1: return static_cast<int64_t>(rng_()) >> (rng_() % 64);           // small
      case 2: return edge();
      // Shifts of 0 to 126 leave between 128 and 2 significant bits, the sign included.
      case 3: return random_shifted(rng_, static_cast<int>(rng_() % 127));  // any magnitude
      default: return random_shifted(rng_, 0);
    }
  }

 private:
  Int128 edge() {
    // Neighbours of zero, of the 32-bit and 64-bit limits and of the 128-bit limits, where carries
    // and sign extension between words go wrong most easily.
    static const Int128 edges[] = {
        0, 1, -1, 2, -2, INT64_MAX, INT64_MIN, UINT64_MAX,
        Int128::from_words(~uint64_t{0}, 1),  // -(2^64 - 1)
        UINT32_MAX, uint64_t{UINT32_MAX} + 1,
        Int128::from_words(1, 0),             // 2^64
        Int128::from_words(~uint64_t{0}, 0),  // -2^64
        kMin, kMax, Int128::from_words(uint64_t{1} << 63, 1),
    };
    return edges[rng_() % std::size(edges)];
  }
  std::mt19937_64 rng_;
};

// x / y and x % y are the truncating quotient and remainder: x = q*y + r
// exactly, |r| < |y|, and r is zero or signed like x. These determine q and
// r, and are cheap to check in 256 bits.
::testing::AssertionResult divides(Int128 x, Int128 y) {
  // y must not be zero, and the pair kMin, -1 must be left out: its quotient wraps to kMin, so the
  // exact identity below would not hold.
  const Int128 q = x / y, r = x % y;
  const WideInt a = W(x), b = W(y), wq = W(q), wr = W(r);
  // The product stays within 2^254, so nothing wraps. For -7 / 2 the pair -3, -1 passes. The pair
  // -4, 1 also satisfies the sum and the size limit, and only the sign condition rejects it.
  if (wq * b + wr == a && wr.abs() < b.abs() && (wr.is_zero() || wr.is_negative() == a.is_negative()))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << str(x) << " / " << str(y) << " gave " << str(q) << " rem " << str(r);
}

TEST(Int128, TheOracleAgreesWithKnownResults) {
  const WideInt two64 = W(Int128::from_words(1, 0));
  EXPECT_EQ((two64 * two64).to_string(), "340282366920938463463374607431768211456");
  EXPECT_EQ((-(two64 * two64)).to_string(), "-340282366920938463463374607431768211456");
  EXPECT_EQ(W(kMin).to_string(), "-170141183460469231731687303715884105728");
  EXPECT_EQ((W(kMax) * W(kMax)).to_string(),
            "28948022309329048855892746252171976962977213799489202546401021394546514198529");
  // Shifting right rounds toward negative infinity, so -7 becomes -4, while divmod below truncates
  // and gives -3 with remainder -1.
  EXPECT_EQ(W(Int128(-7)).shr(1).to_string(), "-4");
  // The value passes through bits far above 128, so a shift that lost high limbs would not come
  // back as 6.
  EXPECT_EQ(W(Int128(3)).shl(200).shr(199).to_string(), "6");
  const auto dm = WideInt::divmod(W(Int128(-7)), W(Int128(2)));
  EXPECT_EQ(dm.quot.to_string() + " " + dm.rem.to_string(), "-3 -1");
  EXPECT_EQ(test::binary_gcd(W(Int128(-12)), W(Int128(18))).to_string(), "6");
  EXPECT_TRUE(W(kMax).fits128());
  EXPECT_FALSE((W(kMax) + W(Int128(1))).fits128());
  EXPECT_FALSE((W(kMin) - W(Int128(1))).fits128());
}

TEST(Int128, ConstructsFromIntegersOfEitherSign) {
  EXPECT_EQ(str(Int128(-1)), "-1");
  EXPECT_EQ(str(Int128(INT64_MIN)), "-9223372036854775808");
  // The top bit of the low word is set but the value is positive, so an unsigned source must not
  // be sign-extended. The int8_t case below needs the opposite.
  EXPECT_EQ(str(Int128(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(str(Int128(uint32_t{0xFFFFFFFF})), "4294967295");
  EXPECT_EQ(str(Int128(int8_t{-5})), "-5");
  EXPECT_EQ(str(Int128()), "0");
  EXPECT_EQ(str(Int128::max()), "170141183460469231731687303715884105727");
  EXPECT_EQ(str(Int128::min()), "-170141183460469231731687303715884105728");
}

TEST(Int128, ArithmeticAndComparisonMatchTheOracle) {
  Values gen(1);
  for (int i = 0; i < 200000; ++i) {
    const Int128 x = gen.next(), y = gen.next();
    const WideInt a = W(x), b = W(y);
    // Addition, subtraction, multiplication and negation wrap modulo 2^128, so the low 128 bits of
    // the exact result are the expected value even on overflow.
    ASSERT_EQ(x + y, (a + b).low128()) << str(x) << " + " << str(y);
    ASSERT_EQ(x - y, (a - b).low128()) << str(x) << " - " << str(y);
    ASSERT_EQ(x * y, (a * b).low128()) << str(x) << " * " << str(y);
    ASSERT_EQ(-x, (-a).low128()) << str(x);
    ASSERT_EQ(x == y, a == b);
    ASSERT_EQ(x < y, a < b) << str(x) << " < " << str(y);
    ASSERT_EQ(x >= y, a >= b);
    ASSERT_EQ(x.is_negative(), a.is_negative());
    ASSERT_EQ(x.fits_int64(), a.fits_int64()) << str(x);
    // to_int64 is compared only where the value fits, as nothing is expected of it elsewhere.
    if (x.fits_int64()) {
      ASSERT_EQ(x.to_int64(), a.to_int64());
    }
    // Leaves out the two pairs that divides() does not admit. The wrapping one is checked in
    // EdgeValues.
    if (!y.is_zero() && !(x == kMin && y == -1)) {
      ASSERT_TRUE(divides(x, y));
    }
  }
}

TEST(Int128, DivisionAcrossDivisorSizes) {
  // Each path of the unsigned division: both in one word, a divisor of 32
  // bits or less, and the general shift-and-subtract.
  std::mt19937_64 rng(3);
  for (int i = 0; i < 100000; ++i) {
    const Int128 x = random_shifted(rng, static_cast<int>(rng() % 128));
    // Starts as a one-word divisor of random width. Half of the time the next line replaces it
    // with one of any width, and half of the results are then negated.
    Int128 y = rng() >> (rng() % 64);
    if (rng() & 1) y = random_shifted(rng, static_cast<int>(rng() % 128));
    if (rng() & 1) y = (-W(y)).low128();
    if (y.is_zero()) continue;
    ASSERT_TRUE(divides(x, y));
  }
}

TEST(Int128, DivisionAgreesWithKnownQuotients) {
  struct Case {
    Int128 x, y;
    const char* quot;
    const char* rem;
  };
  // 10^19 exceeds INT64_MAX but fits an unsigned word, and its square 10^38 is still below 2^127.
  const Int128 ten19(10'000'000'000'000'000'000u);
  // The last case can be checked by hand: 2^64 - 1 = (2^32 - 1)(2^32 + 1), so the quotient is
  // 4294967297 with no remainder.
  const Case cases[] = {
      {ten19 * ten19, ten19, "10000000000000000000", "0"},
      {ten19 * ten19 + Int128(12345), Int128(-7), "-14285714285714285714285714285714287477", "6"},
      {kMax, Int128(1'000'000'007), "170141182269480955845320612798", "639816141"},
      {kMin, ten19, "-17014118346046923173", "-1687303715884105728"},
      {kMin + Int128(1), kMax, "-1", "0"},
      {Int128(UINT64_MAX), Int128(UINT32_MAX), "4294967297", "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(str(c.x / c.y), c.quot) << str(c.x) << " / " << str(c.y);
    EXPECT_EQ(str(c.x % c.y), c.rem) << str(c.x) << " % " << str(c.y);
  }
}

TEST(Int128, EdgeValues) {
  const Int128 min64(INT64_MIN), min = Int128::min(), max = Int128::max();
  // INT64_MIN squared is 2^126: exact in 128 bits.
  EXPECT_EQ(min64 * min64, Int128::from_words(uint64_t{1} << 62, 0));
  EXPECT_EQ((min64 * min64).to_string(), "85070591730234615865843651857942052864");
  // INT64_MIN / -1 does not fit 64 bits but is exact here.
  EXPECT_EQ(min64 / Int128(-1), Int128(uint64_t{1} << 63));
  EXPECT_FALSE((min64 / Int128(-1)).fits_int64());
  EXPECT_EQ(min64 % Int128(-1), Int128(0));
  // The documented wraps at the 128-bit edge.
  EXPECT_EQ(min / Int128(-1), min);
  EXPECT_EQ(min % Int128(-1), Int128(0));
  EXPECT_EQ(-min, min);
  // 2^127 has no positive representation, so abs returns a negative number for this one input.
  EXPECT_EQ(abs(min), min);
  EXPECT_EQ(max + Int128(1), min);
  EXPECT_EQ(min - Int128(1), max);
  // The exact product is 2^128 - 2, whose low 128 bits read as -2.
  EXPECT_EQ(max * Int128(2), Int128(-2));
  // Truncation toward zero with the remainder signed like the dividend.
  EXPECT_EQ(Int128(-7) / Int128(2), Int128(-3));
  EXPECT_EQ(Int128(-7) % Int128(2), Int128(-1));
  EXPECT_EQ(Int128(7) / Int128(-2), Int128(-3));
  EXPECT_EQ(Int128(7) % Int128(-2), Int128(1));
  EXPECT_EQ(min / min, Int128(1));
  EXPECT_EQ(min / max, Int128(-1));
  // -2^127 = -1 * (2^127 - 1) - 1, so the quotient is -1 and the remainder -1.
  EXPECT_EQ(min % max, Int128(-1));
  // Comparisons across the sign boundary and inside the low word.
  EXPECT_LT(min, Int128(INT64_MIN));
  EXPECT_LT(Int128(-1), Int128(0));
  // Both high words are zero, so the low words decide and must be compared unsigned. As signed
  // words, the right side would be -1.
  EXPECT_LT(Int128(INT64_MAX), Int128(UINT64_MAX));
  EXPECT_GT(max, Int128(UINT64_MAX));
  // fits_int64 at its limits.
  EXPECT_TRUE(Int128(INT64_MAX).fits_int64());
  EXPECT_TRUE(Int128(INT64_MIN).fits_int64());
  EXPECT_FALSE((Int128(INT64_MAX) + Int128(1)).fits_int64());
  EXPECT_FALSE((Int128(INT64_MIN) - Int128(1)).fits_int64());
  EXPECT_FALSE(Int128(UINT64_MAX).fits_int64());
  // This is -2^64. The high word alone looks like the sign extension of a negative 64-bit value,
  // but the top bit of the low word is clear, so both words must be examined.
  EXPECT_FALSE(Int128::from_words(~uint64_t{0}, 0).fits_int64());
}

TEST(Int128, AbsMatchesTheOracle) {
  Values gen(5);
  for (int i = 0; i < 10000; ++i) {
    const Int128 x = gen.next();
    // The magnitude of kMin is out of range, and EdgeValues checks that input by itself.
    if (x == kMin) continue;
    EXPECT_EQ(abs(x), W(x).abs().low128());
  }
}

TEST(Int128, GcdFollowsEuclid) {
  EXPECT_EQ(gcd(Int128(0), Int128(0)), Int128(0));
  EXPECT_EQ(gcd(Int128(0), Int128(-12)), Int128(12));
  EXPECT_EQ(gcd(Int128(-12), Int128(0)), Int128(12));
  EXPECT_EQ(gcd(Int128(-12), Int128(18)), Int128(6));
  EXPECT_EQ(gcd(Int128(12), Int128(-18)), Int128(6));
  // Two negative arguments still give a positive result, here 2^63, which is one more than a
  // signed 64-bit word can hold.
  EXPECT_EQ(gcd(Int128(INT64_MIN), Int128(INT64_MIN)), Int128(uint64_t{1} << 63));
  EXPECT_EQ(gcd(Int128::min(), Int128(6)), Int128(2));
  EXPECT_EQ(gcd(Int128::min(), Int128(0)), Int128::min());  // 2^127 wraps
  EXPECT_EQ(gcd(Int128::max(), Int128::max() - Int128(1)), Int128(1));
  Values gen(11);
  for (int i = 0; i < 20000; ++i) {
    Int128 x = gen.next(), y = gen.next();
    // With kMin the result can be 2^127, which wraps. The fixed cases above cover that input.
    if (x == kMin || y == kMin) continue;
    // Give the pair a large common factor now and then: the high words
    // (below 2^63 in magnitude) times an odd 64-bit factor.
    if (i % 3 == 0) {
      // The multiplication is in 32-bit unsigned arithmetic and wraps, so f is odd and below 2^32,
      // with f = 1 for i = 0.
      const WideInt f(static_cast<int64_t>(i * 2654435761u) | 1);
      // The shifted value is at most 2^63 in magnitude and f is below 2^32, so the product stays
      // under 2^95 and low128 drops nothing. Both operands then share the factor f.
      x = (W(x).shr(64) * f).low128();
      y = (W(y).shr(64) * f).low128();
    }
    ASSERT_EQ(gcd(x, y), test::binary_gcd(W(x), W(y)).low128()) << str(x) << ", " << str(y);
  }
}

TEST(Int128, ToStringMatchesTheOracle) {
  EXPECT_EQ(Int128(0).to_string(), "0");
  EXPECT_EQ(Int128(-1).to_string(), "-1");
  EXPECT_EQ(Int128::max().to_string(), "170141183460469231731687303715884105727");
  EXPECT_EQ(Int128::min().to_string(), "-170141183460469231731687303715884105728");
  EXPECT_EQ(Int128(10'000'000'000'000'000'000u).to_string(), "10000000000000000000");
  EXPECT_EQ((Int128(10'000'000'000'000'000'000u) * Int128(10'000'000'000'000'000'000u)).to_string(),
            "100000000000000000000000000000000000000");
  Values gen(17);
  for (int i = 0; i < 20000; ++i) {
    const Int128 x = gen.next();
    ASSERT_EQ(x.to_string(), str(x));
  }
}

TEST(Int128, CheckedOperationsReportLeavingTheRange) {
  // The exact results in 256 bits, against the 128-bit range.
  Values gen(23);
  for (int i = 0; i < 100000; ++i) {
    const Int128 x = gen.next(), y = gen.next();
    const WideInt a = W(x), b = W(y);
    // Sums stay within 2^128 and products within 2^254 in magnitude, so the oracle holds the exact
    // results and fits128() decides whether the checked operation must succeed.
    const WideInt sum = a + b, diff = a - b, prod = a * b;
    ASSERT_EQ(checked_add(x, y).has_value(), sum.fits128()) << str(x) << " + " << str(y);
    // The assertion above has already shown that the optional holds a value, so it may be
    // dereferenced here.
    if (sum.fits128()) {
      ASSERT_EQ(*checked_add(x, y), sum.low128());
    }
    ASSERT_EQ(checked_sub(x, y).has_value(), diff.fits128()) << str(x) << " - " << str(y);
    if (diff.fits128()) {
      ASSERT_EQ(*checked_sub(x, y), diff.low128());
    }
    ASSERT_EQ(checked_mul(x, y).has_value(), prod.fits128()) << str(x) << " * " << str(y);
    if (prod.fits128()) {
      ASSERT_EQ(*checked_mul(x, y), prod.low128());
    }
  }
  EXPECT_EQ(checked_mul(Int128::min(), Int128(1)), Int128::min());
  EXPECT_EQ(checked_mul(Int128::min(), Int128(-1)), std::nullopt);
  const Int128 two64 = Int128::from_words(1, 0);
  // 2^64 * -2^63 is exactly -2^127 and still fits. With +2^63 the result is 2^127, one past the
  // maximum, so the range is not symmetric.
  EXPECT_EQ(checked_mul(two64, Int128(INT64_MIN)), Int128::min());
  EXPECT_EQ(checked_mul(Int128(INT64_MIN), two64), Int128::min());
  EXPECT_EQ(checked_mul(two64, Int128(uint64_t{1} << 63)), std::nullopt);
  EXPECT_EQ(checked_mul(two64, two64), std::nullopt);
  EXPECT_EQ(checked_mul(Int128(0), Int128::min()), Int128(0));
  EXPECT_EQ(checked_add(kMax, Int128(1)), std::nullopt);
  EXPECT_EQ(checked_sub(kMin, Int128(1)), std::nullopt);
  // The exact difference is 2^127, out of range although one operand is zero.
  EXPECT_EQ(checked_sub(Int128(0), kMin), std::nullopt);
}

TEST(Int128, UsableInConstantExpressions) {
  // Evaluated by the compiler, which rejects undefined behaviour such as signed overflow in a
  // constant expression. The product 2^126 needs more than 64 bits before the division brings it
  // back to -2^63.
  static_assert(Int128(INT64_MIN) * Int128(INT64_MIN) / Int128(INT64_MIN) == Int128(INT64_MIN));
  static_assert(gcd(Int128(84), Int128(-36)) == Int128(12));
  static_assert(Int128(-1) < Int128(0));
}

}  // namespace
}  // namespace qv
