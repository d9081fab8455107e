// VmCompileEnv: the compiler's environment over a virtual machine. It reads
// the machine's globals, natives and types as they are when asked, and makes
// the changes that defdata and macros make at compile time.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

  Result<TypeId, std::string> register_type(uint32_t name, std::vector<VariantDef> variants) override;
  Result<uint32_t, std::string> install_prototypes(std::vector<Prototype> protos, uint32_t first,
                                                   const Heap& scratch) override;
  HeapKey store_object(HeapObject obj) override { return vm_.heap.alloc_no_gc(std::move(obj)); }

  Result<VMValue, CompileError> to_machine_value(const Value& form) override;
  Result<VMValue, std::string> call_macro(HeapKey closure, std::span<const VMValue> args,
                                          std::span<const HeapKey> live) override;
  Result<Value, std::string> to_source_value(VMValue v) const override;

 private:
  VM& vm_;
  std::unordered_map<uint32_t, uint16_t> native_rows_;  // the table is fixed: indexed once
};

}  // namespace qv
