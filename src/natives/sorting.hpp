// Sorting natives: sort (natural order of numbers, or a comparison function)
// and sort-by (natural order of the keys a key function computes). Both give
// a new list and stay sound for any comparison function.
#pragma once
#include "natives/native_table.hpp"

namespace qv {

Result<NativeStep, VMError> native_sort(VM& vm, NativeFrame& frame);
Result<NativeStep, VMError> native_sort_by(VM& vm, NativeFrame& frame);

}  // namespace qv
