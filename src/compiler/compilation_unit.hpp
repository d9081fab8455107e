// CompilationUnit: what compiling one top-level form yields: prototypes
// numbered from 0 within the unit, a scratch heap holding their constant
// objects, and documentation entries.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "heap/heap.hpp"
#include "heap/prototype.hpp"

namespace qv {

enum class DefKind : uint8_t { Def = 0, Defn = 1, Defmacro = 2, Native = 3 };

struct DocEntry {
  std::string docstring;
  DefKind kind = DefKind::Def;
  std::optional<CompactSpan> span;  // the defining form's head symbol
};

using DocMap = std::unordered_map<uint32_t, DocEntry>;  // interned name -> entry

// Interned macro name -> the key of the macro's closure in the virtual
// machine's heap.
using MacroTable = std::unordered_map<uint32_t, HeapKey>;

struct CompilationUnit {
  std::vector<Prototype> prototypes;
  Heap heap;
  DocMap docs;
};

}  // namespace qv
