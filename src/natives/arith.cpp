#include "natives/arith.hpp"

#include <algorithm>
#include <compare>
#include <string_view>

#include "natives/args.hpp"
#include "vm/numeric.hpp"
#include "vm/vm.hpp"

namespace qv {
namespace {

constexpr std::string_view kRatioOverflow = "ratio overflow";
constexpr std::string_view kCompareNumbers = "comparison requires numbers";

bool any_float(NativeArgs args) {
  return std::any_of(args.begin(), args.end(), [](const VMValue& v) { return v.is_float(); });
}

// Divides both parts by the gcd of their magnitudes. A gcd of 0 (both parts
// 0) or of 2^127 (a part at the 128-bit limit) is left for the narrowing,
// which reports what does not fit.
void reduce(ExactPair& p) {
  const Int128 g = gcd(p.numer, p.denom);
  if (g.is_zero() || g.is_negative() || g == Int128(1)) return;
  p.numer /= g;
  p.denom /= g;
}

using Op = RatioOp;

// The next running pair after one operand, every product and sum checked:
// nothing when a part leaves the 128-bit range.
std::optional<ExactPair> step_exact(Op op, const ExactPair& acc, const ExactPair& x) {
  std::optional<Int128> numer, denom = checked_mul(acc.denom, x.denom);
  if (op == Op::Mul) {
    numer = checked_mul(acc.numer, x.numer);
  } else {
    std::optional<Int128> ad = checked_mul(acc.numer, x.denom), nb = checked_mul(x.numer, acc.denom);
    if (ad && nb) numer = op == Op::Add ? checked_add(*ad, *nb) : checked_sub(*ad, *nb);
  }
  if (!numer || !denom) return std::nullopt;
  ExactPair r{*numer, *denom};
  reduce(r);
  return r;
}

// The common case of Int operands only, whose running value stays in 64
// bits: the exact result, or nothing to take the exact route (which also
// reports the type errors).
std::optional<int64_t> fold_small_ints(Op op, NativeArgs args) {
  if (args.empty() || !args[0].is_int()) return std::nullopt;
  int64_t acc = op == Op::Sub && args.size() > 1 ? args[0].i() : (op == Op::Mul ? 1 : 0);
  for (size_t i = op == Op::Sub && args.size() > 1 ? 1 : 0; i < args.size(); ++i) {
    if (!args[i].is_int()) return std::nullopt;
    const int64_t x = args[i].i();
    bool overflow = false;
    switch (op) {
      case Op::Add: overflow = __builtin_add_overflow(acc, x, &acc); break;
      case Op::Sub: overflow = __builtin_sub_overflow(acc, x, &acc); break;
      case Op::Mul: overflow = __builtin_mul_overflow(acc, x, &acc); break;
    }
    if (overflow) return std::nullopt;
  }
  return acc;
}

// Folds the operands into a running value (- starts from its first operand,
// + and * from their identity): in double precision when any operand is a
// Float (all are scanned first), else exactly. `error` is the native's type
// error.
NativeResult fold(Op op, NativeArgs args, std::string_view error) {
  if (std::optional<int64_t> r = fold_small_ints(op, args)) return VMValue::integer(*r);
  if (any_float(args)) {
    std::optional<double> acc = op == Op::Mul ? 1.0 : 0.0;  // +0.0: (+ -0.0) is 0.0
    for (size_t i = 0; i < args.size(); ++i) {
      std::optional<double> x = number_to_f64(args[i]);
      if (!x) return type_error(error);
      acc = (op == Op::Sub && i == 0) ? *x : apply_float(op, *acc, *x);
    }
    return VMValue::floating(*acc);
  }
  ExactPair acc{Int128(op == Op::Mul ? 1 : 0), Int128(1)};
  for (size_t i = 0; i < args.size(); ++i) {
    std::optional<ExactPair> x = number_to_ratio(args[i]);
    if (!x) return type_error(error);
    if (op == Op::Sub && i == 0) {
      acc = *x;
      continue;
    }
    std::optional<ExactPair> next = step_exact(op, acc, *x);
    if (!next) return type_error(kRatioOverflow);
    acc = *next;
  }
  return ratio_from_i128(acc.numer, acc.denom);
}

// a / b for two numbers: in double precision when either is a Float, else
// exactly; a zero divisor of either kind is DivisionByZero.
NativeResult divide_two(VMValue a, VMValue b) {
  constexpr std::string_view kError = "/ requires numbers";
  if (a.is_float() || b.is_float()) {
    std::optional<double> x = number_to_f64(a);
    if (!x) return type_error(kError);
    std::optional<double> y = number_to_f64(b);
    if (!y) return type_error(kError);
    if (*y == 0.0) return fail(VMError::division_by_zero());
    return VMValue::floating(*x / *y);
  }
  std::optional<ExactPair> x = number_to_ratio(a);
  if (!x) return type_error(kError);
  std::optional<ExactPair> y = number_to_ratio(b);
  if (!y) return type_error(kError);
  if (y->numer.is_zero()) return fail(VMError::division_by_zero());
  // Each part is a 64-bit value, so neither product leaves 127 bits.
  return ratio_from_i128(x->numer * y->denom, x->denom * y->numer);
}

// The ordering of a against b: as doubles when either is a Float (a NaN
// makes them unordered: "invalid float"), else exactly.
Result<std::weak_ordering, VMError> compare_numbers(VMValue a, VMValue b) {
  if (!number_to_f64(a) || !number_to_f64(b)) return fail(VMError::type_error(kCompareNumbers));
  return compare_ratio(a, b);
}

// A comparison chain over adjacent pairs; the first failing pair ends it
// with false and leaves the operands after it unexamined.
NativeResult chain(Cmp c, NativeArgs args) {
  for (size_t i = 1; i < args.size(); ++i) {
    Result<std::weak_ordering, VMError> o = compare_numbers(args[i - 1], args[i]);
    if (!o) return fail(o.error());
    if (!holds(c, *o)) return VMValue::boolean(false);
  }
  return VMValue::boolean(true);
}

}  // namespace

std::optional<double> number_to_f64(VMValue v) { return v.as_float(); }

std::optional<ExactPair> number_to_ratio(VMValue v) {
  if (v.is_int()) return ExactPair{Int128(v.i()), Int128(1)};
  if (v.is_ratio()) return ExactPair{Int128(v.numer()), Int128(v.denom())};
  return std::nullopt;
}

// (+ x ...)
NativeResult native_add(VM&, NativeArgs args) { return fold(Op::Add, args, "+ requires numbers"); }

// (* x ...)
NativeResult native_mul(VM&, NativeArgs args) { return fold(Op::Mul, args, "* requires numbers"); }

// (- x ...): no operand gives 0; one operand its negation (an Int wraps, as
// the machine's negation does); more subtract from the first.
NativeResult native_sub(VM&, NativeArgs args) {
  constexpr std::string_view kError = "- requires numbers";
  if (args.size() == 1) {
    const VMValue x = args[0];
    if (x.is_int()) return VMValue::integer(static_cast<int64_t>(0 - static_cast<uint64_t>(x.i())));
    if (x.is_float()) return VMValue::floating(-x.f());
    if (x.is_ratio()) return ratio_from_i128(-Int128(x.numer()), Int128(x.denom()));
    return type_error(kError);
  }
  return fold(Op::Sub, args, kError);
}

// (/ x ...): one operand gives its reciprocal (of a Float without a zero
// test); more divide the first by each of the others in turn.
NativeResult native_div(VM&, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  if (args.size() == 1) {
    if (args[0].is_float()) return VMValue::floating(1.0 / args[0].f());
    return divide_two(VMValue::integer(1), args[0]);
  }
  VMValue acc = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    NativeResult r = divide_two(acc, args[i]);
    if (!r) return r;
    acc = *r;
  }
  return acc;
}

// (= x ...): each operand equals the one before it.
NativeResult native_eq(VM& vm, NativeArgs args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (!vm.values_equal(args[i], args[i - 1])) return VMValue::boolean(false);
  return VMValue::boolean(true);
}

NativeResult native_lt(VM&, NativeArgs args) { return chain(Cmp::Lt, args); }
NativeResult native_le(VM&, NativeArgs args) { return chain(Cmp::Le, args); }
NativeResult native_gt(VM&, NativeArgs args) { return chain(Cmp::Gt, args); }
NativeResult native_ge(VM&, NativeArgs args) { return chain(Cmp::Ge, args); }

}  // namespace qv
