// read-string: a value of the language read from text.
#pragma once
#include "natives/native_table.hpp"

namespace qv {

NativeResult native_read_string(VM& vm, NativeArgs args);

}  // namespace qv
