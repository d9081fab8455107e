// The reading engines: the first focus of an optic (view), all its foci
// (view-all) and the first-match search behind First optics. The update
// engines read through them too.
#pragma once
#include <span>
#include <vector>

#include "natives/optics_core.hpp"

namespace qv::optics {

// The first focus, nil when there is none.
Result<VMValue, VMError> view(Ctx& ctx, const Optic& o, VMValue t);
// Appends every focus, in order.
Result<void, VMError> view_all(Ctx& ctx, const Optic& o, VMValue t, std::vector<VMValue>& out);
// The first focus found by searching (nil when none): Each and Deep steps
// of a path search on where the first focus gives nothing.
Result<VMValue, VMError> view_first(Ctx& ctx, const Optic& o, VMValue t);
Result<VMValue, VMError> view_first_path(Ctx& ctx, std::span<const Optic> steps, VMValue t);
// Appends every node below v in pre-order (v itself not included): the
// elements of sequences and sets, the values of maps, the fields of
// variant instances. Paying the heap's budget a step for each node, it
// stops part-way when the budget does.
void collect_deep(const VM& vm, VMValue v, std::vector<VMValue>& out);

}  // namespace qv::optics
