// String and printing natives.
#include <string>

#include "natives/args.hpp"
#include "natives/natives.hpp"
#include "natives/printer.hpp"
#include "vm/vm.hpp"

namespace qv {

Result<SharedString, VMError> get_string(const VM& vm, VMValue v) {
  if (const SharedString* s = vm.string_of(v)) return *s;
  return fail(VMError::type_error("expected a string"));
}

// (str x ...): the display forms concatenated; nil adds nothing.
NativeResult native_str(VM& vm, NativeArgs args) {
  std::string out;
  for (const VMValue& v : args) out += value_to_string(vm, v);
  return vm.alloc_string(std::string_view(out));
}

// (pr-str x ...): the readable forms joined by one space.
NativeResult native_pr_str(VM& vm, NativeArgs args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += value_to_pr_string(vm, args[i]);
  }
  return vm.alloc_string(std::string_view(out));
}

}  // namespace qv
