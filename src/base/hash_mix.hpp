// mix64: a fast, well-spreading 64-bit mixer (the splitmix64 finaliser), for
// hash tables keyed by numbers, ids and keys. Not keyed and not for hashes
// that must be the same in every run's content.
#pragma once
#include <cstdint>

namespace qv {

constexpr uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace qv
