// CompilationUnit: what compiling one top-level form yields: prototypes
// numbered from 0 within the unit, a scratch heap holding their constant
// objects, and documentation entries.
#pragma once
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "heap/docs.hpp"
#include "heap/heap.hpp"
#include "heap/prototype.hpp"

namespace qv {

// Interned macro name -> the key of the macro's closure in the virtual
// machine's heap.
using MacroTable = std::unordered_map<uint32_t, HeapKey>;

struct CompilationUnit {
  std::vector<Prototype> prototypes;
  Heap heap;
  DocMap docs;
};

}  // namespace qv
