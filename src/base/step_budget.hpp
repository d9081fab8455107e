// StepBudget: how a long loop lets its owner in. The loop pays for the work
// it does (an element, a chunk of text) and, now and then, a payment reaches
// the slow path that the owner implements: the machine's HostPoll reads the
// clock there and asks the host whether to go on. A payment costs a compare
// and a subtraction.
//
// Once the slow path has said stop, every later payment says stop too, until
// the owner starts over. A loop that is told to stop ends at once, and what
// it answers is not to be used: its caller, which sees stopped(), ends the
// operation with the owner's error. Layers below the one that owns a budget
// take it by pointer (none: never stop).
#pragma once
#include <cstddef>
#include <cstdint>

namespace qv {

class StepBudget {
 public:
  // Pays for n steps of work; false when the work is to stop.
  // The countdown stays above 1 here, so that it comes to 0 only in
  // pay_step.
  bool pay(uint32_t n = 1) {
    if (uint64_t{n} + 1 < countdown_) [[likely]] {
      countdown_ -= n;
      return true;
    }
    return due();
  }
  // pay(1) in one decrement and one test, for the machine's points (a loop's
  // jump back, a call), where every instruction shows.
  bool pay_step() {
    if (--countdown_ != 0) [[likely]]
      return true;
    countdown_ = 1;  // as pay(1) comes to the slow path
    return due();
  }
  bool stopped() const { return stopped_; }

 protected:
  StepBudget() = default;
  StepBudget(const StepBudget&) = default;
  StepBudget& operator=(const StepBudget&) = default;
  ~StepBudget() = default;
  // The slow path: sets countdown_ to the steps until the next one, at
  // least 1 (1 once it has said stop, so that every payment comes back
  // here), and answers whether to go on.
  virtual bool due() = 0;

  uint32_t countdown_ = 1;
  bool stopped_ = false;
};

// A step is about the work of comparing or copying one element; the owner
// times the steps and adapts how many it lets pass between two looks at the
// clock, so a loop whose steps cost more than that is seen late only until
// the next look. Paying more is cheap: pay at least what the work is worth.
// A loop over text pays a step for every kStepBytes bytes it passes, once
// for every chunk of kTextChunk bytes.
inline constexpr size_t kStepBytes = 16;
inline constexpr size_t kTextChunk = 4096;
inline constexpr uint32_t kTextChunkSteps = kTextChunk / kStepBytes;

// Pays into a budget that may be absent; false when the work is to stop.
inline bool pay(StepBudget* budget, uint32_t n = 1) { return !budget || budget->pay(n); }
inline bool stopped(const StepBudget* budget) { return budget && budget->stopped(); }

// Pays for units of work too cheap to pay one by one (a reference, a map
// entry): counts them, and pays kEvery at a time.
class CountingPayer {
 public:
  static constexpr uint32_t kEvery = 4096;
  explicit CountingPayer(StepBudget* budget) : budget_(budget) {}
  // Counts one unit; false once the budget has said stop.
  bool step() {
    if (stopped_) return false;
    if (++unpaid_ < kEvery) return true;
    unpaid_ = 0;
    stopped_ = !pay(budget_, kEvery);
    return !stopped_;
  }
  // Counts n units at once.
  bool steps(uint64_t n) {
    if (stopped_) return false;
    const uint64_t due = unpaid_ + n;
    if (due < kEvery) {
      unpaid_ = static_cast<uint32_t>(due);
      return true;
    }
    unpaid_ = 0;
    stopped_ = !pay(budget_, due > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(due));
    return !stopped_;
  }
  bool stopped() const { return stopped_; }

 private:
  StepBudget* budget_;
  uint32_t unpaid_ = 0;
  bool stopped_ = false;
};

}  // namespace qv
