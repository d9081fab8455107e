// NativeStack: how much room the calling thread's C++ stack has left. Nested
// runs of the instruction loop (a native calling back into the language, a
// guard) recurse on the C++ stack; they stop with an orderly error before it
// runs out, whatever the build (frames are much larger under sanitizers).
#pragma once
#include <cstddef>
#include <cstdint>

namespace qv {

class NativeStack {
 public:
  // Bounds of the constructing thread's stack.
  NativeStack();
  // True when fewer than `margin` bytes are left below the caller's frame.
  bool low(size_t margin) const;

 private:
  uintptr_t limit_ = 0;  // lowest usable address; 0 when unknown
};

}  // namespace qv
