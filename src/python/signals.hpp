// The interpreter's pending signals, run from native code that runs long.
#pragma once
#include "python/py.hpp"

#include <cstdint>

#include "base/step_budget.hpp"

namespace qv::py {

// Runs the handlers of pending signals: 0, or -1 with what one raised
// pending. Needs the interpreter lock; only the main thread runs handlers.
int check_signals();

// CPython's full collections, held off: the collector's last threshold is
// set out of reach, and hold_full_collections answers what it was (-1 when
// nothing was held: under PyPy, or when the collector could not be asked);
// let_full_collections_run puts it back unless something else changed it
// meanwhile. The error pending, if any, stays pending.
long hold_full_collections();
void let_full_collections_run(long threshold);

// A step budget whose slow path runs the handlers of pending signals, every
// kSteps steps; it stops, with what a handler raised pending, when one
// raises.
//
// Work long enough to reach the slow path holds CPython's full collections
// off until the budget ends: a conversion that makes millions of containers
// would set them off again and again, and each walks every container the
// interpreter tracks in one call that no payment breaks (hundreds of ms
// with no signal answered). The young generations are still collected as
// usual, so none is left large for the code after the work (the answer to
// an interrupt included); the full collection comes later, as Python's own
// thresholds have it.
class SignalBudget final : public StepBudget {
 public:
  static constexpr uint32_t kSteps = 4096;
  static constexpr uint32_t kFirstSteps = 256;

  SignalBudget() = default;
  ~SignalBudget() {
    if (held_) let_full_collections_run(threshold_);
  }
  SignalBudget(const SignalBudget&) = delete;
  SignalBudget& operator=(const SignalBudget&) = delete;

 private:
  bool due() override {
    // The first payment comes here at once, the second kFirstSteps later:
    // work that goes on past those holds full collections off from then on.
    if (started_ && !held_) {
      held_ = true;
      threshold_ = hold_full_collections();
    }
    if (!stopped_ && check_signals() != 0) stopped_ = true;
    countdown_ = stopped_ ? 1 : started_ ? kSteps : kFirstSteps;
    started_ = true;
    return !stopped_;
  }

  bool started_ = false;
  bool held_ = false;
  long threshold_ = -1;  // the collector's last threshold before the hold
};

}  // namespace qv::py
