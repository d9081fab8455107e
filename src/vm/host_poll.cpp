#include "vm/host_poll.hpp"

#include <algorithm>
#include <memory>

namespace qv {

namespace {

// The C allocator may keep the small blocks freed since its last request for
// a large one unmerged, and merge all of them at that request: after a
// loop that freed millions of them (a map's entries, a merged literal's
// husks), a pause as long as the loop, wherever the next large request
// comes. A large request at every look at the clock has it merge them a
// share at a time, as the loops pay.
void merge_freed_blocks() {
  constexpr size_t kLargeRequest = 4096;  // bytes: above the small blocks' sizes
  auto block = std::make_unique_for_overwrite<char[]>(kLargeRequest);
  // The request is the point: kept from being optimised away.
  asm volatile("" : : "r"(block.get()) : "memory");
}

}  // namespace

bool HostPoll::due() {
  if (halt_) {
    countdown_ = 1;  // halted: every payment comes here, one of no steps too
    return false;
  }
  if (open_ == 0) {
    countdown_ = kMaxStride;
    return true;
  }
  merge_freed_blocks();
  Clock::time_point now = Clock::now();
  Clock::duration since = now - last_clock_;
  last_clock_ = now;
  if (since > 2 * kClockPeriod) {
    // Points came slowly: scale the stride down at once.
    uint64_t scaled = uint64_t{stride_} * static_cast<uint64_t>(kClockPeriod.count()) /
                      static_cast<uint64_t>(since.count());
    stride_ = static_cast<uint32_t>(std::max<uint64_t>(scaled, 1));
  } else if (since < kClockPeriod / 2 && stride_ < kMaxStride) {
    stride_ *= 2;
  }
  countdown_ = stride_;
  if (!timing_) {
    timing_ = true;
    last_hook_ = now;
  }
  if (!hook || now - last_hook_ < kHookPeriod) return true;
  last_hook_ = now;
  auto r = hook();
  if (r) return true;
  halt(std::move(r.error()));
  return false;
}

void HostPoll::halt(VMError why) {
  if (!halt_) halt_ = std::move(why);
  stopped_ = true;
  countdown_ = 1;
}

void HostPoll::reset_evaluation() {
  halt_.reset();
  stopped_ = false;
  timing_ = false;
  stride_ = 1;
  countdown_ = 1;
}

}  // namespace qv
