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
  while (!heaps_.empty()) {
    if (!empty_objects(budget)) return false;
    // What is left frees at once: cells without contents, emptied tables.
    heaps_.pop_back();
    next_ = 0;
  }
  return true;
}

// An object is emptied in place: its intern-table entry goes, and its
// contents (text, elements, nodes) are freed as it becomes an empty string.
// Nothing refers into a scratch heap from outside once its compilation is
// dropped, so no object is read again.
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
    if (const GcCell* cell = heap.cell(k); cell->content_hash) heap.forget_interned(*cell, k);
    *heap.for_write<HeapObject>(k) = StringObj{};
    return true;
  });
  return done;
}

}  // namespace qv
