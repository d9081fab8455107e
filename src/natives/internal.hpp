// The internal natives that compiled code calls by name (internal.cpp):
// assert-failed, __subvec and __throw-arity.
#pragma once
#include "natives/native_table.hpp"

namespace qv {

NativeResult native_assert_failed(VM& vm, NativeArgs args);
NativeResult native_subvec(VM& vm, NativeArgs args);
NativeResult native_throw_arity(VM& vm, NativeArgs args);

}  // namespace qv
