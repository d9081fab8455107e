// VMError: a runtime error of the virtual machine or a native, one of 14
// kinds with a fixed display text and a keyword name; nine kinds can be
// caught by the language. RichVMError: a VMError leaving the machine with the
// span of the failing instruction and a stack trace.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/interner.hpp"
#include "heap/frame.hpp"
#include "heap/prototype.hpp"
#include "reader/span.hpp"

namespace qv {

enum class VMErrorKind : uint8_t {
  TypeError,
  ValueError,
  StackUnderflow,
  InvalidOpcode,
  UndefinedGlobal,
  NotCallable,
  ArityMismatch,
  IndexOutOfBounds,
  InvalidContinuation,
  EffectNotHandled,
  OperationNotHandled,
  DivisionByZero,
  AssertionFailed,
  NoMatchingClause,
};

// The details of a runtime error. Only the fields of its kind are set.
struct VMErrorData {
  VMErrorKind kind = VMErrorKind::TypeError;
  // TypeError, ValueError and AssertionFailed: the text; UndefinedGlobal: the
  // name; OperationNotHandled: the operation's name.
  std::string text;
  uint8_t opcode = 0;               // InvalidOpcode
  uint8_t expected = 0, got = 0;    // ArityMismatch
  int64_t index = 0;                // IndexOutOfBounds
  uint64_t len = 0;                 // IndexOutOfBounds
  EffectId effect_id = 0;           // EffectNotHandled, OperationNotHandled
  std::optional<std::string> effect_name;
};

// A runtime error, boxed: one pointer wide, so that every Result carrying it
// stays small and the machine's nested runs cost little C++ stack. Copies
// are deep; a default-made or moved-from error reads as an empty TypeError
// and costs no allocation.
class VMError {
 public:
  // The kinds the language can catch, as a bit set over the kind tags.
  static constexpr uint32_t kCatchableMask = 0x38F3;

  VMError();
  explicit VMError(VMErrorData d);
  VMError(const VMError& o);
  VMError& operator=(const VMError& o);
  VMError(VMError&&) noexcept = default;
  VMError& operator=(VMError&&) noexcept = default;
  ~VMError();

  static VMError type_error(std::string_view text);
  static VMError value_error(std::string text);
  static VMError stack_underflow();
  static VMError invalid_opcode(uint8_t opcode);
  static VMError undefined_global(std::string name);
  static VMError not_callable();
  static VMError arity(uint8_t expected, uint8_t got);
  static VMError index_out_of_bounds(int64_t index, uint64_t len);
  static VMError invalid_continuation();
  static VMError effect_not_handled(EffectId id, std::optional<std::string> name);
  static VMError operation_not_handled(EffectId id, std::optional<std::string> effect_name,
                                       std::string op_name);
  static VMError division_by_zero();
  static VMError assertion_failed(std::string text);
  static VMError no_matching_clause();

  const VMErrorData& data() const;
  VMErrorKind kind() const { return data().kind; }
  const std::string& text() const { return data().text; }
  uint8_t tag() const { return static_cast<uint8_t>(kind()); }
  std::string display() const;
  // The keyword name of the kind ("type-error", "arity-error", ...).
  std::string_view error_type() const;
  bool is_catchable() const { return (kCatchableMask >> tag()) & 1u; }

 private:
  std::unique_ptr<VMErrorData> d_;
};

struct VMStackFrame {
  std::optional<std::string> name;
  std::optional<Span> span;
};

struct RichVMError {
  VMError kind;
  std::optional<Span> span;
  std::vector<VMStackFrame> stack_trace;  // innermost first

  std::string display() const { return kind.display(); }
};

// One entry per call frame, innermost first: the prototype's name and the
// span of the instruction before the frame's ip (the failing one, or the
// call an outer frame waits in).
std::vector<VMStackFrame> build_stack_trace(std::span<const CallFrame> frames,
                                            std::span<const Prototype> prototypes,
                                            const Interner& interner);

}  // namespace qv
