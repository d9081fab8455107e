// The printing natives: print, println and prn write to the process's
// standard output through its one line-buffered writer. The whole text is
// printed before anything is written; a failed write is the call's error.
#include "natives/stdout_writer.hpp"
#include "natives/strings.hpp"
#include "natives/text_builder.hpp"
#include "vm/vm.hpp"

namespace qv {

namespace {

// The printed forms of the arguments joined by one space, then a line feed
// when `line`, written out.
NativeResult print_args(VM& vm, NativeArgs args, bool pr, bool line) {
  TextBuilder out;
  for (size_t i = 0; i < args.size(); ++i) {
    if ((i > 0 && !out.append(' ')) || !out.append_printed(vm, args[i], pr)) return fail(text_too_large());
  }
  if (line && !out.append('\n')) return fail(text_too_large());
  if (auto w = standard_output().write(out.text()); !w) return fail(VMError::value_error(w.error().message()));
  return VMValue::nil();
}

}  // namespace

NativeResult native_print(VM& vm, NativeArgs args) { return print_args(vm, args, false, false); }
NativeResult native_println(VM& vm, NativeArgs args) { return print_args(vm, args, false, true); }
NativeResult native_prn(VM& vm, NativeArgs args) { return print_args(vm, args, true, true); }

}  // namespace qv
