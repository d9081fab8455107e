// __make_effect__: the effect value of an (effect ...) form.
#include "natives/args.hpp"
#include "natives/effects.hpp"
#include "vm/vm.hpp"

namespace qv {

// (__make_effect__ [op arity ...]): a new effect numbered by the machine's
// counter, which advances only when the effect is made. A last name without
// an arity is ignored.
NativeResult native_make_effect(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  const SeqData* desc = vm.seq_of(args[0]);
  if (!desc) return type_error("expected ops vector");
  Effect effect;
  for (size_t i = 0; i + 1 < desc->data.size(); i += 2) {
    VMValue name = desc->data[i], arity = desc->data[i + 1];
    if (!name.is_symbol()) return type_error("operation name must be a symbol");
    if (!arity.is_int()) return type_error("operation arity must be an integer");
    effect.ops.push_back(EffectOp{name.id(), static_cast<uint8_t>(arity.i() & 0xFF)});
  }
  effect.id = vm.next_effect_id++;
  return VMValue::heap(vm.alloc(std::move(effect)));
}

}  // namespace qv
