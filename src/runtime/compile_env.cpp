#include "runtime/compile_env.hpp"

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

}  // namespace qv
