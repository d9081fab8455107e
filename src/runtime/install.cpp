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

  std::optional<uint64_t> operator()(uint64_t unit_idx) const {
    if (unit_idx < first || unit_idx - first >= count) return std::nullopt;
    return base + (unit_idx - first);
  }
};

const std::string kOutside = "prototype reference outside the installed prototypes";

Result<void, std::string> renumber_code(Prototype& p, const Renumbering& renumber) {
  constexpr auto kMakeClosure = static_cast<uint8_t>(OpCode::MakeClosure);
  for (uint32_t& w : p.code) {
    if (decode(w).op != kMakeClosure) continue;
    std::optional<uint64_t> idx = renumber(arg_u16(w));
    if (!idx) return fail(kOutside);
    if (*idx > UINT16_MAX) return fail(std::string("too many prototypes (max 65536)"));
    w = with_arg_u16(w, static_cast<uint16_t>(*idx));
  }
  return {};
}

// The clause arrays of the copied templates. A template is never
// hash-consed, so every copy is the installation's own.
Result<void, std::string> renumber_templates(VM& vm, const KeyMap& keys, const Renumbering& renumber) {
  for (const auto& [from, to] : keys) {
    HeapObject* o = vm.heap.get_mut(to);
    auto* t = o ? std::get_if<ClosureTemplate>(o) : nullptr;
    if (!t || !t->clauses) continue;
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
    t->clauses = std::move(clauses);
  }
  return {};
}

}  // namespace

Result<uint32_t, std::string> install_prototypes(VM& vm, std::vector<Prototype> protos, uint32_t first,
                                                 const Heap& scratch) {
  Renumbering renumber{first, protos.size(), vm.prototypes.size()};
  if (renumber.base + renumber.count > UINT32_MAX) return fail(std::string("too many prototypes"));
  for (Prototype& p : protos)
    if (auto r = renumber_code(p, renumber); !r) return fail(std::move(r.error()));

  // Nothing below collects: the copies are unreachable until the prototypes
  // that hold them are in the machine's table.
  std::vector<HeapKey> roots;
  for (const Prototype& p : protos)
    for (const VMValue& c : p.constants)
      if (c.is_heap()) roots.push_back(c.key());
  KeyMap keys = vm.heap.import_reachable(scratch, roots);
  if (auto r = renumber_templates(vm, keys, renumber); !r) return fail(std::move(r.error()));
  for (Prototype& p : protos) {
    p.remap_heap_keys(keys);
    vm.add_prototype(std::move(p));
  }
  return static_cast<uint32_t>(renumber.base);
}

}  // namespace qv
