// The natives that call back into the language (higher_order.cpp): stepping
// natives, which answer each call they make to the machine (see
// vm/native.hpp). sort and sort-by are in sorting.hpp.
#pragma once
#include "natives/native_table.hpp"

namespace qv {

Result<NativeStep, VMError> native_apply(VM& vm, NativeFrame& frame);
Result<NativeStep, VMError> native_hof_map(VM& vm, NativeFrame& frame);
Result<NativeStep, VMError> native_filter(VM& vm, NativeFrame& frame);
Result<NativeStep, VMError> native_reduce(VM& vm, NativeFrame& frame);
Result<NativeStep, VMError> native_swap(VM& vm, NativeFrame& frame);

}  // namespace qv
