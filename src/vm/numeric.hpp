// The numeric tower behind the arithmetic and comparison instructions (Int,
// Float and Ratio operands), and the language's equality of values.
//
// Int-Int arithmetic wraps in 64 bits; a Float operand makes the result a
// Float; any other mix of numbers is computed exactly on 128-bit
// intermediates and reduced to an Int or a Ratio in lowest terms. The
// functions are complete for every operand pair: the instruction loop may
// decide the Int-Int and Float-Float cases inline and call these for the rest.
#pragma once
#include <compare>
#include <cstdint>
#include <optional>

#include "base/int128.hpp"
#include "base/result.hpp"
#include "heap/error.hpp"
#include "heap/value.hpp"

namespace qv {

class Heap;

// --- Ordering ---

// The four order comparisons, shared by the comparison instructions and the
// comparison natives.
enum class Cmp : uint8_t { Lt, Le, Gt, Ge };

// Whether an ordering satisfies the comparison.
bool holds(Cmp c, std::weak_ordering o);
// The ordering of two doubles; TypeError "invalid float" when a NaN makes
// them unordered.
Result<std::weak_ordering, VMError> order_floats(double x, double y);

// --- Exact building blocks ---

struct RationalParts {
  int64_t numer = 0;
  int64_t denom = 1;
};

// An Int n as (n, 1), a Ratio as (numer, denom); none for anything else.
std::optional<RationalParts> ratio_parts(const VMValue& v);

// Greatest common divisor of |a| and |b| (Euclid on remainders).
Int128 gcd_i128(Int128 a, Int128 b);

// n / d reduced to lowest terms with the sign on the numerator: an Int when
// the denominator reduces to 1, else a Ratio. DivisionByZero for d = 0;
// TypeError "ratio overflow" when a reduced part does not fit 64 bits.
Result<VMValue, VMError> ratio_from_i128(Int128 n, Int128 d);

enum class RatioOp : uint8_t { Add, Sub, Mul };

// a op b in double precision.
double apply_float(RatioOp op, double a, double b);

// Exact a op b over the rational parts ("expected numbers" without them).
Result<VMValue, VMError> binary_ratio_op(RatioOp op, const VMValue& a, const VMValue& b);
// Exact a / b; DivisionByZero for a zero divisor.
Result<VMValue, VMError> binary_ratio_div(const VMValue& a, const VMValue& b);
// Ordering of two numbers of which at least one is neither Int nor Float:
// against a Float by the float views (TypeError "invalid float" when a NaN
// makes them unordered), otherwise exactly.
Result<std::weak_ordering, VMError> compare_ratio(const VMValue& a, const VMValue& b);

// --- Instructions ---

Result<VMValue, VMError> binary_add(const VMValue& a, const VMValue& b);
Result<VMValue, VMError> binary_sub(const VMValue& a, const VMValue& b);
Result<VMValue, VMError> binary_mul(const VMValue& a, const VMValue& b);
Result<VMValue, VMError> binary_div(const VMValue& a, const VMValue& b);
Result<VMValue, VMError> binary_rem(const VMValue& a, const VMValue& b);
Result<VMValue, VMError> unary_neg(const VMValue& a);

Result<bool, VMError> compare_lt(const VMValue& a, const VMValue& b);
Result<bool, VMError> compare_le(const VMValue& a, const VMValue& b);
Result<bool, VMError> compare_gt(const VMValue& a, const VMValue& b);
Result<bool, VMError> compare_ge(const VMValue& a, const VMValue& b);

// --- Equality ---

// Equality of two numbers of any kinds (Int 2 equals Float 2.0 and the
// Ratio 2/1); false when either is not a number.
bool numeric_equals(const VMValue& a, const VMValue& b);

// The language's equality: numbers across kinds, strings by bytes, a list
// equal to a vector with equal elements, sets and maps by content, key boxes
// by the boxed value, regular expressions by pattern text, variants by tag
// and fields; closures, atoms, optics, effects and continuations only by
// identity. A key that no longer resolves equals only itself. Never fails,
// and walks deep data without deepening the C++ stack. It pays the heap's
// budget a step for each pair compared: stopped, it answers false, which is
// not to be used (the machine's halt error takes its place).
bool values_equal(const Heap& heap, const VMValue& a, const VMValue& b);

}  // namespace qv
