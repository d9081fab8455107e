// Freeing read data a piece at a time: a long text read leaves millions of
// nodes, and freeing them takes long enough that the host wants a say in
// between.
#pragma once
#include <vector>

#include "base/step_budget.hpp"
#include "reader/value.hpp"

namespace qv {

// Frees the values, paying the budget a step for each value freed: true
// when all are gone. False when the budget says stop; `values` then holds
// what is left (each container's elements are taken out before the
// container goes, so whatever is left frees as a whole later).
bool free_in_steps(std::vector<Value>& values, StepBudget& budget);

}  // namespace qv
