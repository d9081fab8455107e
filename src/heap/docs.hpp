// The documentation of globals: what defined a name (def, defn, defmacro or
// the native table), its docstring and where it was defined. The compiler
// records entries for the forms it compiles; the machine keeps them all.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "heap/prototype.hpp"

namespace qv {

enum class DefKind : uint8_t { Def = 0, Defn = 1, Defmacro = 2, Native = 3 };

struct DocEntry {
  std::string docstring;
  DefKind kind = DefKind::Def;
  std::optional<CompactSpan> span;  // the defining form's head symbol
};

using DocMap = std::unordered_map<uint32_t, DocEntry>;  // interned name -> entry

}  // namespace qv
