// Installation of prototypes into a machine while a form is still
// compiling: the body of a macro, which must run before its unit is merged.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "heap/heap.hpp"
#include "heap/prototype.hpp"
#include "vm/vm.hpp"

namespace qv {

// Appends prototypes that a unit numbers from `first` on to the machine's.
// Their references to one another (MakeClosure operands, the clauses of
// closure templates) are renumbered to the machine's indices, and the
// objects of the scratch heap that their constants reach are copied into the
// machine's heap. Gives the machine's index of the first; fails, adding no
// prototype, when a reference leads outside them or an index does not fit
// its operand. Never collects.
Result<uint32_t, std::string> install_prototypes(VM& vm, std::vector<Prototype> protos, uint32_t first,
                                                 const Heap& scratch);

}  // namespace qv
