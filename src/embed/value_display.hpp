// The display of a machine value, written from the machine: the text that
// the display of its from_vm copy (Value::write_to) gives, without copying
// the whole value out first.
#pragma once
#include <string>

#include "base/step_budget.hpp"
#include "embed/runtime_api.hpp"

namespace qv::embed {

enum class DisplayOutcome { Written, TooDeep, Stopped };

// Appends the display of v to out. TooDeep where from_vm would fail with its
// nesting error (collections nested kMaxNesting deep); Stopped when the
// budget said stop (out then holds part of the text). Only reads the machine.
DisplayOutcome write_display(const VM& vm, VMValue v, std::string& out, StepBudget* budget);

}  // namespace qv::embed
