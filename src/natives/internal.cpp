// Internal natives that compiled code calls by global name.
#include <cstddef>
#include <string>

#include "natives/args.hpp"
#include "natives/natives.hpp"
#include "natives/printer.hpp"
#include "vm/vm.hpp"

namespace qv {

namespace {

// The longest readable form a message shows; a longer one (a large shared
// collection prints without end) is cut there and ends in "...".
constexpr size_t kMaxMessageBytes = size_t{1} << 16;

}  // namespace

// (assert-failed message ...): always fails with AssertionFailed; the message
// is a string's text, the readable form of any other value, or "assertion
// failed" without an argument.
NativeResult native_assert_failed(VM& vm, NativeArgs args) {
  if (args.empty()) return fail(VMError::assertion_failed("assertion failed"));
  if (const SharedString* s = vm.string_of(args[0])) return fail(VMError::assertion_failed(s->str()));
  std::string text;
  if (!append_printed(vm, args[0], true, text, kMaxMessageBytes)) text += "...";
  return fail(VMError::assertion_failed(std::move(text)));
}

}  // namespace qv
