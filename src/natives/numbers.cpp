// Integer natives: division and remainders, gcd and lcm, parity, bit
// operations, sign, numerator and denominator. Every result is exact over
// the whole 64-bit range; one that has no 64-bit value (the quotient of the
// least integer by -1, a gcd or lcm of 2^63 or more) is the ValueError
// "integer overflow", never a wrapped value or a trap.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/int128.hpp"
#include "natives/args.hpp"
#include "natives/math.hpp"
#include "vm/vm.hpp"

namespace qv {
namespace {

constexpr int64_t kLeast = std::numeric_limits<int64_t>::min();

VMError division_by_zero() { return VMError::value_error("division by zero"); }
VMError integer_overflow() { return VMError::value_error("integer overflow"); }

struct IntPair {
  int64_t a, b;
};

// Exactly two Int operands, else the arity error or the native's type error.
Result<IntPair, VMError> two_ints(NativeArgs args, std::string_view error) {
  if (auto e = check_exact(args, 2)) return fail(*e);
  if (!args[0].is_int() || !args[1].is_int()) return fail(VMError::type_error(error));
  return IntPair{args[0].i(), args[1].i()};
}

uint64_t magnitude(int64_t x) { return x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x); }

uint64_t gcd_u64(uint64_t x, uint64_t y) {
  while (y != 0) {
    const uint64_t r = x % y;
    x = y;
    y = r;
  }
  return x;
}

NativeResult from_magnitude(uint64_t m) {
  if (m > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail(integer_overflow());
  return VMValue::integer(static_cast<int64_t>(m));
}

// The first operand as an Int for the parity tests: no count check, extra
// operands ignored.
Result<int64_t, VMError> first_int(NativeArgs args, std::string_view error) {
  if (args.empty() || !args[0].is_int()) return fail(VMError::type_error(error));
  return args[0].i();
}

template <class F>
NativeResult bitwise(NativeArgs args, std::string_view error, F f) {
  Result<IntPair, VMError> p = two_ints(args, error);
  if (!p) return fail(p.error());
  return VMValue::integer(static_cast<int64_t>(f(static_cast<uint64_t>(p->a), static_cast<uint64_t>(p->b))));
}

}  // namespace

// (mod a b): the floored modulus, 0 or of b's sign, exact over the whole
// 64-bit range.
NativeResult native_mod(VM&, NativeArgs args) {
  Result<IntPair, VMError> p = two_ints(args, "mod requires integers");
  if (!p) return fail(p.error());
  const auto [a, b] = *p;
  if (b == 0) return fail(division_by_zero());
  if (b == -1) return VMValue::integer(0);  // a % -1 would trap for the least integer
  int64_t r = a % b;
  if (r != 0 && (r < 0) != (b < 0)) r += b;  // opposite signs: the sum cannot overflow
  return VMValue::integer(r);
}

// (quot a b): truncated toward zero.
NativeResult native_quot(VM&, NativeArgs args) {
  Result<IntPair, VMError> p = two_ints(args, "quot requires integers");
  if (!p) return fail(p.error());
  const auto [a, b] = *p;
  if (b == 0) return fail(division_by_zero());
  if (a == kLeast && b == -1) return fail(integer_overflow());  // 2^63
  return VMValue::integer(a / b);
}

// (rem a b): the truncated remainder, 0 or of a's sign.
NativeResult native_rem(VM&, NativeArgs args) {
  Result<IntPair, VMError> p = two_ints(args, "rem requires integers");
  if (!p) return fail(p.error());
  const auto [a, b] = *p;
  if (b == 0) return fail(division_by_zero());
  if (b == -1) return VMValue::integer(0);
  return VMValue::integer(a % b);
}

// (gcd a b): Euclid on the magnitudes; non-negative.
NativeResult native_gcd(VM&, NativeArgs args) {
  Result<IntPair, VMError> p = two_ints(args, "gcd requires integers");
  if (!p) return fail(p.error());
  return from_magnitude(gcd_u64(magnitude(p->a), magnitude(p->b)));
}

// (lcm a b): 0 when either is 0, else |a| / gcd · |b|, the product checked.
NativeResult native_lcm(VM&, NativeArgs args) {
  Result<IntPair, VMError> p = two_ints(args, "lcm requires integers");
  if (!p) return fail(p.error());
  if (p->a == 0 || p->b == 0) return VMValue::integer(0);
  const uint64_t x = magnitude(p->a), y = magnitude(p->b);
  const Int128 l = Int128::mul_u64(x / gcd_u64(x, y), y);
  if (l.hi() != 0) return fail(integer_overflow());
  return from_magnitude(l.lo());
}

NativeResult native_even(VM&, NativeArgs args) {
  Result<int64_t, VMError> x = first_int(args, "even? requires an integer");
  if (!x) return fail(x.error());
  return VMValue::boolean(*x % 2 == 0);
}

NativeResult native_odd(VM&, NativeArgs args) {
  Result<int64_t, VMError> x = first_int(args, "odd? requires an integer");
  if (!x) return fail(x.error());
  return VMValue::boolean(*x % 2 != 0);
}

NativeResult native_bit_and(VM&, NativeArgs a) {
  return bitwise(a, "bit-and requires integers", [](uint64_t x, uint64_t y) { return x & y; });
}
NativeResult native_bit_or(VM&, NativeArgs a) {
  return bitwise(a, "bit-or requires integers", [](uint64_t x, uint64_t y) { return x | y; });
}
NativeResult native_bit_xor(VM&, NativeArgs a) {
  return bitwise(a, "bit-xor requires integers", [](uint64_t x, uint64_t y) { return x ^ y; });
}
// Shift counts are taken modulo 64; bits shifted out of the word are lost.
NativeResult native_bit_shift_left(VM&, NativeArgs a) {
  return bitwise(a, "bit-shift-left requires integers", [](uint64_t x, uint64_t n) { return x << (n & 63); });
}
// Arithmetic: the sign bit is copied in.
NativeResult native_bit_shift_right(VM&, NativeArgs a) {
  return bitwise(a, "bit-shift-right requires integers", [](uint64_t x, uint64_t n) {
    return static_cast<uint64_t>(static_cast<int64_t>(x) >> (n & 63));
  });
}

NativeResult native_bit_not(VM&, NativeArgs args) {
  if (auto e = check_exact(args, 1)) return fail(*e);
  if (!args[0].is_int()) return type_error("bit-not requires an integer");
  return VMValue::integer(~args[0].i());
}

// (signum x): -1, 0 or 1 for an Int; for a Float 1.0 with x's sign (so
// -0.0 gives -1.0), or NaN.
NativeResult native_signum(VM&, NativeArgs args) {
  if (auto e = check_exact(args, 1)) return fail(*e);
  const VMValue x = args[0];
  if (x.is_int()) return VMValue::integer((x.i() > 0) - (x.i() < 0));
  if (x.is_float()) return VMValue::floating(std::isnan(x.f()) ? x.f() : std::copysign(1.0, x.f()));
  return type_error("signum requires a number");
}

NativeResult native_numerator(VM&, NativeArgs args) {
  if (auto e = check_exact(args, 1)) return fail(*e);
  if (args[0].is_ratio()) return VMValue::integer(args[0].numer());
  if (args[0].is_int()) return args[0];
  return type_error("numerator requires a ratio or integer");
}

NativeResult native_denominator(VM&, NativeArgs args) {
  if (auto e = check_exact(args, 1)) return fail(*e);
  if (args[0].is_ratio()) return VMValue::integer(args[0].denom());
  if (args[0].is_int()) return VMValue::integer(1);
  return type_error("denominator requires a ratio or integer");
}

}  // namespace qv
