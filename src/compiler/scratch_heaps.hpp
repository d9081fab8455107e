// The scratch heaps of compilations that a halt stopped, and of the units
// merged into the machine's heap. Compiling a large quoted literal fills the
// compiler's heap with millions of objects (a merged one's are husks left by
// the move, with the map of their keys beside them), and freeing them at
// once would hold up the answer to a halt; so the heap is kept, and its
// objects are freed a piece at a time, paying the machine's budget, before
// the merged form runs or the next text is read (or with their owner), as
// read data is (Leftovers).
#pragma once
#include <cstdint>
#include <vector>

#include "base/step_budget.hpp"
#include "heap/heap.hpp"
#include "heap/prototype.hpp"

namespace qv {

class ScratchHeaps {
 public:
  void keep(Heap heap) { heaps_.push_back(std::move(heap)); }
  void keep(KeyMap map) { maps_.push_back(std::move(map)); }
  // False when the budget stopped it; the rest stays kept.
  bool free(StepBudget& budget);
  bool empty() const { return heaps_.empty() && maps_.empty(); }

 private:
  // Frees the objects of the last heap from slot next_ on; false when
  // the budget stopped it (next_ is then the first one left).
  bool empty_objects(StepBudget& budget);
  // Erases the entries of the last map a batch at a time.
  bool empty_map(StepBudget& budget);

  std::vector<Heap> heaps_;
  std::vector<KeyMap> maps_;
  uint32_t next_ = 0;
};

}  // namespace qv
