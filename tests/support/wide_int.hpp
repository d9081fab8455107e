// WideInt: a 256-bit two's-complement integer on eight 32-bit limbs, the
// oracle of the tests of 128-bit arithmetic. It shares no code with Int128,
// needs no native 128-bit type (only 32 x 32 -> 64-bit products), and so
// gives the same answers on 32- and 64-bit targets. 256 bits hold every
// exact sum, difference and product of two 128-bit values, so an Int128
// result is checked against the exact one: equal to its low 128 bits when
// the operation wraps, or fitting 128 bits when it is checked.
#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <utility>

#include "base/int128.hpp"

namespace qv::test {

class WideInt {
 public:
  static constexpr int kLimbs = 8;
  static constexpr int kBits = 32 * kLimbs;

  WideInt() = default;
  // Sign-extended from an Int128 or any 64-bit signed value.
  explicit WideInt(Int128 v) {
    set_word(0, v.lo());
    set_word(1, v.hi());
    fill_from(4, v.is_negative());
  }
  explicit WideInt(int64_t v) : WideInt(Int128(v)) {}

  // The low 128 bits: the wrapped result of a 128-bit operation.
  Int128 low128() const { return Int128::from_words(word(1), word(0)); }
  // Whether the value lies in the signed 128-bit range.
  bool fits128() const { return WideInt(low128()) == *this; }
  bool fits_int64() const { return WideInt(static_cast<int64_t>(word(0))) == *this; }
  int64_t to_int64() const { return static_cast<int64_t>(word(0)); }

  bool is_negative() const { return (limb_[kLimbs - 1] >> 31) != 0; }
  bool is_zero() const { return *this == WideInt(); }
  bool bit(int i) const { return ((limb_[i / 32] >> (i % 32)) & 1) != 0; }
  int bit_width() const {
    for (int i = kBits - 1; i >= 0; --i)
      if (bit(i)) return i + 1;
    return 0;
  }

  friend WideInt operator+(const WideInt& a, const WideInt& b) {
    WideInt r;
    uint64_t carry = 0;
    for (int i = 0; i < kLimbs; ++i) {
      const uint64_t s = uint64_t{a.limb_[i]} + b.limb_[i] + carry;
      r.limb_[i] = static_cast<uint32_t>(s);
      carry = s >> 32;
    }
    return r;
  }
  friend WideInt operator-(const WideInt& a) {
    WideInt r;
    for (int i = 0; i < kLimbs; ++i) r.limb_[i] = ~a.limb_[i];
    return r + WideInt(int64_t{1});
  }
  friend WideInt operator-(const WideInt& a, const WideInt& b) { return a + -b; }
  // The product modulo 2^256 (exact for factors of 128 bits).
  friend WideInt operator*(const WideInt& a, const WideInt& b) {
    WideInt r;
    for (int i = 0; i < kLimbs; ++i) {
      uint64_t carry = 0;
      for (int j = 0; i + j < kLimbs; ++j) {
        const uint64_t t = uint64_t{a.limb_[i]} * b.limb_[j] + r.limb_[i + j] + carry;
        r.limb_[i + j] = static_cast<uint32_t>(t);
        carry = t >> 32;
      }
    }
    return r;
  }
  friend bool operator==(const WideInt& a, const WideInt& b) = default;
  friend std::strong_ordering operator<=>(const WideInt& a, const WideInt& b) {
    if (a.is_negative() != b.is_negative()) return a.is_negative() ? std::strong_ordering::less
                                                                   : std::strong_ordering::greater;
    for (int i = kLimbs - 1; i >= 0; --i)
      if (a.limb_[i] != b.limb_[i]) return a.limb_[i] <=> b.limb_[i];
    return std::strong_ordering::equal;
  }

