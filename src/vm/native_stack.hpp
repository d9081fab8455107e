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
  // True when less than the margin is left below the caller's frame.
  bool low() const;
  // The room kept free below the deepest nested run: 256 KB, or a quarter
  // of the thread's stack where that is smaller (small thread stacks).
  size_t margin() const { return margin_; }

 private:
  uintptr_t limit_ = 0;  // lowest usable address; 0 when unknown
  size_t margin_ = kDefaultMargin;
  static constexpr size_t kDefaultMargin = 256 * 1024;
};

}  // namespace qv
