// Read data that a halted evaluation let go of. Freeing millions of nodes
// takes long enough to hold up the answer to the halt, so the data is kept
// and freed a piece at a time, paying the machine's budget, before the next
// text is evaluated (or with the machine).
#pragma once
#include <iterator>
#include <utility>
#include <vector>

#include "base/step_budget.hpp"
#include "reader/teardown.hpp"
#include "reader/value.hpp"

namespace qv {

class Leftovers {
 public:
  void keep(std::vector<Value> data) {
    if (values_.empty()) {
      values_ = std::move(data);
    } else {
      values_.insert(values_.end(), std::make_move_iterator(data.begin()), std::make_move_iterator(data.end()));
    }
  }
  void keep(Value v) { values_.push_back(std::move(v)); }
  // False when the budget stopped it; the rest stays kept.
  bool free(StepBudget& budget) { return free_in_steps(values_, budget); }
  bool empty() const { return values_.empty(); }

 private:
  std::vector<Value> values_;
};

}  // namespace qv
