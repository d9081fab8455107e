// The two walks over nested data that the update engines share, both
// iterative so that data of any depth leaves the C++ stack alone:
//  - the rewriting walk of a Deep step (over and sett): top-down, pre-order,
//    each node rewritten before its children, which are those of the
//    rewritten node; it stops with an orderly error at a depth bound, since
//    the rewrite may grow the data without end;
//  - the first-match walk: pre-order over the data as given, stopping at the
//    first node where the per-node update finds a focus, and rebuilding only
//    the containers on the way down to it.
// Beside them, the one-level first-match steps of Each, Vals, Keys and Slice
// and of single-focus steps.
// Children: the elements of sequences, the values of maps (keys are not
// visited), the fields of variant instances. Sets and all else are leaves.
#pragma once
#include "natives/optics_core.hpp"

namespace qv::optics {

using NodeRewrite = FunctionRef<Result<VMValue, VMError>(VMValue)>;

// With drop_type_errors, a type error of the rewrite at a node leaves that
// node as it was; every other error ends the walk.
Result<VMValue, VMError> rewrite_deep(Ctx& ctx, VMValue root, bool drop_type_errors, NodeRewrite rewrite);

// A value and whether a focus was reached and written.
struct Found {
  VMValue value;
  bool found = false;
};
using NodeFirst = FunctionRef<Result<Found, VMError>(VMValue)>;

// Every error of the per-node update ends the walk.
Result<Found, VMError> first_deep(Ctx& ctx, VMValue root, NodeFirst at);

// Each, Vals, Keys or Slice at the head of a first-match path: the foci of t
// tried in order until `at` finds one, whose container alone is rebuilt.
Result<Found, VMError> first_each(Ctx& ctx, const Optic& head, VMValue t, NodeFirst at);

// A single-focus step at the head of a first-match path: `at` runs on the
// focus, whose update is written back through the step. A nil focus is
// skipped unless nil_is_place (a key or index names its place even when
// nothing is there yet).
Result<Found, VMError> first_through(Ctx& ctx, const Optic& head, VMValue t, bool nil_is_place, NodeFirst at);

}  // namespace qv::optics
