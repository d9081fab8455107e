#include "vm/prototype_life.hpp"

#include <algorithm>
#include <iterator>

#include "heap/opcode.hpp"
#include "vm/vm.hpp"

namespace qv {

uint32_t PrototypeLife::reserve(size_t n) {
  // Only a full collection frees prototypes: making them brings one closer.
  vm_.heap.count_made_outside(n);
  std::vector<Prototype>& table = vm_.prototypes;
  free_.resize(table.size(), false);
  size_t tried = 0;
  for (auto it = runs_.begin(); it != runs_.end() && tried < kRunsTried; ++it, ++tried) {
    auto [first, length] = *it;
    if (length < n) continue;
    runs_.erase(it);
    if (length > n) runs_.emplace(static_cast<uint32_t>(first + n), static_cast<uint32_t>(length - n));
    for (size_t i = 0; i < n; ++i) free_[first + i] = false;
    free_count_ -= n;
    return first;
  }
  auto base = static_cast<uint32_t>(table.size());
  table.resize(table.size() + n);
  free_.resize(table.size(), false);
  return base;
}

void PrototypeLife::release(uint32_t base, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    vm_.prototypes[base + i] = Prototype{};
    free_[base + i] = true;
  }
  free_count_ += n;
  rebuild_runs();
}

void PrototypeLife::unpin(uint32_t p) {
  auto it = std::find(pinned_.rbegin(), pinned_.rend(), p);
  if (it != pinned_.rend()) pinned_.erase(std::next(it).base());
}

size_t PrototypeLife::live() const { return vm_.prototypes.size() - free_count_; }

void PrototypeLife::push_all_constants(std::vector<HeapKey>& work) const {
  for (const Prototype& p : vm_.prototypes)
    for (const VMValue& c : p.constants)
      if (c.is_heap()) work.push_back(c.key());
}

// A minor marking does not walk the old objects that name prototypes: every
// prototype's constants are roots. A full one starts from the machine's own.
void PrototypeLife::begin_marking(bool full, std::vector<HeapKey>& work) {
  if (!full) {
    push_all_constants(work);
    return;
  }
  reached_.assign(vm_.prototypes.size(), false);
  free_.resize(vm_.prototypes.size(), false);
  pending_.clear();
  for (const CallFrame& f : vm_.frames)
    if (!f.is_native()) mark(f.proto_idx, work);
  for (const Handler& h : vm_.handlers)
    if (h.handler_closure) mark(h.handler_proto, work);
  for (uint32_t p : pinned_) mark(p, work);
}

void PrototypeLife::reach(uint32_t p, std::vector<HeapKey>& work) { mark(p, work); }

// Marks p, pushes its constants, and marks the prototypes whose closures its
// code makes (MakeClosure names them by number; the far ones are made from
// templates among the constants).
void PrototypeLife::mark(uint32_t p, std::vector<HeapKey>& work) {
  constexpr auto kMakeClosure = static_cast<uint8_t>(OpCode::MakeClosure);
  pending_.push_back(p);
  while (!pending_.empty()) {
    uint32_t at = pending_.back();
    pending_.pop_back();
    if (at >= reached_.size() || reached_[at] || is_free(at)) continue;
    reached_[at] = true;
    const Prototype& proto = vm_.prototypes[at];
    for (const VMValue& c : proto.constants)
      if (c.is_heap()) work.push_back(c.key());
    for (uint32_t w : proto.code)
      if (decode(w).op == kMakeClosure) pending_.push_back(arg_u16(w));
  }
}

// The prototypes made since the marking began are past reached_ and live.
void PrototypeLife::end_full_marking() {
  std::vector<Prototype>& table = vm_.prototypes;
  for (size_t p = 0; p < reached_.size() && p < table.size(); ++p) {
    if (reached_[p] || free_[p]) continue;
    table[p] = Prototype{};
    free_[p] = true;
    ++free_count_;
  }
  while (!table.empty() && free_.back()) {
    table.pop_back();
    free_.pop_back();
    --free_count_;
  }
  reached_.clear();
  rebuild_runs();
}

void PrototypeLife::rebuild_runs() {
  runs_.clear();
  for (size_t p = 0; p < free_.size();) {
    if (!free_[p]) {
      ++p;
      continue;
    }
    size_t end = p;
    while (end < free_.size() && free_[end]) ++end;
    runs_.emplace(static_cast<uint32_t>(p), static_cast<uint32_t>(end - p));
    p = end;
  }
}

}  // namespace qv
