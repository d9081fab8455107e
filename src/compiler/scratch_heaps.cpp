#include "compiler/scratch_heaps.hpp"

#include <variant>

namespace qv {

namespace {

// A step for the object and one for every leaf of its elements.
uint32_t steps_of(const HeapObject& obj) {
  const auto* seq = std::get_if<SeqData>(&obj);
  return 1 + (seq ? static_cast<uint32_t>(seq->data.size() / 32) : 0);
}

}  // namespace

bool ScratchHeaps::free(StepBudget& budget) {
  while (!maps_.empty()) {
    if (!empty_map(budget)) return false;
    maps_.pop_back();
  }
  while (!heaps_.empty()) {
    if (!empty_objects(budget)) return false;
    // What is left frees at once: empty slots, emptied tables.
    heaps_.pop_back();
    next_ = 0;
  }
  return true;
}

// An object is freed with its intern-table entry, so that the heap's own
// end has only empty slots left to pass. Nothing refers into a scratch
// heap from outside once its compilation is dropped, so no object is read
// again.
bool ScratchHeaps::empty_objects(StepBudget& budget) {
  Heap& heap = heaps_.back();
  bool done = true;
  heap.iter_objects([&](HeapKey k, const HeapObject& obj) {
    if (k.index < next_) return true;
    if (!budget.pay(steps_of(obj))) {
      next_ = k.index;
      done = false;
      return false;
    }
    heap.drop(k);
    return true;
  });
  return done;
}

bool ScratchHeaps::empty_map(StepBudget& budget) {
  constexpr uint32_t kBatch = 4096;
  KeyMap& map = maps_.back();
  while (!map.empty()) {
    if (!budget.pay(kBatch)) return false;
    for (uint32_t n = 0; n < kBatch && !map.empty(); ++n) map.erase(map.begin());
  }
  return true;
}

}  // namespace qv