  WideInt abs() const { return is_negative() ? -*this : *this; }
  // Arithmetic shift right and shift left by 0 <= n < 256.
  WideInt shr(int n) const {
    const uint32_t fill = is_negative() ? ~uint32_t{0} : 0;
    auto at = [&](int i) { return i < kLimbs ? limb_[i] : fill; };
    WideInt r;
    const int q = n / 32, b = n % 32;
    for (int i = 0; i < kLimbs; ++i)
      r.limb_[i] = b ? (at(i + q) >> b) | (at(i + q + 1) << (32 - b)) : at(i + q);
    return r;
  }
  WideInt shl(int n) const {
    auto at = [&](int i) { return i >= 0 ? limb_[i] : 0; };
    WideInt r;
    const int q = n / 32, b = n % 32;
    for (int i = 0; i < kLimbs; ++i)
      r.limb_[i] = b ? (at(i - q) << b) | (at(i - q - 1) >> (32 - b)) : at(i - q);
    return r;
  }

  // Truncating division bit by bit (the quotient rounds toward zero, the
  // remainder takes the dividend's sign); d is not zero. Slow: for a few
  // thousand cases, not for hundreds of thousands.
  struct DivMod;
  static DivMod divmod(const WideInt& n, const WideInt& d);

  std::string to_string() const {
    if (is_zero()) return "0";
    WideInt m = abs();
    std::string digits;
    while (!m.is_zero()) digits.insert(digits.begin(), static_cast<char>('0' + m.div_small(10)));
    return is_negative() ? "-" + digits : digits;
  }

 private:
  uint64_t word(int i) const { return (uint64_t{limb_[2 * i + 1]} << 32) | limb_[2 * i]; }
  void set_word(int i, uint64_t w) {
    limb_[2 * i] = static_cast<uint32_t>(w);
    limb_[2 * i + 1] = static_cast<uint32_t>(w >> 32);
  }
  void fill_from(int first, bool ones) {
    for (int i = first; i < kLimbs; ++i) limb_[i] = ones ? ~uint32_t{0} : 0;
  }
  void set_bit(int i, bool on) {
    const uint32_t m = uint32_t{1} << (i % 32);
    limb_[i / 32] = on ? (limb_[i / 32] | m) : (limb_[i / 32] & ~m);
  }
  // Divides a non-negative value in place by d > 0 and gives the remainder.
  uint32_t div_small(uint32_t d) {
    uint64_t rem = 0;
    for (int i = kLimbs - 1; i >= 0; --i) {
      const uint64_t cur = (rem << 32) | limb_[i];
      limb_[i] = static_cast<uint32_t>(cur / d);
      rem = cur % d;
    }
    return static_cast<uint32_t>(rem);
  }

  std::array<uint32_t, kLimbs> limb_{};  // least significant first
};

struct WideInt::DivMod {
  WideInt quot, rem;
};

inline WideInt::DivMod WideInt::divmod(const WideInt& n, const WideInt& d) {
  const WideInt num = n.abs(), den = d.abs();
  DivMod r;
  for (int i = num.bit_width() - 1; i >= 0; --i) {
    r.rem = r.rem.shl(1);
    r.rem.set_bit(0, num.bit(i));
    if (r.rem >= den) {
      r.rem = r.rem - den;
      r.quot.set_bit(i, true);
    }
  }
  if (n.is_negative() != d.is_negative()) r.quot = -r.quot;
  if (n.is_negative()) r.rem = -r.rem;
  return r;
}

// Greatest common divisor of the magnitudes by the binary (shift and
// subtract) method, unlike Euclid's remainders.
inline WideInt binary_gcd(WideInt a, WideInt b) {
  a = a.abs();
  b = b.abs();
  if (a.is_zero()) return b;
  if (b.is_zero()) return a;
  int shift = 0;
  while (!a.bit(0) && !b.bit(0)) {
    a = a.shr(1);
    b = b.shr(1);
    ++shift;
  }
  while (!a.bit(0)) a = a.shr(1);
  while (!b.is_zero()) {
    while (!b.bit(0)) b = b.shr(1);
    if (a > b) std::swap(a, b);
    b = b - a;
  }
  return a.shl(shift);
}

}  // namespace qv::test
