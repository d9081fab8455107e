// Int128: a signed 128-bit two's-complement integer built from two 64-bit
// words, for targets without a native 128-bit type.
//
// Arithmetic wraps modulo 2^128 like unsigned arithmetic, reinterpreted as
// signed: Int128::min() - 1 is Int128::max(), -Int128::min() and
// abs(Int128::min()) are Int128::min(), and Int128::min() / -1 is
// Int128::min() (with remainder 0). All of it is computed on unsigned words,
// so no operation has undefined behaviour except division by zero, which is
// a precondition violation. The checked_* functions report results that do
// not fit instead of wrapping.
#pragma once
#include <bit>
#include <cassert>
#include <compare>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace qv {

class Int128 {
 public:
  constexpr Int128() = default;
  // Any integer type except bool; signed values are sign-extended.
  template <std::integral I>
    requires(!std::same_as<std::remove_cv_t<I>, bool>)
  constexpr Int128(I v)  // NOLINT(google-explicit-constructor): an exact widening
      : hi_(std::is_signed_v<I> && v < 0 ? ~uint64_t{0} : 0), lo_(static_cast<uint64_t>(v)) {}

  static constexpr Int128 from_words(uint64_t hi, uint64_t lo) { return Int128(Words{hi, lo}); }
  static constexpr Int128 min() { return from_words(uint64_t{1} << 63, 0); }
  static constexpr Int128 max() { return from_words(~(uint64_t{1} << 63), ~uint64_t{0}); }

  // The two's-complement words.
  constexpr uint64_t hi() const { return hi_; }
  constexpr uint64_t lo() const { return lo_; }

  constexpr bool is_negative() const { return (hi_ >> 63) != 0; }
  constexpr bool is_zero() const { return hi_ == 0 && lo_ == 0; }
  // Whether the value lies in the int64_t range.
  constexpr bool fits_int64() const { return hi_ == (is_negative_lo() ? ~uint64_t{0} : 0); }
  // The low 64 bits as int64_t: the value itself when fits_int64().
  constexpr int64_t to_int64() const { return static_cast<int64_t>(lo_); }

  // Decimal digits with a leading '-' for negative values.
  std::string to_string() const;

  friend constexpr Int128 operator+(Int128 a, Int128 b) {
    const uint64_t lo = a.lo_ + b.lo_;
    return from_words(a.hi_ + b.hi_ + (lo < a.lo_ ? 1 : 0), lo);
  }
  friend constexpr Int128 operator-(Int128 a) { return from_words(~a.hi_, ~a.lo_) + Int128(1); }
  friend constexpr Int128 operator-(Int128 a, Int128 b) {
    return from_words(a.hi_ - b.hi_ - (a.lo_ < b.lo_ ? 1 : 0), a.lo_ - b.lo_);
  }
  friend constexpr Int128 operator*(Int128 a, Int128 b) {
    // Only the low 128 bits of the product are kept; they are the same for
    // signed and unsigned operands.
    Int128 p = mul_u64(a.lo_, b.lo_);
    p.hi_ += a.hi_ * b.lo_ + a.lo_ * b.hi_;
    return p;
  }
  // Truncating division (operator/ and operator% below): the quotient
  // rounds toward zero and the remainder takes the sign of the dividend.
  // Precondition: b is not zero.
  struct DivMod;
  static constexpr DivMod divmod(Int128 a, Int128 b);

  constexpr Int128& operator+=(Int128 b) { return *this = *this + b; }
  constexpr Int128& operator-=(Int128 b) { return *this = *this - b; }
  constexpr Int128& operator*=(Int128 b) { return *this = *this * b; }
  constexpr Int128& operator/=(Int128 b);
  constexpr Int128& operator%=(Int128 b);

  friend constexpr bool operator==(Int128 a, Int128 b) = default;
  friend constexpr std::strong_ordering operator<=>(Int128 a, Int128 b) {
    if (a.hi_ != b.hi_) return static_cast<int64_t>(a.hi_) <=> static_cast<int64_t>(b.hi_);
    return a.lo_ <=> b.lo_;
  }

  // The full 128-bit product of two unsigned 64-bit values.
  static constexpr Int128 mul_u64(uint64_t a, uint64_t b) {
    constexpr uint64_t kMask = 0xFFFFFFFFu;
    const uint64_t a0 = a & kMask, a1 = a >> 32, b0 = b & kMask, b1 = b >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const uint64_t mid = (p00 >> 32) + (p01 & kMask) + (p10 & kMask);
    return from_words(p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & kMask));
  }

 private:
  struct Words {
    uint64_t hi, lo;
  };
  constexpr explicit Int128(Words w) : hi_(w.hi), lo_(w.lo) {}
  constexpr bool is_negative_lo() const { return (lo_ >> 63) != 0; }

  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
};

