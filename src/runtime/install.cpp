/*
 * Moves a unit's prototypes into the machine in stages. A block of indices is reserved first, so
 * that code operands can be renumbered; then the scratch objects are copied and their closure
 * templates renumbered; the prototypes enter the table last. Both exits after the reservation come
 * before that last step and give the block back. Closure instructions whose target outgrows 16
 * bits are noted in the code pass and finished once the constants have been remapped.
 */
#include "runtime/install.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "heap/opcode.hpp"

namespace qv {

namespace {

// Unit-local prototype index -> the machine's, for the installed range.
struct Renumbering {
  uint64_t first = 0;
  uint64_t count = 0;
  uint64_t base = 0;

  // With first 3, count 2 and base 70, index 3 gives 70 and 4 gives 71, while 2 and 5 give
  // nothing. Testing against first before subtracting keeps the unsigned difference from wrapping.
  std::optional<uint64_t> operator()(uint64_t unit_idx) const {
    if (unit_idx < first || unit_idx - first >= count) return std::nullopt;
    return base + (unit_idx - first);
  }
};

const std::string kOutside = "prototype reference outside the installed prototypes";

// A MakeClosure whose prototype lies beyond the 16-bit operand: made from a
// template constant once the prototype's constants are the machine's.
struct FarClosure {
  size_t at = 0;          // the instruction's index
  uint32_t target = 0;    // the machine's prototype index
  size_t unit_index = 0;  // the target's position among the installed ones
};

Result<std::vector<FarClosure>, std::string> renumber_code(Prototype& p, const Renumbering& renumber) {
  constexpr auto kMakeClosure = static_cast<uint8_t>(OpCode::MakeClosure);
  std::vector<FarClosure> far;
  for (size_t i = 0; i < p.code.size(); ++i) {
    uint32_t& w = p.code[i];
    if (decode(w).op != kMakeClosure) continue;
    std::optional<uint64_t> idx = renumber(arg_u16(w));
    if (!idx || *idx > UINT32_MAX) return fail(kOutside);
    // With first 0 and base 65530, operand 5 becomes 65535 and still fits, but operand 6 becomes
    // 65536 and is put off. Its instruction stays as it is, since make_far_closures still reads
    // its c operand.
    if (*idx > UINT16_MAX) {
      far.push_back({i, static_cast<uint32_t>(*idx), static_cast<size_t>(arg_u16(w) - renumber.first)});
      continue;
    }
    w = with_arg_u16(w, static_cast<uint16_t>(*idx));
  }
  // Each far closure will add one constant, addressed by a 16-bit index. Counting them here lets
  // make_far_closures narrow the index without a check of its own.
  if (p.constants.size() + far.size() > 0x10000) return fail(std::string("too many constants"));
  return far;
}

void make_far_closures(VM& vm, Prototype& p, const std::vector<FarClosure>& far, const std::vector<Prototype>& protos) {
  for (const FarClosure& f : far) {
    const Prototype& target = protos[f.unit_index];
    ClauseInfo clause{f.target, target.arity, target.is_variadic, {}, std::nullopt};
    auto clauses = std::make_shared<const std::vector<ClauseInfo>>(std::vector<ClauseInfo>{std::move(clause)});
    p.constants.push_back(VMValue::heap(vm.heap.alloc_no_gc(ClosureTemplate{std::move(clauses)})));
    p.code[f.at] = encode_ab(OpCode::MakeMultiClosure, static_cast<uint16_t>(p.constants.size() - 1), decode(p.code[f.at]).c);
  }
}

// The clause arrays of the copied templates. A template is never
// hash-consed, so every copy is the installation's own.
Result<void, std::string> renumber_templates(VM& vm, const KeyMap& keys, const Renumbering& renumber) {
  for (const auto& [from, to] : keys) {
    const HeapObject* o = vm.heap.get(to);
    const auto* t = o ? std::get_if<ClosureTemplate>(o) : nullptr;
    if (!t || !t->clauses) continue;
    // The array is edited as a copy and swapped in whole, so any other holder of the old one keeps
    // its unit-local numbers.
    auto clauses = std::make_shared<std::vector<ClauseInfo>>(*t->clauses);
    for (ClauseInfo& c : *clauses) {
      std::optional<uint64_t> body = renumber(c.proto_idx);
      if (!body || *body > UINT32_MAX) return fail(kOutside);
      c.proto_idx = static_cast<uint32_t>(*body);
      if (!c.guard_proto_idx) continue;
      std::optional<uint64_t> guard = renumber(*c.guard_proto_idx);
      if (!guard || *guard > UINT32_MAX) return fail(kOutside);
      c.guard_proto_idx = static_cast<uint32_t>(*guard);
    }
    vm.heap.for_write<ClosureTemplate>(to)->clauses = std::move(clauses);
  }
  return {};
}

}  // namespace

Result<uint32_t, std::string> install_prototypes(VM& vm, std::vector<Prototype> protos, uint32_t first,
                                                 const Heap& scratch) {
  // Checked before the reservation, so this exit has nothing to release.
  if (uint64_t{vm.prototypes.size()} + protos.size() > UINT32_MAX) return fail(std::string("too many prototypes"));
  Renumbering renumber{first, protos.size(), vm.reserve_prototypes(protos.size())};
  std::vector<std::vector<FarClosure>> far;
  for (Prototype& p : protos) {
    auto r = renumber_code(p, renumber);
    if (!r) {
      vm.release_prototypes(static_cast<uint32_t>(renumber.base), protos.size());
      return fail(std::move(r.error()));
    }
    far.push_back(std::move(*r));
  }

  // Nothing below collects: the copies are unreachable until the prototypes
  // that hold them are in the machine's table.
  std::vector<HeapKey> roots;
  for (const Prototype& p : protos)
    for (const VMValue& c : p.constants)
      if (c.is_heap()) roots.push_back(c.key());
  KeyMap keys = vm.heap.import_reachable(scratch, roots);
  if (auto r = renumber_templates(vm, keys, renumber); !r) {
    vm.release_prototypes(static_cast<uint32_t>(renumber.base), protos.size());
    return fail(std::move(r.error()));
  }
  // Must come before make_far_closures: the constants added there already carry machine keys,
  // which the map from scratch keys must not translate.
  for (Prototype& p : protos) p.remap_heap_keys(keys);
  // All far closures are made before any prototype is moved out, because each reads the arity of a
  // target that may stand anywhere in protos.
  for (size_t i = 0; i < protos.size(); ++i) make_far_closures(vm, protos[i], far[i], protos);
  for (size_t i = 0; i < protos.size(); ++i) vm.prototypes[renumber.base + i] = std::move(protos[i]);
  return static_cast<uint32_t>(renumber.base);
}

}  // namespace qv
