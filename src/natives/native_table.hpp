// The built-in native table: 159 rows of language name, documentation text
// and function, in a fixed order. A row's index is the native's identity: the
// payload of a NativeFn value and the operand of CallNative.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "heap/error.hpp"
#include "heap/value.hpp"

namespace qv {

class VM;

using NativeArgs = std::span<const VMValue>;
using NativeResult = Result<VMValue, VMError>;
// A native takes the machine and the arguments in call order.
using NativeFunc = NativeResult (*)(VM& vm, NativeArgs args);

struct NativeEntry {
  std::string_view name;  // the language name, bound as a global
  std::string_view doc;   // empty for the internal rows
  NativeFunc func;
};

inline constexpr size_t kNativeCount = 159;
// Rows that compiled code calls by number.
inline constexpr uint16_t kNativeNth = 0;
inline constexpr uint16_t kNativeGet = 8;
inline constexpr uint16_t kNativeDrop = 67;

std::vector<NativeEntry> build_native_table();

}  // namespace qv
