// A step budget for tests of code that pays one: it says stop at a given
// payment (SIZE_MAX: never) and counts the payments made.
#pragma once
#include <cstddef>

#include "base/step_budget.hpp"

namespace qv::testing {

class StopAt final : public StepBudget {
 public:
  explicit StopAt(size_t payment) : stop_at_(payment) {}
  size_t payments = 0;

 private:
  bool due() override {
    countdown_ = 1;
    stopped_ = ++payments >= stop_at_;
    return !stopped_;
  }
  size_t stop_at_;
};

}  // namespace qv::testing
