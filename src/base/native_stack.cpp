/*
 * Takes the thread's stack bounds from pthreads on Linux, then judges remaining room by a local
 * variable's address.
 */
#include "base/native_stack.hpp"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace qv {

NativeStack::NativeStack() {
#if defined(__linux__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      limit_ = reinterpret_cast<uintptr_t>(addr);
      // A 512 KB stack gets a 128 KB margin.
      if (size / 4 < margin_) margin_ = size / 4;
    }
    pthread_attr_destroy(&attr);
  }
#endif
}

const NativeStack& NativeStack::current() {
  thread_local const NativeStack stack;
  return stack;
}

bool NativeStack::low(size_t extra) const {
  if (limit_ == 0) return false;
  char here = 0;
  auto at = reinterpret_cast<uintptr_t>(&here);
  // Added to the limit, since subtracting from a smaller address would wrap.
  return at < limit_ + margin_ + extra;
}

}  // namespace qv
