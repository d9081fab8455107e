// The rows of the built-in native table that compiled code calls by number
// (CallNative, for destructuring and rest arguments; assoc and conj, whose
// accumulating forms change a loop's own collection in place, and contains?,
// which may look into such a collection), view, which view's
// own first-match search calls for a path read inside it, and sett, which
// over and sett call to write back through a First step inside a search. The table
// (natives/table.cpp) checks at compile time that these rows hold these
// natives.
#pragma once
#include <cstdint>

namespace qv {

inline constexpr uint16_t kNativeNth = 0;
inline constexpr uint16_t kNativeConj = 4;
inline constexpr uint16_t kNativeGet = 8;
inline constexpr uint16_t kNativeAssoc = 9;
inline constexpr uint16_t kNativeContains = 13;
inline constexpr uint16_t kNativeView = 48;
inline constexpr uint16_t kNativeSett = 51;
inline constexpr uint16_t kNativeDrop = 67;

}  // namespace qv
