// CompileEnv: what the compiler asks of the machine it compiles for. The
// runtime implements it over a virtual machine; the compiler never sees the
// machine itself. Queries read the machine's state as it is when asked, so
// nothing is copied per form.
//
// defdata and macros change the machine while a form compiles: a type is
// registered, a macro's body installed and run, at once. Nothing of that
// waits for the form to compile or run.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/interner.hpp"
#include "base/result.hpp"
#include "compiler/compile_error.hpp"
#include "heap/heap.hpp"
#include "heap/heap_object.hpp"
#include "heap/prototype.hpp"
#include "heap/type_registry.hpp"
#include "heap/value.hpp"
#include "reader/value.hpp"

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

  // --- Changes made while a form compiles ---

  // Registers a data type and stores the singleton instance of each variant
  // without fields in the machine's heap; gives the new type's id, or why
  // the type cannot be registered (then nothing is).
  virtual Result<TypeId, std::string> register_type(uint32_t name, std::vector<VariantDef> variants) = 0;
  // Adds prototypes to the machine at once: the unit's prototypes numbered
  // from `first` on, in order, referring to one another by those numbers and
  // to objects of `scratch` by its keys. The objects they need are copied
  // into the machine's heap, the references renumbered. Gives the machine's
  // index of the first one.
  virtual Result<uint32_t, std::string> install_prototypes(std::vector<Prototype> protos, uint32_t first,
                                                           const Heap& scratch) = 0;
  // Stores an object in the machine's heap; never collects.
  virtual HeapKey store_object(HeapObject obj) = 0;

  // --- Running macros ---

  // Source data as a value of the machine; its objects are stored without
  // collecting. Fails for data that cannot be quoted, or nests too deeply.
  virtual Result<VMValue, CompileError> to_machine_value(const Value& form) = 0;
  // Calls a macro's closure with the arguments; `live` are keys the machine
  // does not hold yet that must survive the call (the closures of macros
  // this form defined). Fails with the display of the runtime error.
  virtual Result<VMValue, std::string> call_macro(HeapKey closure, std::span<const VMValue> args,
                                                  std::span<const HeapKey> live) = 0;
  // A value of the machine as source data, without spans; fails with the
  // reason when it has no source form.
  virtual Result<Value, std::string> to_source_value(VMValue v) const = 0;
};

}  // namespace qv
