// HostPoll: the host's say in a running machine. The embedding that owns a
// machine sets `hook`, which the machine calls now and then while it runs:
// at its collection points (backward jumps, allocations that may collect)
// and at calls, so that every long evaluation passes one often.
//
// HostPoll is the machine's StepBudget, and its one way in: the machine's
// points pay a step each, and the loops of natives, of equality and
// hashing, of the reader and of the compiler pay for their work, all with
// pay(). A payment costs a compare and a subtraction; only every `stride`
// steps does one reach the slow path, which reads the clock and runs the
// hook when kHookPeriod has passed since it last ran. The stride adapts so
// that the clock is read about every kClockPeriod.
//
// An error from the hook, or one the host hands to halt(), halts the
// evaluation: from then until the evaluation ends, no error is offered to a
// handler and every payment answers false, so the evaluation ends with that
// error, halt_error(). An evaluation is open from the first Evaluation scope
// to the end of the last (the machine's outermost run opens one, and so does
// the reading and compiling of a text, around all its runs); outside one,
// payments never reach the hook and never stop.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/result.hpp"  // the hook's answer
#include "base/step_budget.hpp"
#include "heap/error.hpp"

namespace qv {

class HostPoll final : public StepBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kClockPeriod = std::chrono::microseconds(500);
  static constexpr Clock::duration kHookPeriod = std::chrono::milliseconds(2);
  static constexpr uint32_t kMaxStride = uint32_t{1} << 16;

  // Set by the host; none by default.
  std::function<Result<void, VMError>()> hook;

  // Halts the evaluation with why, unless it has halted already.
  void halt(VMError why);
  // Whether the evaluation has halted: the same answer as stopped().
  bool halting() const { return stopped(); }
  // The error the evaluation halted with; stopped() must hold (as it does
  // once a payment has answered false).
  const VMError& halt_error() const { return *halt_; }

  // Holds an evaluation open for its life. The outermost one begins and
  // ends free of any halt, and the stride starts small again so that a slow
  // evaluation is timed early; its hook runs once kHookPeriod has passed
  // since the evaluation's first point.
  class Evaluation {
   public:
    explicit Evaluation(HostPoll& host) : host_(host) {
      if (host_.open_++ == 0) host_.reset_evaluation();
    }
    ~Evaluation() {
      if (--host_.open_ == 0) host_.reset_evaluation();
    }
    Evaluation(const Evaluation&) = delete;
    Evaluation& operator=(const Evaluation&) = delete;

   private:
    HostPoll& host_;
  };

 private:
  // The slow path of pay(): the clock, the stride and the hook.
  bool due() override;
  void reset_evaluation();

  uint32_t open_ = 0;  // Evaluation scopes alive
  uint32_t stride_ = 1;
  Clock::time_point last_clock_{};
  Clock::time_point last_hook_{};
  bool timing_ = false;  // last_hook_ was set in this evaluation
  std::optional<VMError> halt_;
};

}  // namespace qv
