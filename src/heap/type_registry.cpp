/*
 * Keeps data types in a vector whose positions serve as type ids, with two hash maps leading from
 * type names and constructor names back into it. Registration checks its limits before changing
 * any of the three, and types are only appended, so an id keeps its meaning. Singleton keys are
 * set either in the definitions passed in or later by id and variant index.
 */
#include "heap/type_registry.hpp"

#include <utility>

namespace qv {

VariantDef VariantDef::make(uint32_t name, std::vector<uint32_t> field_names,
                            std::optional<HeapKey> singleton_key) {
  VariantDef d;
  d.name = name;
  d.field_names = std::move(field_names);
  // The bound keeps a position within its 8 bits: position 256 would be stored as 0. A repeated
  // name keeps its last position.
  for (size_t i = 0; i < d.field_names.size() && i <= 0xFF; ++i)
    d.field_index[d.field_names[i]] = static_cast<uint8_t>(i);
  d.singleton_key = singleton_key;
  return d;
}

Result<TypeId, std::string> TypeRegistry::register_type(uint32_t name,
                                                        std::vector<VariantDef> variants) {
  if (types_.size() >= kMaxTypes)
    return fail(std::string("too many data types: at most 65536 can be defined"));
  if (variants.size() > kMaxVariants)
    return fail(std::string("too many variants: a data type has at most 256"));
  for (const VariantDef& v : variants)
    if (v.field_names.size() > kMaxFields)
      return fail(std::string("too many fields: a variant has at most 255"));
  auto id = static_cast<TypeId>(types_.size());
  // Reusing a name redirects both maps to the new id; the older type stays reachable by its id, so
  // its instances still resolve.
  name_to_id_[name] = id;
  for (size_t v = 0; v < variants.size(); ++v) ctor_index_[variants[v].name] = {id, static_cast<uint8_t>(v)};
  // Moving the variants must come after the loop that reads their names.
  types_.push_back(TypeDef{name, std::move(variants)});
  return id;
}

bool TypeRegistry::set_singleton(TypeId id, uint8_t variant, HeapKey key) {
  if (id >= types_.size() || variant >= types_[id].variants.size()) return false;
  VariantDef& v = types_[id].variants[variant];
  if (!v.field_names.empty()) return false;
  v.singleton_key = key;
  return true;
}

std::optional<TypeRegistry::VariantRef> TypeRegistry::variant_by_name(uint32_t name) const {
  auto it = ctor_index_.find(name);
  if (it == ctor_index_.end()) return std::nullopt;
  auto [type, variant] = it->second;
  return VariantRef{type, variant, &types_[type].variants[variant]};
}

std::optional<uint8_t> TypeRegistry::field_position(const VariantInstance& inst, uint32_t field) const {
  const TypeDef* type = get(inst.type_id());
  if (!type || inst.variant_index() >= type->variants.size()) return std::nullopt;
  const VariantDef& def = type->variants[inst.variant_index()];
  auto it = def.field_index.find(field);
  // The position is also checked against the instance's own field count, so a returned position
  // can index its fields.
  if (it == def.field_index.end() || it->second >= inst.fields.size()) return std::nullopt;
  return it->second;
}

std::optional<TypeId> TypeRegistry::get_by_name(uint32_t name) const {
  auto it = name_to_id_.find(name);
  if (it == name_to_id_.end()) return std::nullopt;
  return it->second;
}

std::vector<TypeRegistry::VariantRef> TypeRegistry::iter_variants() const {
  std::vector<VariantRef> out;
  for (size_t t = 0; t < types_.size(); ++t)
    for (size_t v = 0; v < types_[t].variants.size(); ++v)
      out.push_back({static_cast<TypeId>(t), static_cast<uint8_t>(v), &types_[t].variants[v]});
  return out;
}

std::vector<HeapKey> TypeRegistry::singleton_keys() const {
  std::vector<HeapKey> out;
  for (const TypeDef& t : types_)
    for (const VariantDef& v : t.variants)
      if (v.singleton_key) out.push_back(*v.singleton_key);
  return out;
}

}  // namespace qv
