// CompileEnv: what the compiler asks of the machine it compiles for. The
// runtime implements it over a virtual machine; the compiler never sees the
// machine itself. Queries read the machine's state as it is when asked, so
// nothing is copied per form.
#pragma once
#include <cstdint>
#include <optional>

#include "base/interner.hpp"
#include "heap/type_registry.hpp"

namespace qv {

// A variant constructor as patterns see it.
struct VariantCtor {
  TypeId type_id = 0;
  uint8_t variant_idx = 0;
  uint32_t field_count = 0;
};

class CompileEnv {
 public:
  virtual ~CompileEnv() = default;

  virtual Interner& interner() = 0;
  // The row of the built-in native named so.
  virtual std::optional<uint16_t> native_row(uint32_t name) const = 0;
  // The slot of an existing global; slots never move once given.
  virtual std::optional<uint32_t> global_slot(uint32_t name) const = 0;
  // The constructor of a registered variant, by name.
  virtual std::optional<VariantCtor> variant_ctor(uint32_t name) const = 0;
  virtual const TypeDef* type(TypeId id) const = 0;
};

}  // namespace qv
