// An allocator for the large scratch arrays of bulk work (the slots of a
// trie fill, entries gathered before one): a block of a huge page or more
// is a huge block (see huge_pages.hpp), whose first touch under a virtual
// machine costs a small part of what 4 KiB pages cost. Smaller blocks come
// from the usual allocator.
//
// Elements are default-initialised: a vector<int>(n) of it is not cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "base/huge_pages.hpp"

namespace qv {

template <class T>
struct LargeAllocator {
  using value_type = T;
  static constexpr size_t kHugeBytes = kHugePageBytes;

  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugeBytes) return std::allocator<T>().allocate(n);
    return static_cast<T*>(allocate_huge_block(bytes));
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
