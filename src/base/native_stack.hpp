// NativeStack: how much room the calling thread's C++ stack has left. What
// recurses on the C++ stack (the reader and the compiler along the nesting
// of forms, nested runs of the instruction loop) stops with an orderly error
// before it runs out, whatever the thread's stack size and the build (frames
// are much larger under sanitizers).
#pragma once
#include <cstddef>
#include <cstdint>

namespace qv {

class NativeStack {
 public:
  // Bounds of the constructing thread's stack.
  NativeStack();
  // The calling thread's, measured once per thread.
  static const NativeStack& current();
  // True when less than the margin (plus `extra` bytes) is left below the
  // caller's frame. An entry point that hands off to code with checks of its
  // own asks for more, so that its own check is the one that fires.
  bool low(size_t extra = 0) const;
  // The room kept free below the deepest nested run: 256 KB, or a quarter
  // of the thread's stack where that is smaller (small thread stacks).
  size_t margin() const { return margin_; }

 private:
  uintptr_t limit_ = 0;  // lowest usable address; 0 when unknown
  size_t margin_ = kDefaultMargin;
  static constexpr size_t kDefaultMargin = 256 * 1024;
};

}  // namespace qv
