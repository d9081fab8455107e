// HoldCollection: holds the heap's collection off for the life of the guard.
// A native that makes several objects, or canonicalises keys (which may
// allocate), keeps the keys of what it has made so far in C++ locals, which
// are no roots; it holds collection off while it works. The machine holds it
// off around every native call as well; the guards nest.
#pragma once
#include "vm/vm.hpp"

namespace qv {

class HoldCollection {
 public:
  explicit HoldCollection(VM& vm) : heap_(vm.heap) { heap_.inhibit_gc(); }
  ~HoldCollection() { heap_.allow_gc(); }
  HoldCollection(const HoldCollection&) = delete;
  HoldCollection& operator=(const HoldCollection&) = delete;

 private:
  Heap& heap_;
};

}  // namespace qv
