// The optic natives: reading (view, view-all), updating (over, sett), the
// constructors and the xpath query language. Each follows the calling
// convention of NativeFunc.
#pragma once
#include "natives/native_table.hpp"

namespace qv {

// Reading (optics_view_step.cpp, optics_view_all_step.cpp, optics_view.cpp).
Result<NativeStep, VMError> native_view(VM& vm, NativeFrame& frame);  // a stepping native
Result<std::optional<VMValue>, VMError> native_view_quick(VM& vm, NativeArgs args);  // its quick path
Result<NativeStep, VMError> native_view_all(VM& vm, NativeFrame& frame);  // a stepping native
Result<std::optional<VMValue>, VMError> native_view_all_quick(VM& vm, NativeArgs args);  // its quick path

// Updating (optics_over_step.cpp).
Result<NativeStep, VMError> native_over(VM& vm, NativeFrame& frame);  // a stepping native
Result<NativeStep, VMError> native_set_optic(VM& vm, NativeFrame& frame);  // a stepping native

// Constructors (optics_build.cpp).
NativeResult native_compose(VM& vm, NativeArgs args);
NativeResult native_compose_reverse(VM& vm, NativeArgs args);
NativeResult native_idx(VM& vm, NativeArgs args);
NativeResult native_filtered(VM& vm, NativeArgs args);
NativeResult native_slice(VM& vm, NativeArgs args);
NativeResult native_when(VM& vm, NativeArgs args);
NativeResult native_first_optic(VM& vm, NativeArgs args);
NativeResult native_lens(VM& vm, NativeArgs args);

// The xpath query language (xpath.cpp).
NativeResult native_xpath(VM& vm, NativeArgs args);

}  // namespace qv
