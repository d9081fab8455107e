// An allocator for the large scratch arrays of bulk work (the slots of a
// trie fill, entries gathered before one): a block of 2 MiB or more is
// aligned to 2 MiB and asks the system for huge pages, so that touching it
// the first time costs a fault a huge page rather than one every 4 KiB,
// which under a virtual machine is most of what a fresh 30 MB array costs.
// Smaller blocks come from the usual allocator.
//
// Elements are default-initialised: a vector<int>(n) of it is not cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qv {

template <class T>
struct LargeAllocator {
  using value_type = T;
  static constexpr size_t kHugeBytes = size_t{1} << 21;

  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugeBytes) return std::allocator<T>().allocate(n);
    const size_t rounded = (bytes + kHugeBytes - 1) / kHugeBytes * kHugeBytes;
    void* p = std::aligned_alloc(kHugeBytes, rounded);
    if (!p) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure is harmless
#endif
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kHugeBytes) std::allocator<T>().deallocate(p, n);
    else std::free(p);
  }

  // Default-initialises what is made without arguments.
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) ::new (static_cast<void*>(p)) U;
    else std::construct_at(p, std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace qv
