// The rows of the native table that compiled code calls by number
// (destructuring), fixed by the table's order.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qv {

inline constexpr size_t kNativeCount = 159;
inline constexpr uint16_t kNativeNth = 0;
inline constexpr uint16_t kNativeGet = 8;
inline constexpr uint16_t kNativeDrop = 67;

}  // namespace qv
