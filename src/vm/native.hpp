// The calling convention of natives, built-in and host-registered.
//
// A plain native takes the machine and its arguments and answers a value or
// an error. A native that calls functions (map, reduce, apply, ...) is a
// stepping native: it runs in a native frame of its own, keeps its state in
// the value-stack slots of that frame, and answers at each step either its
// value or a call to make; the machine makes the call in its instruction
// loop and continues the native at the step it named, with the call's value.
// Callbacks so never nest the loop on the C++ stack, and the frames, values
// and handlers stay one picture that collection and effects can see.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "heap/error.hpp"
#include "heap/frame.hpp"
#include "heap/value.hpp"

namespace qv {

class VM;

using NativeArgs = std::span<const VMValue>;
using NativeResult = Result<VMValue, VMError>;
// A plain native takes the machine and the arguments in call order.
using NativeFunc = NativeResult (*)(VM& vm, NativeArgs args);

// What a stepping native sees of its frame at a step.
struct NativeFrame {
  uint32_t fp = 0;      // value-stack index of slot 0 (the first argument)
  uint32_t step = 0;    // 0 on entry, then the step the last answer named
  VMValue result;       // the value of the call the step follows (nil at 0)
  // The call's error instead of its value, for a call made with
  // NativeStep::call_catching; the machine is then back at the native's slots.
  std::optional<VMError> error;
};

// A stepping native's answer. The machine's own clause selection also runs
// code of a closure's prototypes: a guard (Run), then the chosen clause in
// the frame's stead (Enter).
struct NativeStep {
  enum class Kind : uint8_t { Done, Call, Run, Enter };
  Kind kind = Kind::Done;
  VMValue value;      // Done: the native's value
  uint32_t argc = 0;  // Call: the arguments, then the callee, lie on top of the stack;
                      // Run: the prototype's slots lie on top; Enter: the call's argument count
  uint32_t next = 0;  // Call, Run: the step that receives the value
  uint32_t proto = 0;  // Run, Enter: the prototype, with the closure's upvalues
  HeapKey closure;
  // Call: which errors inside the call come back to the step (see
  // call_catching); the others are raised at their own point.
  enum class Catch : uint8_t { None = 0, Errors = CallFrame::kCatches, TypeErrors = CallFrame::kCatchesTypes };
  Catch catches = Catch::None;

  static NativeStep done(VMValue v) { return NativeStep{Kind::Done, v, 0, 0, 0, HeapKey()}; }
  static NativeStep call(uint32_t argc, uint32_t next) { return NativeStep{Kind::Call, VMValue(), argc, next, 0, HeapKey()}; }
  // A call whose catchable errors (or only its type errors), unless a
  // handler of exn installed inside the call takes them, end the call and go
  // to step `next` as NativeFrame::error: the frames, values and handlers
  // above the native's slots are dropped as if the call had returned.
  static NativeStep call_catching(uint32_t argc, uint32_t next, Catch which = Catch::Errors) {
    return NativeStep{Kind::Call, VMValue(), argc, next, 0, HeapKey(), which};
  }
  static NativeStep run(uint32_t proto, HeapKey closure, uint32_t slots, uint32_t next) {
    return NativeStep{Kind::Run, VMValue(), slots, next, proto, closure};
  }
  static NativeStep enter(uint32_t proto, HeapKey closure, uint32_t argc) {
    return NativeStep{Kind::Enter, VMValue(), argc, 0, proto, closure};
  }
};
// On entry (step 0) the arguments are the frame's slots [fp, top of stack);
// the native may push more slots of its own. To call, it pushes the
// arguments and then the callee above its slots and answers call(); when the
// call returns, the stack is back to its slots and the value is in `result`.
// An error handed back (call_catching) comes the same way, with nil.
using NativeStepFunc = Result<NativeStep, VMError> (*)(VM& vm, NativeFrame& frame);
// A stepping native's quick path, tried before its frame is made: it answers
// at once where no call is needed, or none when the call needs the frame (it
// would call user code). It runs as a plain native does, with collection held
// off, and never calls out.
using NativeQuickFunc = Result<std::optional<VMValue>, VMError> (*)(VM& vm, NativeArgs args);

// A row of the built-in native table: exactly one of func and step is set;
// quick only beside step.
struct NativeEntry {
  std::string_view name;  // the language name, bound as a global
  std::string_view doc;   // empty for the internal rows
  NativeFunc func = nullptr;
  NativeStepFunc step = nullptr;
  NativeQuickFunc quick = nullptr;
};

}  // namespace qv
