#include "vm/host_poll.hpp"

#include <algorithm>

namespace qv {

Result<void, VMError> HostPoll::check() {
  if (halt_) {
    countdown_ = 1;
    return fail(*halt_);
  }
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
  if (!hook || now - last_hook_ < kHookPeriod) return {};
  last_hook_ = now;
  auto r = hook();
  if (!r) halt(r.error());
  return r;
}

bool HostPoll::due() {
  if (open_ == 0) {
    countdown_ = kMaxStride;
    return true;
  }
  return check().has_value();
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
