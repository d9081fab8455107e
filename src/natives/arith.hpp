// The arithmetic and comparison natives (+ - * / = < <= > >=) and the
// numeric conversions they share with the math natives.
//
// A Float anywhere among the operands of +, - and * makes the whole call work
// in double precision; otherwise the result is exact over Ints and Ratios,
// carried as a 128-bit numerator and denominator reduced after every operand
// and narrowed once at the end to an Int or a Ratio in lowest terms, or to
// TypeError "ratio overflow" when it does not fit 64 bits. / decides between
// the two for each step of its fold and narrows every exact step.
#pragma once
#include <optional>

#include "base/int128.hpp"
#include "heap/value.hpp"
#include "natives/native_table.hpp"

namespace qv {

// An exact number as numerator and denominator.
struct ExactPair {
  Int128 numer;
  Int128 denom;
};

// An Int, Float or Ratio as a double (a Ratio as numer / denom); nothing for
// any other value.
std::optional<double> number_to_f64(VMValue v);
// An Int n as (n, 1), a Ratio as (numer, denom); nothing for a Float or any
// other value.
std::optional<ExactPair> number_to_ratio(VMValue v);

NativeResult native_add(VM& vm, NativeArgs args);
NativeResult native_sub(VM& vm, NativeArgs args);
NativeResult native_mul(VM& vm, NativeArgs args);
NativeResult native_div(VM& vm, NativeArgs args);
NativeResult native_eq(VM& vm, NativeArgs args);
NativeResult native_lt(VM& vm, NativeArgs args);
NativeResult native_le(VM& vm, NativeArgs args);
NativeResult native_gt(VM& vm, NativeArgs args);
NativeResult native_ge(VM& vm, NativeArgs args);

}  // namespace qv
