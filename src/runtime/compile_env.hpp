// VmCompileEnv: the compiler's environment over a virtual machine. It reads
// the machine's globals, natives and types as they are when asked.
#pragma once
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "compiler/env.hpp"
#include "vm/vm.hpp"

namespace qv {

class VmCompileEnv final : public CompileEnv {
 public:
  explicit VmCompileEnv(VM& vm);

  Interner& interner() override { return vm_.interner; }
  std::optional<uint16_t> native_row(uint32_t name) const override;
  std::optional<uint32_t> global_slot(uint32_t name) const override;
  std::optional<VariantCtor> variant_ctor(uint32_t name) const override;
  const TypeDef* type(TypeId id) const override { return vm_.type_registry.get(id); }

 private:
  VM& vm_;
  std::unordered_map<uint32_t, uint16_t> native_rows_;  // the table is fixed: indexed once
};

}  // namespace qv
