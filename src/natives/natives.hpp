// The native functions behind the rows of the native table, by family. Each
// follows the calling convention of NativeFunc.
#pragma once
#include "natives/native_table.hpp"

namespace qv {

// Collections (collections.cpp).
NativeResult native_nth(VM& vm, NativeArgs args);
NativeResult native_first(VM& vm, NativeArgs args);
NativeResult native_rest(VM& vm, NativeArgs args);
NativeResult native_cons(VM& vm, NativeArgs args);
NativeResult native_get(VM& vm, NativeArgs args);
NativeResult native_drop(VM& vm, NativeArgs args);
NativeResult native_list_constructor(VM& vm, NativeArgs args);
NativeResult native_concat(VM& vm, NativeArgs args);
NativeResult native_vec(VM& vm, NativeArgs args);

// Strings and printing (strings.cpp).
NativeResult native_str(VM& vm, NativeArgs args);
NativeResult native_pr_str(VM& vm, NativeArgs args);

// Numbers (numbers.cpp).
NativeResult native_mod(VM& vm, NativeArgs args);

// Higher-order natives (higher_order.cpp).
Result<NativeStep, VMError> native_apply(VM& vm, NativeFrame& frame);
Result<NativeStep, VMError> native_hof_map(VM& vm, NativeFrame& frame);
Result<NativeStep, VMError> native_filter(VM& vm, NativeFrame& frame);
Result<NativeStep, VMError> native_reduce(VM& vm, NativeFrame& frame);
Result<NativeStep, VMError> native_swap(VM& vm, NativeFrame& frame);

// Effects (effects.cpp).
NativeResult native_make_effect(VM& vm, NativeArgs args);

// Internal natives that compiled code calls by name (internal.cpp).
NativeResult native_assert_failed(VM& vm, NativeArgs args);

}  // namespace qv
