// PrototypeTracer: how a collection learns which of its owner's prototypes
// live. The owner (the machine) keeps prototypes by number; objects name
// them in their clauses (closures, closure templates) and in the frames and
// handlers a continuation holds, and a prototype's constants are objects.
//
// A minor marking takes every prototype's constants as roots: the old
// objects that name prototypes are not walked again. A full marking starts
// from the prototypes the owner holds itself (its frames, its handlers, what
// it pinned) and reaches the others through the objects it marks; at its
// end, a prototype never reached is dead, and so are the constants only it
// held.
#pragma once
#include <cstdint>
#include <vector>

#include "heap/value.hpp"

namespace qv {

class PrototypeTracer {
 public:
  // A marking begins: pushes onto work the constants that are roots.
  virtual void begin_marking(bool full, std::vector<HeapKey>& work) = 0;
  // A full marking reached prototype p through an object; the first time,
  // its constants go onto work.
  virtual void reach(uint32_t p, std::vector<HeapKey>& work) = 0;
  // A full marking ended, complete: the prototypes not reached are dead.
  virtual void end_full_marking() = 0;

 protected:
  PrototypeTracer() = default;
  PrototypeTracer(const PrototypeTracer&) = default;
  PrototypeTracer& operator=(const PrototypeTracer&) = default;
  ~PrototypeTracer() = default;
};

}  // namespace qv
