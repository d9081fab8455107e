// Floating-point natives, the numeric constants and the clock. Values
// outside a function's domain give NaN or an infinity, as the C math library
// does; none of these natives reports a domain error.
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <string_view>

#include "natives/args.hpp"
#include "natives/arith.hpp"
#include "natives/math.hpp"

namespace qv {
namespace {

// A function of one number: exactly one operand, converted to a double.
template <class F>
NativeResult unary(NativeArgs args, std::string_view error, F f) {
  // The count is checked first, so args[0] exists when it is read.
  if (auto e = check_exact(args, 1)) return fail(*e);
  std::optional<double> x = number_to_f64(args[0]);
  if (!x) return type_error(error);
  // The result is a Float even when it is whole: floor of 2.5 gives 2.0, not an integer.
  return VMValue::floating(f(*x));
}

// A function of two numbers: exactly two operands, converted first then
// second.
template <class F>
NativeResult binary(NativeArgs args, std::string_view error, F f) {
  if (auto e = check_exact(args, 2)) return fail(*e);
  std::optional<double> x = number_to_f64(args[0]);
  // Both operands share one error text, so the message does not tell which was wrong; a bad first
  // one ends the call before the second is converted.
  if (!x) return type_error(error);
  std::optional<double> y = number_to_f64(args[1]);
  if (!y) return type_error(error);
  return VMValue::floating(f(*x, *y));
}

// A NaN passes the x < 1 test and comes out of the logarithm as NaN.
double acosh_of(double x) {
  if (x < 1) return std::numeric_limits<double>::quiet_NaN();
  // Two square roots in place of sqrt(x * x - 1) keep the square from overflowing: for 1e200, x *
  // x would be infinite, while this gives log(2e200), about 461.2.
  return std::log(x + std::sqrt(x - 1) * std::sqrt(x + 1));
}

double asinh_of(double x) {
  const double a = std::fabs(x);
  // For zero this is infinity, which makes the quotient below 0 and the result log1p(0) = 0.
  const double inv = 1 / a;
  // The quotient equals sqrt(a * a + 1) - 1 without squaring a or subtracting close numbers, so
  // large and tiny inputs keep their precision. For 0.75: inv is 1.333, hypot 1.667, the quotient
  // 0.75 / 3 = 0.25, and log1p(1) = 0.693.
  return std::copysign(std::log1p(a + a / (std::hypot(1.0, inv) + inv)), x);
}

// Half the logarithm of (1 + x) / (1 - x), written for log1p to stay accurate near 0. For 0.5 the
// argument is 1 / 0.5 = 2, giving 0.549; 1 gives infinity, -1 negative infinity, and anything
// beyond them NaN.
double atanh_of(double x) { return 0.5 * std::log1p(2 * x / (1 - x)); }

}  // namespace

// Rounds toward negative infinity: -2.5 gives -3.0.
NativeResult native_floor(VM&, NativeArgs a) {
  return unary(a, "floor requires a number", [](double x) { return std::floor(x); });
}
NativeResult native_ceil(VM&, NativeArgs a) {
  return unary(a, "ceil requires a number", [](double x) { return std::ceil(x); });
}
// Halves away from zero.
NativeResult native_round(VM&, NativeArgs a) {
  // So 2.5 gives 3.0 and -2.5 gives -3.0.
  return unary(a, "round requires a number", [](double x) { return std::round(x); });
}
NativeResult native_sqrt(VM&, NativeArgs a) {
  return unary(a, "sqrt requires a number", [](double x) { return std::sqrt(x); });
}
NativeResult native_exp(VM&, NativeArgs a) {
  return unary(a, "exp requires a number", [](double x) { return std::exp(x); });
}
NativeResult native_log(VM&, NativeArgs a) {
  // Zero gives negative infinity, a negative number NaN.
  return unary(a, "log requires a number", [](double x) { return std::log(x); });
}
NativeResult native_log2(VM&, NativeArgs a) {
  return unary(a, "log2 requires a number", [](double x) { return std::log2(x); });
}
NativeResult native_log10(VM&, NativeArgs a) {
  return unary(a, "log10 requires a number", [](double x) { return std::log10(x); });
}
NativeResult native_sin(VM&, NativeArgs a) {
  return unary(a, "sin requires a number", [](double x) { return std::sin(x); });
}
NativeResult native_cos(VM&, NativeArgs a) {
  return unary(a, "cos requires a number", [](double x) { return std::cos(x); });
}
NativeResult native_tan(VM&, NativeArgs a) {
  return unary(a, "tan requires a number", [](double x) { return std::tan(x); });
}
NativeResult native_asin(VM&, NativeArgs a) {
  return unary(a, "asin requires a number", [](double x) { return std::asin(x); });
}
NativeResult native_acos(VM&, NativeArgs a) {
  return unary(a, "acos requires a number", [](double x) { return std::acos(x); });
}
NativeResult native_atan(VM&, NativeArgs a) {
  return unary(a, "atan requires a number", [](double x) { return std::atan(x); });
}
NativeResult native_sinh(VM&, NativeArgs a) {
  return unary(a, "sinh requires a number", [](double x) { return std::sinh(x); });
}
NativeResult native_cosh(VM&, NativeArgs a) {
  return unary(a, "cosh requires a number", [](double x) { return std::cosh(x); });
}
NativeResult native_tanh(VM&, NativeArgs a) {
  return unary(a, "tanh requires a number", [](double x) { return std::tanh(x); });
}
NativeResult native_asinh(VM&, NativeArgs a) { return unary(a, "asinh requires a number", asinh_of); }
NativeResult native_acosh(VM&, NativeArgs a) { return unary(a, "acosh requires a number", acosh_of); }
NativeResult native_atanh(VM&, NativeArgs a) { return unary(a, "atanh requires a number", atanh_of); }

NativeResult native_pow(VM&, NativeArgs a) {
  // A negative base with a fractional exponent gives NaN; an exponent of 0 gives 1.0 for any base,
  // even NaN.
  return binary(a, "pow requires numbers", [](double x, double y) { return std::pow(x, y); });
}
// (atan2 y x)
NativeResult native_atan2(VM&, NativeArgs a) {
  // The signs of both operands pick the quadrant: y = 1, x = -1 gives about 2.356, where atan of
  // their quotient would give -0.785.
  return binary(a, "atan2 requires numbers", [](double y, double x) { return std::atan2(y, x); });
}
NativeResult native_hypot(VM&, NativeArgs a) {
  return binary(a, "hypot requires numbers", [](double x, double y) { return std::hypot(x, y); });
}

// The constants are natives too; they ignore their arguments and check no count.
NativeResult native_pi(VM&, NativeArgs) { return VMValue::floating(std::numbers::pi); }
NativeResult native_e(VM&, NativeArgs) { return VMValue::floating(std::numbers::e); }
NativeResult native_infinity(VM&, NativeArgs) {
  return VMValue::floating(std::numeric_limits<double>::infinity());
}
NativeResult native_neg_infinity(VM&, NativeArgs) {
  return VMValue::floating(-std::numeric_limits<double>::infinity());
}
NativeResult native_nan(VM&, NativeArgs) { return VMValue::floating(std::numeric_limits<double>::quiet_NaN()); }

// (nano-time): nanoseconds since the UNIX epoch by the real-time clock; 0
// for a clock set before the epoch.
NativeResult native_nano_time(VM&, NativeArgs) {
  using namespace std::chrono;
  // This clock can be set back while the program runs, so a later reading may be smaller than an
  // earlier one.
  const int64_t ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return VMValue::integer(ns < 0 ? 0 : ns);
}

}  // namespace qv
