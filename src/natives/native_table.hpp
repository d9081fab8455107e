// The built-in native table: 159 rows of language name, documentation text
// and function, in a fixed order. A row's index is the native's identity: the
// payload of a NativeFn value and the operand of CallNative.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "compiler/native_rows.hpp"
#include "vm/native.hpp"

namespace qv {


// The rows, in order, for VM's constructor.
std::span<const NativeEntry> builtin_natives();

}  // namespace qv
