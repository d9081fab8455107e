// Internal natives that compiled code calls by global name.
#include <string>

#include "natives/args.hpp"
#include "natives/natives.hpp"
#include "vm/vm.hpp"

namespace qv {

// (assert-failed message ...): always fails with AssertionFailed; the message
// is a string's text, the debug form of any other value, or "assertion
// failed" without an argument.
NativeResult native_assert_failed(VM& vm, NativeArgs args) {
  if (args.empty()) return fail(VMError::assertion_failed("assertion failed"));
  if (const SharedString* s = vm.string_of(args[0])) return fail(VMError::assertion_failed(s->str()));
  return fail(VMError::assertion_failed(debug_text(args[0])));
}

}  // namespace qv
