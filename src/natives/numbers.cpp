// Integer natives.
#include <cstdint>

#include "natives/args.hpp"
#include "natives/natives.hpp"
#include "vm/vm.hpp"

namespace qv {

// (mod a b): the floored modulus, 0 or of b's sign, exact over the whole
// 64-bit range.
NativeResult native_mod(VM&, NativeArgs args) {
  if (auto e = check_exact(args, 2)) return fail(*e);
  if (!args[0].is_int() || !args[1].is_int()) return type_error("mod requires integers");
  int64_t a = args[0].i(), b = args[1].i();
  if (b == 0) return fail(VMError::value_error("division by zero"));
  if (b == -1) return VMValue::integer(0);  // a % -1 would overflow for the least integer
  int64_t r = a % b;
  if (r != 0 && (r < 0) != (b < 0)) r += b;  // opposite signs: the sum cannot overflow
  return VMValue::integer(r);
}

}  // namespace qv
