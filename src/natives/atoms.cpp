// Atom natives. An atom is changed in place: every holder of the reference
// sees the new value.
#include "natives/args.hpp"
#include "natives/predicates.hpp"
#include "vm/vm.hpp"

namespace qv {

// (atom x): a new atom holding the first operand, or nil without one.
NativeResult native_atom(VM& vm, NativeArgs args) {
  return VMValue::heap(vm.alloc(AtomCell{args.empty() ? VMValue::nil() : args[0]}));
}

// (deref a)
NativeResult native_deref(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  const AtomCell* a = vm.object_as<AtomCell>(args[0]);
  if (!a) return type_error("deref requires an atom");
  return a->value;
}

// (reset! a x): stores x and gives it.
NativeResult native_reset(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 2)) return fail(*e);
  AtomCell* a = vm.for_write<AtomCell>(args[0]);
  if (!a) return type_error("reset! requires an atom");
  a->value = args[1];
  return args[1];
}

}  // namespace qv
