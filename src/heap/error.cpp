/*
 * Builds runtime errors and turns them into text, keywords and stack traces. The factories fill a
 * VMErrorData for one kind and move it into a heap box owned by the VMError. Reading goes through
 * data(), which covers an error without a box, so display(), error_type() and the copy operations
 * need no null check of their own. The order of VMErrorKind ties the keyword table to the kinds.
 * build_stack_trace stands apart from the errors: it reads call frames and prototypes and copies
 * what it needs from them.
 */
#include "heap/error.hpp"

#include <utility>

namespace qv {
namespace {

VMErrorData of_kind(VMErrorKind k) {
  VMErrorData e;
  e.kind = k;
  return e;
}

VMError with_text(VMErrorKind k, std::string text) {
  VMErrorData e = of_kind(k);
  e.text = std::move(text);
  return VMError(std::move(e));
}

// Stands in for the details of an error without a box. Static storage keeps the references that
// data() returns to it valid after the error is gone.
const VMErrorData kEmpty;

// Indexed by tag(), so the entries must follow the order of VMErrorKind: DivisionByZero is 11 and
// finds "division-by-zero". The assertion below checks only the count, not the order.
constexpr std::string_view kKeywords[] = {
    "type-error",          "value-error",        "stack-underflow",       "invalid-opcode",
    "undefined-variable",  "not-callable",       "arity-error",           "index-out-of-bounds",
    "invalid-continuation", "effect-not-handled", "operation-not-handled", "division-by-zero",
    "assertion-failed",    "no-matching-clause",
};
static_assert(std::size(kKeywords) == 14);

}  // namespace

VMError::VMError() = default;
VMError::VMError(VMErrorData d) : d_(std::make_unique<VMErrorData>(std::move(d))) {}
// Copying an error without a box still allocates: the copy gets a box holding kEmpty's values.
VMError::VMError(const VMError& o) : d_(std::make_unique<VMErrorData>(o.data())) {}
VMError& VMError::operator=(const VMError& o) {
  // The new box is complete before the old one is freed, so if the allocation throws, this error
  // keeps its details.
  if (this != &o) d_ = std::make_unique<VMErrorData>(o.data());
  return *this;
}
VMError::~VMError() = default;

// The reference into a box lasts only until the error is assigned to or destroyed.
const VMErrorData& VMError::data() const { return d_ ? *d_ : kEmpty; }

VMError VMError::type_error(std::string_view text) { return with_text(VMErrorKind::TypeError, std::string(text)); }
VMError VMError::value_error(std::string text) { return with_text(VMErrorKind::ValueError, std::move(text)); }
VMError VMError::stack_underflow() { return VMError(of_kind(VMErrorKind::StackUnderflow)); }
VMError VMError::invalid_opcode(uint8_t opcode) {
  VMErrorData e = of_kind(VMErrorKind::InvalidOpcode);
  e.opcode = opcode;
  return VMError(std::move(e));
}
VMError VMError::undefined_global(std::string name) {
  return with_text(VMErrorKind::UndefinedGlobal, std::move(name));
}
VMError VMError::not_callable() { return VMError(of_kind(VMErrorKind::NotCallable)); }
// Both counts have the same type, so the compiler can't catch swapped arguments.
VMError VMError::arity(uint8_t expected, uint8_t got) {
  VMErrorData e = of_kind(VMErrorKind::ArityMismatch);
  e.expected = expected;
  e.got = got;
  return VMError(std::move(e));
}
// The index is signed so that a negative one is reported as given: -1 and 3 read "Index -1 out of
// bounds for length 3".
VMError VMError::index_out_of_bounds(int64_t index, uint64_t len) {
  VMErrorData e = of_kind(VMErrorKind::IndexOutOfBounds);
  e.index = index;
  e.len = len;
  return VMError(std::move(e));
}
VMError VMError::invalid_continuation() { return VMError(of_kind(VMErrorKind::InvalidContinuation)); }
VMError VMError::effect_not_handled(EffectId id, std::optional<std::string> name) {
  VMErrorData e = of_kind(VMErrorKind::EffectNotHandled);
  e.effect_id = id;
  e.effect_name = std::move(name);
  return VMError(std::move(e));
}
VMError VMError::operation_not_handled(EffectId id, std::optional<std::string> effect_name,
                                       std::string op_name) {
  VMErrorData e = of_kind(VMErrorKind::OperationNotHandled);
  e.text = std::move(op_name);
  e.effect_id = id;
  e.effect_name = std::move(effect_name);
  return VMError(std::move(e));
}
VMError VMError::division_by_zero() { return VMError(of_kind(VMErrorKind::DivisionByZero)); }
VMError VMError::assertion_failed(std::string text) {
  return with_text(VMErrorKind::AssertionFailed, std::move(text));
}
VMError VMError::no_matching_clause() { return VMError(of_kind(VMErrorKind::NoMatchingClause)); }

std::string VMError::display() const {
  // The names bind by position and must cover the fields of VMErrorData in declaration order. A
  // new field stops this from compiling, while swapping two fields of like type would silently
  // swap their names.
  const auto& [kind, text, opcode, expected, got, index, len, effect_id, effect_name] = data();
  switch (kind) {
    case VMErrorKind::TypeError: return "Type error: " + text;
    case VMErrorKind::ValueError: return "Value error: " + text;
    case VMErrorKind::StackUnderflow: return "Stack underflow";
    case VMErrorKind::InvalidOpcode: return "Invalid opcode: " + std::to_string(opcode);
    case VMErrorKind::UndefinedGlobal: return "Undefined variable: " + text;
    case VMErrorKind::NotCallable: return "Value is not callable";
    case VMErrorKind::ArityMismatch:
      return "Wrong number of arguments: expected " + std::to_string(expected) + ", got " +
             std::to_string(got);
    case VMErrorKind::IndexOutOfBounds:
      return "Index " + std::to_string(index) + " out of bounds for length " + std::to_string(len);
    case VMErrorKind::InvalidContinuation: return "Invalid continuation";
    case VMErrorKind::EffectNotHandled:
      if (effect_name) return "Unhandled effect: " + *effect_name;
      return "Unhandled effect: effect #" + std::to_string(effect_id);
    case VMErrorKind::OperationNotHandled:
      if (effect_name) return "Unhandled operation '" + *effect_name + "/" + text + "' ";
      return "Unhandled operation '" + text + "' on effect #" + std::to_string(effect_id);
    case VMErrorKind::DivisionByZero: return "Division by zero";
    case VMErrorKind::AssertionFailed: return "Assertion failed: " + text;
    case VMErrorKind::NoMatchingClause: return "No matching clause";
  }
  // Reached only for a value outside the enumerators. Without a default case, the compiler can
  // warn when a new kind has no text.
  return "";
}

std::string_view VMError::error_type() const { return kKeywords[tag()]; }

std::vector<VMStackFrame> build_stack_trace(std::span<const CallFrame> frames,
                                            std::span<const Prototype> prototypes,
                                            const Interner& interner) {
  std::vector<VMStackFrame> trace;
  trace.reserve(frames.size());
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    VMStackFrame entry;
    // A native frame's proto_idx is UINT32_MAX, so it fails this test and leaves an entry without
    // name or span. The entry is still pushed, keeping one per frame.
    if (it->proto_idx < prototypes.size()) {
      const Prototype& p = prototypes[it->proto_idx];
      if (p.name) entry.name = std::string(interner.text(*p.name));
      // ip already points past the instruction being run: at ip 12 the lookup uses 11. At 0 the
      // subtraction would wrap to UINT32_MAX, so 0 itself is looked up.
      if (auto s = p.span_for_ip(it->ip == 0 ? 0 : it->ip - 1)) entry.span = s->to_span();
    }
    trace.push_back(std::move(entry));
  }
  return trace;
}

}  // namespace qv
