// Natives that call back into the language.
#include <vector>

#include "natives/args.hpp"
#include "natives/natives.hpp"
#include "vm/vm.hpp"

namespace qv {

// (apply f a ... coll): calls f with the arguments between f and the last one
// followed by the elements of the last one (nil, a list or a vector). The
// call is made by the machine; step 1 receives its value.
Result<NativeStep, VMError> native_apply(VM& vm, NativeFrame& frame) {
  if (frame.step == 1) return NativeStep::done(frame.result);
  size_t argc = vm.stack.size() - frame.fp;
  if (argc < 2) return fail(arity_error(2, argc));
  VMValue f = vm.stack[frame.fp];
  VMValue last = vm.stack.back();
  const SeqData* seq = vm.seq_of(last);
  if (!seq && !last.is_nil()) return type_error("apply requires a sequence as last argument");
  size_t n = argc - 2 + (seq ? seq->data.size() : 0);
  if (auto r = vm.grow_stack(n + 1); !r) return fail(r.error());
  vm.stack.reserve(vm.stack.size() + n + 1);
  for (size_t i = 1; i + 1 < argc; ++i) {
    VMValue a = vm.stack[frame.fp + i];
    vm.stack.push_back(a);
  }
  if (seq)
    for (const VMValue& v : seq->data) vm.stack.push_back(v);
  vm.stack.push_back(f);
  return NativeStep::call(static_cast<uint32_t>(n), 1);
}

}  // namespace qv
