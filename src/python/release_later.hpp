// What a stopped parse leaves behind (the data read, the objects built),
// released later on the same thread: freeing millions of nodes takes long
// enough to hold up the answer to an interrupt. The module starts no thread
// of its own, so the next parse frees it before it reads, a piece at a
// time, paying its budget.
#pragma once
#include "python/py.hpp"

#include <vector>

#include "base/step_budget.hpp"
#include "python/py_ref.hpp"
#include "reader/value.hpp"

namespace qv::py {

// Takes the data over, to be freed by the next release_pending(). Only for
// data that nothing else shares (a datum fresh from the reader). Called with
// the interpreter lock held, as is release_pending.
void release_later(std::vector<qv::Value> data);
// Takes over a reference to objects that a stopped build made.
void release_later(PyRef built);

// Frees what release_later kept, paying the budget: false when the budget
// stopped it (the rest stays kept).
bool release_pending(StepBudget& budget);

}  // namespace qv::py
