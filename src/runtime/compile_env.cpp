#include "runtime/compile_env.hpp"

#include "runtime/install.hpp"
#include "runtime/source_values.hpp"

namespace qv {

VmCompileEnv::VmCompileEnv(VM& vm) : vm_(vm) {
  for (size_t i = 0; i < vm.natives.size() && i <= UINT16_MAX; ++i)
    native_rows_[vm.interner.intern(vm.natives[i].name)] = static_cast<uint16_t>(i);
}

std::optional<uint16_t> VmCompileEnv::native_row(uint32_t name) const {
  auto it = native_rows_.find(name);
  if (it == native_rows_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> VmCompileEnv::global_slot(uint32_t name) const {
  auto it = vm_.global_index.find(name);
  if (it == vm_.global_index.end()) return std::nullopt;
  return it->second;
}

std::optional<VariantCtor> VmCompileEnv::variant_ctor(uint32_t name) const {
  auto ref = vm_.type_registry.variant_by_name(name);
  if (!ref) return std::nullopt;
  return VariantCtor{ref->type, ref->variant, static_cast<uint32_t>(ref->def->field_names.size())};
}

// The singletons are stored once the type has its id, which their tags
// carry; nothing collects in between.
Result<TypeId, std::string> VmCompileEnv::register_type(uint32_t name, std::vector<VariantDef> variants) {
  auto id = vm_.type_registry.register_type(name, std::move(variants));
  if (!id) return id;
  const TypeDef& def = *vm_.type_registry.get(*id);
  for (size_t i = 0; i < def.variants.size(); ++i) {
    if (!def.variants[i].field_names.empty()) continue;
    auto variant = static_cast<uint8_t>(i);
    HeapKey key = vm_.heap.alloc_no_gc(VariantInstance::make(*id, variant, {}));
    vm_.type_registry.set_singleton(*id, variant, key);
  }
  return id;
}

Result<uint32_t, std::string> VmCompileEnv::install_prototypes(std::vector<Prototype> protos, uint32_t first,
                                                               const Heap& scratch) {
  return qv::install_prototypes(vm_, std::move(protos), first, scratch);
}

Result<VMValue, CompileError> VmCompileEnv::to_machine_value(const Value& form) {
  return source_to_machine(vm_, form);
}

// The macro runs like any callback of the machine and may collect. Its
// arguments were stored without collecting and are no roots yet, nor are the
// closures of macros that the form being compiled defined: all are held
// until the call is over.
Result<VMValue, std::string> VmCompileEnv::call_macro(HeapKey closure, std::span<const VMValue> args,
                                                      std::span<const HeapKey> live) {
  std::vector<VMValue> held(args.begin(), args.end());
  held.push_back(VMValue::heap(closure));
  for (HeapKey k : live) held.push_back(VMValue::heap(k));
  VM::RootGuard guard(vm_, held);
  auto v = vm_.apply(VMValue::heap(closure), args, RunPlace::MacroExpansion);
  if (!v) return fail(v.error().display());
  return *v;
}

Result<Value, std::string> VmCompileEnv::to_source_value(VMValue v) const { return machine_to_source(vm_, v); }

}  // namespace qv
