// The effect native (effects.cpp): __make_effect__, which an (effect ...)
// form compiles to. effect? is among the type predicates.
#pragma once
#include "natives/native_table.hpp"

namespace qv {

NativeResult native_make_effect(VM& vm, NativeArgs args);

}  // namespace qv
