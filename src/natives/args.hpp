// Argument helpers shared by the natives: the four argument-count rules and
// the readers of argument kinds with their shared error texts.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "base/shared_string.hpp"
#include "heap/error.hpp"
#include "heap/value.hpp"
#include "natives/native_table.hpp"

namespace qv {

// The arity error of a native; `got` keeps the low 8 bits of the count.
inline VMError arity_error(size_t expected, size_t got) {
  return VMError::arity(static_cast<uint8_t>(expected), static_cast<uint8_t>(got & 0xFF));
}

// Each gives the error to return when the count breaks the rule, else nothing.
inline std::optional<VMError> check_exact(NativeArgs args, size_t n) {
  if (args.size() != n) return arity_error(n, args.size());
  return std::nullopt;
}
inline std::optional<VMError> check_min(NativeArgs args, size_t n) {
  if (args.size() < n) return arity_error(n, args.size());
  return std::nullopt;
}
// A count outside lo..hi names the lower bound.
inline std::optional<VMError> check_range(NativeArgs args, size_t lo, size_t hi) {
  if (args.size() < lo || args.size() > hi) return arity_error(lo, args.size());
  return std::nullopt;
}

inline std::unexpected<VMError> type_error(std::string_view text) {
  return fail(VMError::type_error(text));
}

// The text of a live string object (sharing its storage), or the TypeError
// "expected a string".
Result<SharedString, VMError> get_string(const VM& vm, VMValue v);

}  // namespace qv