struct Int128::DivMod {
  Int128 quot;
  Int128 rem;
};

namespace int128_detail {

// Unsigned 128-bit helpers on the words of an Int128.
constexpr bool ult(Int128 a, Int128 b) {
  return a.hi() != b.hi() ? a.hi() < b.hi() : a.lo() < b.lo();
}
constexpr int bit_width(Int128 a) {
  return a.hi() ? 64 + std::bit_width(a.hi()) : std::bit_width(a.lo());
}
constexpr Int128 shl(Int128 a, int n) {  // 0 <= n < 128
  if (n == 0) return a;
  if (n >= 64) return Int128::from_words(a.lo() << (n - 64), 0);
  return Int128::from_words((a.hi() << n) | (a.lo() >> (64 - n)), a.lo() << n);
}
constexpr Int128 shr1(Int128 a) { return Int128::from_words(a.hi() >> 1, (a.lo() >> 1) | (a.hi() << 63)); }
constexpr Int128 magnitude(Int128 a) { return a.is_negative() ? -a : a; }

// Unsigned division; d is not zero.
constexpr Int128::DivMod udivmod(Int128 n, Int128 d) {
  if (ult(n, d)) return {Int128(0), n};
  if (n.hi() == 0) return {Int128(n.lo() / d.lo()), Int128(n.lo() % d.lo())};
  if (d.hi() == 0 && d.lo() <= 0xFFFFFFFFu) {
    // Schoolbook division by a one-word divisor, 32 bits at a time.
    const uint64_t dv = d.lo();
    uint64_t rem = 0, q[4] = {};
    const uint64_t chunks[4] = {n.hi() >> 32, n.hi() & 0xFFFFFFFFu, n.lo() >> 32, n.lo() & 0xFFFFFFFFu};
    for (int i = 0; i < 4; ++i) {
      const uint64_t cur = (rem << 32) | chunks[i];
      q[i] = cur / dv;
      rem = cur % dv;
    }
    return {Int128::from_words((q[0] << 32) | q[1], (q[2] << 32) | q[3]), Int128(rem)};
  }
  // Shift and subtract, one quotient bit per step from the highest possible.
  const int shift = bit_width(n) - bit_width(d);
  Int128 q(0);
  d = shl(d, shift);
  for (int i = 0; i <= shift; ++i) {
    q = shl(q, 1);
    if (!ult(n, d)) {
      n = n - d;
      q = Int128::from_words(q.hi(), q.lo() | 1);
    }
    d = shr1(d);
  }
  return {q, n};
}

}  // namespace int128_detail

constexpr Int128::DivMod Int128::divmod(Int128 a, Int128 b) {
  assert(!b.is_zero() && "Int128 division by zero");
  using namespace int128_detail;
  DivMod r = udivmod(magnitude(a), magnitude(b));
  if (a.is_negative() != b.is_negative()) r.quot = -r.quot;
  if (a.is_negative()) r.rem = -r.rem;
  return r;
}

constexpr Int128 operator/(Int128 a, Int128 b) { return Int128::divmod(a, b).quot; }
constexpr Int128 operator%(Int128 a, Int128 b) { return Int128::divmod(a, b).rem; }
constexpr Int128& Int128::operator/=(Int128 b) { return *this = *this / b; }
constexpr Int128& Int128::operator%=(Int128 b) { return *this = *this % b; }

// |a|; abs(Int128::min()) wraps to Int128::min().
constexpr Int128 abs(Int128 a) { return int128_detail::magnitude(a); }

// Greatest common divisor by Euclid's algorithm on remainders: non-negative,
// gcd(a, 0) = |a|, gcd(0, 0) = 0. A result of 2^127 (from Int128::min() with
// 0 or with itself) wraps to Int128::min().
constexpr Int128 gcd(Int128 a, Int128 b) {
  using namespace int128_detail;
  Int128 u = magnitude(a), v = magnitude(b);
  while (!v.is_zero()) {
    Int128 r = udivmod(u, v).rem;
    u = v;
    v = r;
  }
  return u;
}

// Sum, difference and product, or nothing when the exact result leaves the
// 128-bit range.
constexpr std::optional<Int128> checked_add(Int128 a, Int128 b) {
  const Int128 r = a + b;
  if (a.is_negative() == b.is_negative() && r.is_negative() != a.is_negative()) return std::nullopt;
  return r;
}
constexpr std::optional<Int128> checked_sub(Int128 a, Int128 b) {
  const Int128 r = a - b;
  if (a.is_negative() != b.is_negative() && r.is_negative() != a.is_negative()) return std::nullopt;
  return r;
}
std::optional<Int128> checked_mul(Int128 a, Int128 b);

}  // namespace qv
