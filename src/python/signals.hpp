// The interpreter's pending signals, run from native code that runs long.
#pragma once
#include "python/py.hpp"

#include <cstdint>

#include "base/step_budget.hpp"

namespace qv::py {

// Runs the handlers of pending signals: 0, or -1 with what one raised
// pending. Needs the interpreter lock; only the main thread runs handlers.
int check_signals();

// A step budget whose slow path runs the handlers of pending signals, every
// kSteps steps; it stops, with what a handler raised pending, when one
// raises.
class SignalBudget final : public StepBudget {
 public:
  static constexpr uint32_t kSteps = 4096;

 private:
  bool due() override {
    if (!stopped_ && check_signals() != 0) stopped_ = true;
    countdown_ = stopped_ ? 0 : kSteps;
    return !stopped_;
  }
};

}  // namespace qv::py
