// Natives that call back into the language.
#include <vector>

#include "natives/args.hpp"
#include "natives/natives.hpp"
#include "vm/vm.hpp"

namespace qv {

// (apply f a ... coll): calls f with the arguments between f and the last one
// followed by the elements of the last one (nil, a list or a vector).
NativeResult native_apply(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 2)) return fail(*e);
  VMValue last = args.back();
  std::vector<VMValue> call_args(args.begin() + 1, args.end() - 1);
  if (const SeqData* seq = vm.seq_of(last)) {
    call_args.insert(call_args.end(), seq->data.begin(), seq->data.end());
  } else if (!last.is_nil()) {
    return type_error("apply requires a sequence as last argument");
  }
  return vm.apply(args[0], call_args);
}

}  // namespace qv
