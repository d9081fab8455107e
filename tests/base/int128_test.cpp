#include "base/int128.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

// The implementation never uses a native 128-bit type; on this host the
// compiler's one serves as the oracle.
#if !defined(__SIZEOF_INT128__)
#error "the Int128 tests need a native 128-bit integer as the oracle"
#endif

namespace qv {

void PrintTo(Int128 v, std::ostream* os) { *os << v.to_string(); }

namespace {

__extension__ using Native = __int128;
__extension__ using UNative = unsigned __int128;

Native to_native(Int128 v) {
  return static_cast<Native>((static_cast<UNative>(v.hi()) << 64) | v.lo());
}
Int128 from_native(Native v) {
  const auto u = static_cast<UNative>(v);
  return Int128::from_words(static_cast<uint64_t>(u >> 64), static_cast<uint64_t>(u));
}
Native wrap(UNative u) { return static_cast<Native>(u); }

std::string native_string(Native v) {
  if (v == 0) return "0";
  UNative m = v < 0 ? UNative(0) - static_cast<UNative>(v) : static_cast<UNative>(v);
  std::string s;
  while (m) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  return v < 0 ? "-" + s : s;
}

// Values spread over every magnitude, with the edges of the word boundaries
// mixed in.
class Values {
 public:
  explicit Values(uint64_t seed) : rng_(seed) {}
  Native next() {
    switch (rng_() % 6) {
      case 0: return static_cast<int64_t>(rng_());                       // a 64-bit value
      case 1: return static_cast<int64_t>(rng_()) >> (rng_() % 64);      // small
      case 2: return edge();
      case 3: return wrap(word_pair()) >> (rng_() % 127);                // any magnitude
      default: return wrap(word_pair());
    }
  }

