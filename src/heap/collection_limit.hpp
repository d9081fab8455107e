// The most elements a built collection holds, shared by the natives that
// make collections longer and the machine's in-place accumulation.
#pragma once
#include <algorithm>
#include <cstdint>

#include "heap/value.hpp"

namespace qv {

// The most elements a collection holds: 64M values (1.5 GB) on 64-bit
// hosts, an eighth of the address space on 32-bit ones. range and repeat
// build no more. Shared structure makes longer collections cheap (a list
// concatenated with itself doubles in one step), so every native that makes
// a collection longer checks the count it would reach first (can_grow) and
// fails with "collection too large": counts and index arithmetic stay far
// inside int64_t and size_t on every host, and whatever visits every
// element (the collector's marking among them) takes bounded time.
inline constexpr uint64_t kMaxBuiltElements =
    std::min<uint64_t>(uint64_t{1} << 26, SIZE_MAX / (8 * sizeof(VMValue)));

// Whether a collection of `have` elements may take `more`.
inline bool can_grow(uint64_t have, uint64_t more) {
  return more <= kMaxBuiltElements && have <= kMaxBuiltElements - more;
}

}  // namespace qv
