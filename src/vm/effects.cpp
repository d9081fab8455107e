// Effects: performs handed to host handlers, effect lookups, and the handler
// instructions.
#include <utility>

#include "vm/vm.hpp"

namespace qv {

Result<void, VMError> VM::handle_effect(Yield y) {
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    if (it->effect_id == y.effect_id && !it->masked)
      return fail(VMError::type_error("effect handlers are not available yet"));
  }
  auto host = native_handlers.find(y.effect_id);
  if (host == native_handlers.end()) return fail(VMError::effect_not_handled(y.effect_id, effect_name_by_id(y.effect_id)));
  std::shared_ptr<const HostHandler> fn = host->second;  // alive while it runs
  // The host handler runs with collection allowed: keep the arguments rooted.
  RootGuard keep(*this, y.args);
  auto action = (*fn)(*this, y.op_name, y.args);
  if (!action) return fail(action.error());
  stack.push_back(action->value);
  return {};
}

Result<void, VMError> VM::resume_continuation(HeapKey, VMValue) {
  return fail(VMError::type_error("continuations are not available yet"));
}

Result<void, VMError> VM::op_push_handler(uint32_t, const Prototype&) {
  return fail(VMError::type_error("effect handlers are not available yet"));
}

std::optional<EffectId> VM::get_effect_id(std::string_view name) const {
  auto sym = interner.lookup(name);
  if (!sym) return std::nullopt;
  auto v = get_global(*sym);
  if (!v) return std::nullopt;
  const Effect* e = object_as<Effect>(*v);
  if (!e) return std::nullopt;
  return e->id;
}

std::optional<std::string> VM::effect_name_by_id(EffectId id) const {
  std::optional<std::string> name;
  heap.iter_objects([&](HeapKey, const HeapObject& obj) {
    const Effect* e = std::get_if<Effect>(&obj);
    if (!e || e->id != id) return true;
    if (e->name) name = std::string(interner.text(*e->name));
    return false;
  });
  return name;
}

}  // namespace qv