 private:
  UNative word_pair() { return (static_cast<UNative>(rng_()) << 64) | rng_(); }
  Native edge() {
    static const Native edges[] = {
        0, 1, -1, 2, -2, INT64_MAX, INT64_MIN, Native(UINT64_MAX), -Native(UINT64_MAX),
        Native(UINT32_MAX), Native(UINT32_MAX) + 1, Native(1) << 64, -(Native(1) << 64),
        wrap(UNative(1) << 127), wrap((UNative(1) << 127) - 1), wrap((UNative(1) << 127) + 1),
    };
    return edges[rng_() % std::size(edges)];
  }
  std::mt19937_64 rng_;
};

TEST(Int128, ConstructsFromIntegersOfEitherSign) {
  EXPECT_EQ(to_native(Int128(-1)), -1);
  EXPECT_EQ(to_native(Int128(INT64_MIN)), INT64_MIN);
  EXPECT_EQ(to_native(Int128(UINT64_MAX)), Native(UINT64_MAX));
  EXPECT_EQ(to_native(Int128(uint32_t{0xFFFFFFFF})), Native(0xFFFFFFFF));
  EXPECT_EQ(to_native(Int128(int8_t{-5})), -5);
  EXPECT_EQ(to_native(Int128()), 0);
  EXPECT_EQ(to_native(Int128::max()), wrap((UNative(1) << 127) - 1));
  EXPECT_EQ(to_native(Int128::min()), wrap(UNative(1) << 127));
}

TEST(Int128, ArithmeticAndComparisonMatchTheNativeType) {
  Values gen(1);
  for (int i = 0; i < 200000; ++i) {
    const Native a = gen.next(), b = gen.next();
    const Int128 x = from_native(a), y = from_native(b);
    const auto ua = static_cast<UNative>(a), ub = static_cast<UNative>(b);
    ASSERT_EQ(to_native(x + y), wrap(ua + ub)) << native_string(a) << " + " << native_string(b);
    ASSERT_EQ(to_native(x - y), wrap(ua - ub)) << native_string(a) << " - " << native_string(b);
    ASSERT_EQ(to_native(x * y), wrap(ua * ub)) << native_string(a) << " * " << native_string(b);
    ASSERT_EQ(to_native(-x), wrap(UNative(0) - ua)) << native_string(a);
    ASSERT_EQ(x == y, a == b);
    ASSERT_EQ(x < y, a < b) << native_string(a) << " < " << native_string(b);
    ASSERT_EQ(x >= y, a >= b);
    ASSERT_EQ(x.is_negative(), a < 0);
    ASSERT_EQ(x.fits_int64(), a >= INT64_MIN && a <= INT64_MAX) << native_string(a);
    if (x.fits_int64()) {
      ASSERT_EQ(x.to_int64(), static_cast<int64_t>(a));
    }
    if (b != 0 && !(a == to_native(Int128::min()) && b == -1)) {
      ASSERT_EQ(to_native(x / y), a / b) << native_string(a) << " / " << native_string(b);
      ASSERT_EQ(to_native(x % y), a % b) << native_string(a) << " % " << native_string(b);
    }
  }
}

TEST(Int128, DivisionAcrossDivisorSizes) {
  // Each path of the unsigned division: both in one word, a divisor of 32
  // bits or less, and the general shift-and-subtract.
  std::mt19937_64 rng(3);
  for (int i = 0; i < 100000; ++i) {
    const Native a = wrap((static_cast<UNative>(rng()) << 64) | rng()) >> (rng() % 128);
    Native b = static_cast<Native>(rng() >> (rng() % 64));
    if (rng() & 1) b = wrap((static_cast<UNative>(rng()) << 64) | rng()) >> (rng() % 128);
    if (rng() & 1) b = -b;
    if (b == 0) continue;
    const Int128 x = from_native(a), y = from_native(b);
    ASSERT_EQ(to_native(x / y), a / b) << native_string(a) << " / " << native_string(b);
    ASSERT_EQ(to_native(x % y), a % b) << native_string(a) << " % " << native_string(b);
  }
}

TEST(Int128, EdgeValues) {
  const Int128 min64(INT64_MIN), min = Int128::min(), max = Int128::max();
  // INT64_MIN squared is 2^126: exact in 128 bits.
  EXPECT_EQ(to_native(min64 * min64), Native(1) << 126);
  EXPECT_EQ((min64 * min64).to_string(), "85070591730234615865843651857942052864");
  // INT64_MIN / -1 does not fit 64 bits but is exact here.
  EXPECT_EQ(to_native(min64 / Int128(-1)), Native(1) << 63);
  EXPECT_FALSE((min64 / Int128(-1)).fits_int64());
  EXPECT_EQ(min64 % Int128(-1), Int128(0));
  // The documented wraps at the 128-bit edge.
  EXPECT_EQ(min / Int128(-1), min);
  EXPECT_EQ(min % Int128(-1), Int128(0));
  EXPECT_EQ(-min, min);
  EXPECT_EQ(abs(min), min);
  EXPECT_EQ(max + Int128(1), min);
  EXPECT_EQ(min - Int128(1), max);
  EXPECT_EQ(max * Int128(2), Int128(-2));
  // Truncation toward zero with the remainder signed like the dividend.
  EXPECT_EQ(Int128(-7) / Int128(2), Int128(-3));
  EXPECT_EQ(Int128(-7) % Int128(2), Int128(-1));
  EXPECT_EQ(Int128(7) / Int128(-2), Int128(-3));
  EXPECT_EQ(Int128(7) % Int128(-2), Int128(1));
  EXPECT_EQ(min / min, Int128(1));
  EXPECT_EQ(min / max, Int128(-1));
  EXPECT_EQ(min % max, Int128(-1));
  // Comparisons across the sign boundary and inside the low word.
  EXPECT_LT(min, Int128(INT64_MIN));
  EXPECT_LT(Int128(-1), Int128(0));
  EXPECT_LT(Int128(INT64_MAX), Int128(UINT64_MAX));
  EXPECT_GT(max, Int128(UINT64_MAX));
  // fits_int64 at its limits.
  EXPECT_TRUE(Int128(INT64_MAX).fits_int64());
  EXPECT_TRUE(Int128(INT64_MIN).fits_int64());
  EXPECT_FALSE((Int128(INT64_MAX) + Int128(1)).fits_int64());
  EXPECT_FALSE((Int128(INT64_MIN) - Int128(1)).fits_int64());
  EXPECT_FALSE(Int128(UINT64_MAX).fits_int64());
  EXPECT_FALSE(Int128::from_words(~uint64_t{0}, 0).fits_int64());
}

TEST(Int128, AbsMatchesTheNativeType) {
  Values gen(5);
  for (int i = 0; i < 10000; ++i) {
    const Native a = gen.next();
    if (a == to_native(Int128::min())) continue;
    EXPECT_EQ(to_native(abs(from_native(a))), a < 0 ? -a : a);
  }
}

Native native_gcd(Native a, Native b) {
  while (b != 0) {
    const Native r = a % b;
    a = b;
    b = r;
  }
  return a < 0 ? -a : a;
}

TEST(Int128, GcdFollowsEuclid) {
  EXPECT_EQ(gcd(Int128(0), Int128(0)), Int128(0));
  EXPECT_EQ(gcd(Int128(0), Int128(-12)), Int128(12));
  EXPECT_EQ(gcd(Int128(-12), Int128(0)), Int128(12));
  EXPECT_EQ(gcd(Int128(-12), Int128(18)), Int128(6));
  EXPECT_EQ(gcd(Int128(12), Int128(-18)), Int128(6));
  EXPECT_EQ(gcd(Int128(INT64_MIN), Int128(INT64_MIN)), Int128(uint64_t{1} << 63));
  EXPECT_EQ(gcd(Int128::min(), Int128(6)), Int128(2));
  EXPECT_EQ(gcd(Int128::min(), Int128(0)), Int128::min());  // 2^127 wraps
  EXPECT_EQ(gcd(Int128::max(), Int128::max() - Int128(1)), Int128(1));
  Values gen(11);
  for (int i = 0; i < 20000; ++i) {
    Native a = gen.next(), b = gen.next();
    const Native m = to_native(Int128::min());
    if (a == m || b == m) continue;
    // Give the pair a large common factor now and then.
    if (i % 3 == 0) {
      const Native f = static_cast<Native>(static_cast<int64_t>(i * 2654435761u) | 1);
      a = wrap(static_cast<UNative>(a >> 64) * static_cast<UNative>(f));
      b = wrap(static_cast<UNative>(b >> 64) * static_cast<UNative>(f));
    }
    ASSERT_EQ(to_native(gcd(from_native(a), from_native(b))), native_gcd(a, b))
        << native_string(a) << ", " << native_string(b);
  }
}

TEST(Int128, ToStringMatchesTheNativeType) {
  EXPECT_EQ(Int128(0).to_string(), "0");
  EXPECT_EQ(Int128(-1).to_string(), "-1");
  EXPECT_EQ(Int128::max().to_string(), "170141183460469231731687303715884105727");
  EXPECT_EQ(Int128::min().to_string(), "-170141183460469231731687303715884105728");
  EXPECT_EQ(Int128(10'000'000'000'000'000'000u).to_string(), "10000000000000000000");
  EXPECT_EQ((Int128(10'000'000'000'000'000'000u) * Int128(10'000'000'000'000'000'000u)).to_string(),
            "100000000000000000000000000000000000000");
  Values gen(17);
  for (int i = 0; i < 20000; ++i) {
    const Native a = gen.next();
    ASSERT_EQ(from_native(a).to_string(), native_string(a));
  }
}

TEST(Int128, CheckedOperationsReportLeavingTheRange) {
  const Native kMin = to_native(Int128::min()), kMax = to_native(Int128::max());
  // Exact results via __builtin overflow checks on the native type.
  Values gen(23);
  for (int i = 0; i < 100000; ++i) {
    const Native a = gen.next(), b = gen.next();
    const Int128 x = from_native(a), y = from_native(b);
    Native r;
    const bool add_ovf = __builtin_add_overflow(a, b, &r);
    ASSERT_EQ(checked_add(x, y).has_value(), !add_ovf) << native_string(a) << " + " << native_string(b);
    if (!add_ovf) {
      ASSERT_EQ(to_native(*checked_add(x, y)), r);
    }
    const bool sub_ovf = __builtin_sub_overflow(a, b, &r);
    ASSERT_EQ(checked_sub(x, y).has_value(), !sub_ovf) << native_string(a) << " - " << native_string(b);
    if (!sub_ovf) {
      ASSERT_EQ(to_native(*checked_sub(x, y)), r);
    }
    const bool mul_ovf = __builtin_mul_overflow(a, b, &r);
    ASSERT_EQ(checked_mul(x, y).has_value(), !mul_ovf) << native_string(a) << " * " << native_string(b);
    if (!mul_ovf) {
      ASSERT_EQ(to_native(*checked_mul(x, y)), r);
    }
  }
  EXPECT_EQ(checked_mul(Int128::min(), Int128(1)), Int128::min());
  EXPECT_EQ(checked_mul(Int128::min(), Int128(-1)), std::nullopt);
  const Int128 two64 = Int128::from_words(1, 0);
  EXPECT_EQ(checked_mul(two64, Int128(INT64_MIN)), Int128::min());
  EXPECT_EQ(checked_mul(Int128(INT64_MIN), two64), Int128::min());
  EXPECT_EQ(checked_mul(two64, Int128(uint64_t{1} << 63)), std::nullopt);
  EXPECT_EQ(checked_mul(two64, two64), std::nullopt);
  EXPECT_EQ(checked_mul(Int128(0), Int128::min()), Int128(0));
  EXPECT_EQ(checked_add(from_native(kMax), Int128(1)), std::nullopt);
  EXPECT_EQ(checked_sub(from_native(kMin), Int128(1)), std::nullopt);
  EXPECT_EQ(checked_sub(Int128(0), from_native(kMin)), std::nullopt);
}

TEST(Int128, UsableInConstantExpressions) {
  static_assert(Int128(INT64_MIN) * Int128(INT64_MIN) / Int128(INT64_MIN) == Int128(INT64_MIN));
  static_assert(gcd(Int128(84), Int128(-36)) == Int128(12));
  static_assert(Int128(-1) < Int128(0));
}

}  // namespace
}  // namespace qv
