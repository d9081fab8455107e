// Blocks that ask the system for huge pages: the heap's arenas and pools,
// and the large scratch arrays of bulk work. Touching such a block the
// first time costs a fault a huge page rather than one every 4 KiB, and a
// walk over it fewer misses in the address translation cache.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qv {

inline constexpr size_t kHugePageBytes = size_t{1} << 21;

// Advice only: where the system refuses it, nothing changes.
inline void advise_huge_pages([[maybe_unused]] void* p, [[maybe_unused]] size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
}

// At least `bytes`, aligned to a huge page and advised to take them; freed
// with std::free. Throws std::bad_alloc when the memory is not there.
inline void* allocate_huge_block(size_t bytes) {
  const size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  void* p = std::aligned_alloc(kHugePageBytes, rounded);
  if (!p) throw std::bad_alloc();
  advise_huge_pages(p, rounded);
  return p;
}

}  // namespace qv
