// read-string and the internal natives that compiled code and the runtime
// call by name (assert-failed is declared in natives.hpp).
#pragma once
#include "natives/native_table.hpp"

namespace qv {

// (read_string.cpp)
NativeResult native_read_string(VM& vm, NativeArgs args);

// (internal_calls.cpp)
NativeResult native_subvec(VM& vm, NativeArgs args);
NativeResult native_throw_arity(VM& vm, NativeArgs args);

}  // namespace qv
