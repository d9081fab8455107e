// The virtual machine's frame records: call frames, the handler stack's
// entries, and the guard that a handler clause's frame carries.
#pragma once
#include <cstdint>
#include <optional>

#include "heap/value.hpp"

namespace qv {

// Carried by the frame of a handler clause called for a performed effect.
struct HandlerGuard {
  HeapKey continuation_key;
  uint32_t prompt_sp = 0;
  uint32_t prompt_frame = 0;
  uint32_t abort_ip = 0;  // after the handled body's PopHandler
  uint32_t handlers = 0;  // the handler stack's length while the clause runs
  // A clause run in place (no continuation): the handlers from `handlers`
  // up to here are masked while it runs; 0 for a clause that captured.
  uint32_t masked_to = 0;
  // The frame below the prompt is a resumed copy of the installing frame:
  // the clause's value ends it at its return point (the resumption's value).
  bool to_return_point = false;
  // Nothing but this frame refers to the continuation (the clause only
  // calls it, and no capture copied the frame): once the frame returns, the
  // continuation's heap object can hold the next capture.
  bool recycle_continuation = false;
  // The clause's parameters rejected its arguments: the frame stands at the
  // clause's last Return only so that the error is raised in the clause.
  bool rejected_arguments = false;
  // A clause run in place that resumes by calling its continuation (see
  // Prototype::resumes_by_tail_call): its return ends the with-handler form.
  bool resumes_by_call = false;
};

// One entry of the call-frame stack. Optional fields use a sentinel instead
// of std::optional so that a frame stays small and cheap to push: kNone for
// the indices, version 0 for the closure key, a zero continuation version
// for the guard.
//
// A native that calls functions runs in a frame of its own (a native
// frame): proto_idx is kNativeProto, native_idx names the native, ip is the
// step at which it continues (kNativeEntry before its first step), and its
// state lives in the value-stack slots from fp up. A native that drops what
// fails (view-all along a path, a deep walk's node) has its call's errors
// handed back to it: `catching` is kCatches (every catchable error) or
// kCatchesTypes (type errors only) while such a call runs, kCaught when the
// call failed and the machine holds the error for the native's next step.
struct CallFrame {
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint32_t kNativeProto = UINT32_MAX;
  static constexpr uint32_t kNativeEntry = UINT32_MAX;
  static constexpr uint8_t kCatches = 1, kCatchesTypes = 2, kCaught = 3;

  uint32_t ip = 0;         // next instruction
  uint32_t fp = 0;         // stack index of local slot 0
  uint32_t proto_idx = 0;
  HeapKey closure;         // version 0: run without a closure
  uint8_t arg_count = 0;
  uint8_t catching = 0;                 // native frames only: 0, kCatches, kCatchesTypes or kCaught
  uint16_t native_idx = 0;              // native frames only
  uint32_t return_at_ip = kNone;        // ends as if returning when ip reaches it
  uint32_t cleanup_fp = kNone;          // where the stack is cut at that point
  uint32_t handler_base = kNone;        // handler stack cut back to it at the return point
  HandlerGuard handler_guard;           // continuation_key.version 0: none

  bool has_closure() const { return closure.version != 0; }
  bool has_guard() const { return handler_guard.continuation_key.version != 0; }
  bool in_place() const { return handler_guard.masked_to != 0; }
  bool has_return_point() const { return return_at_ip != kNone; }
  bool is_native() const { return proto_idx == kNativeProto; }
  // A frame that needs none of the effect machinery on return.
  bool is_plain() const { return handler_base == kNone && !has_guard() && !in_place(); }
};

// One entry of the handler stack, pushed by PushHandler.
struct Handler {
  EffectId effect_id = 0;
  uint32_t handler_ip = 0;
  uint32_t handler_proto = 0;
  std::optional<HeapKey> handler_closure;
  std::optional<HeapKey> dispatch_table;
  uint32_t prompt_sp = 0;
  uint32_t prompt_frame = 0;
  uint32_t install_prompt_sp = 0;
  uint32_t install_prompt_frame = 0;
  uint32_t masked = 0;  // > 0 while clauses run in place above it
  // The dispatch table's clause for the operation performed last, found
  // once for a run of performs of one operation.
  uint32_t cached_op = UINT32_MAX;
  HeapKey cached_clause;
  uint32_t abort_ip = 0;
  // Put back by a resumption: installed by the resumed copy of its
  // installing frame, which ends at this handler's PopHandler.
  bool resumed = false;
};

}  // namespace qv
