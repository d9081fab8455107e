// The numeric natives beyond arithmetic: floating-point functions, integer
// division and remainders, gcd and lcm, parity, bit operations, sign,
// numerator and denominator, number parsing, the constants and the clock.
#pragma once
#include "natives/native_table.hpp"

namespace qv {

// Floating-point functions (math.cpp): each converts its operands to
// doubles and gives a Float.
NativeResult native_floor(VM& vm, NativeArgs args);
NativeResult native_ceil(VM& vm, NativeArgs args);
NativeResult native_round(VM& vm, NativeArgs args);
NativeResult native_pow(VM& vm, NativeArgs args);
NativeResult native_sqrt(VM& vm, NativeArgs args);
NativeResult native_exp(VM& vm, NativeArgs args);
NativeResult native_log(VM& vm, NativeArgs args);
NativeResult native_log2(VM& vm, NativeArgs args);
NativeResult native_log10(VM& vm, NativeArgs args);
NativeResult native_sin(VM& vm, NativeArgs args);
NativeResult native_cos(VM& vm, NativeArgs args);
NativeResult native_tan(VM& vm, NativeArgs args);
NativeResult native_asin(VM& vm, NativeArgs args);
NativeResult native_acos(VM& vm, NativeArgs args);
NativeResult native_atan(VM& vm, NativeArgs args);
NativeResult native_atan2(VM& vm, NativeArgs args);
NativeResult native_sinh(VM& vm, NativeArgs args);
NativeResult native_cosh(VM& vm, NativeArgs args);
NativeResult native_tanh(VM& vm, NativeArgs args);
NativeResult native_asinh(VM& vm, NativeArgs args);
NativeResult native_acosh(VM& vm, NativeArgs args);
NativeResult native_atanh(VM& vm, NativeArgs args);
NativeResult native_hypot(VM& vm, NativeArgs args);

// Constants and the clock (math.cpp); they ignore their operands.
NativeResult native_pi(VM& vm, NativeArgs args);
NativeResult native_e(VM& vm, NativeArgs args);
NativeResult native_infinity(VM& vm, NativeArgs args);
NativeResult native_neg_infinity(VM& vm, NativeArgs args);
NativeResult native_nan(VM& vm, NativeArgs args);
NativeResult native_nano_time(VM& vm, NativeArgs args);

// Integer functions (numbers.cpp).
NativeResult native_mod(VM& vm, NativeArgs args);
NativeResult native_quot(VM& vm, NativeArgs args);
NativeResult native_rem(VM& vm, NativeArgs args);
NativeResult native_gcd(VM& vm, NativeArgs args);
NativeResult native_lcm(VM& vm, NativeArgs args);
NativeResult native_even(VM& vm, NativeArgs args);
NativeResult native_odd(VM& vm, NativeArgs args);
NativeResult native_bit_and(VM& vm, NativeArgs args);
NativeResult native_bit_or(VM& vm, NativeArgs args);
NativeResult native_bit_xor(VM& vm, NativeArgs args);
NativeResult native_bit_not(VM& vm, NativeArgs args);
NativeResult native_bit_shift_left(VM& vm, NativeArgs args);
NativeResult native_bit_shift_right(VM& vm, NativeArgs args);
NativeResult native_signum(VM& vm, NativeArgs args);
NativeResult native_numerator(VM& vm, NativeArgs args);
NativeResult native_denominator(VM& vm, NativeArgs args);

// Number parsing (parse.cpp): text that is not a number gives nil.
NativeResult native_parse_int(VM& vm, NativeArgs args);
NativeResult native_parse_double(VM& vm, NativeArgs args);

}  // namespace qv
