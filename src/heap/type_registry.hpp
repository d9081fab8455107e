// TypeRegistry: the algebraic data types declared by defdata, their variants,
// field names and the singleton instances of variants without fields.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "heap/heap_object.hpp"
#include "heap/value.hpp"

namespace qv {

struct VariantDef {
  uint32_t name = 0;                  // interned constructor name
  std::vector<uint32_t> field_names;  // interned, in declaration order
  std::unordered_map<uint32_t, uint8_t> field_index;
  std::optional<HeapKey> singleton_key;  // for a variant without fields

  // A definition with its field index built from the names.
  static VariantDef make(uint32_t name, std::vector<uint32_t> field_names,
                         std::optional<HeapKey> singleton_key = std::nullopt);
};

struct TypeDef {
  uint32_t name = 0;
  std::vector<VariantDef> variants;  // a variant's index is its position
};

class TypeRegistry {
 public:
  static constexpr size_t kMaxTypes = 65536;  // type ids are 16-bit
  static constexpr size_t kMaxVariants = 256;  // variant indices are 8-bit
  static constexpr size_t kMaxFields = 255;    // constructor arities are 8-bit

  // Appends a type and makes the name resolve to it. Fails, registering
  // nothing, when the type id, a variant index or a field position would not
  // fit its width.
  Result<TypeId, std::string> register_type(uint32_t name, std::vector<VariantDef> variants);
  const TypeDef* get(TypeId id) const { return id < types_.size() ? &types_[id] : nullptr; }
  // Records the singleton instance of a variant without fields; false when
  // there is no such variant.
  bool set_singleton(TypeId id, uint8_t variant, HeapKey key);
  std::optional<TypeId> get_by_name(uint32_t name) const;
  // The position in an instance's fields of the field named by an interned
  // name (a keyword's id); none when the instance's variant has no such
  // field or the instance is not of a registered variant.
  std::optional<uint8_t> field_position(const VariantInstance& inst, uint32_t field) const;
  size_t type_count() const { return types_.size(); }
  const std::vector<TypeDef>& types() const { return types_; }

  struct VariantRef {
    TypeId type;
    uint8_t variant;
    const VariantDef* def;
  };
  // The variant a constructor name makes (the latest type declaring it).
  std::optional<VariantRef> variant_by_name(uint32_t name) const;
  // Every variant, types in id order and variants in index order.
  std::vector<VariantRef> iter_variants() const;
  // The singleton keys of the variants without fields, in the same order.
  std::vector<HeapKey> singleton_keys() const;

 private:
  std::vector<TypeDef> types_;
  std::unordered_map<uint32_t, TypeId> name_to_id_;
  std::unordered_map<uint32_t, std::pair<TypeId, uint8_t>> ctor_index_;  // constructor name -> variant
};

}  // namespace qv
