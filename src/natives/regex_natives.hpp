// Regular-expression natives: compiling patterns, searching strings and
// replacing the occurrences of a literal string or a regular expression.
// Results are match texts, the whole input or rewritten strings; positions
// and groups never leave these natives.
#pragma once
#include "natives/native_table.hpp"

namespace qv {

NativeResult native_re_pattern(VM& vm, NativeArgs args);
NativeResult native_re_find(VM& vm, NativeArgs args);
NativeResult native_re_matches(VM& vm, NativeArgs args);
NativeResult native_re_seq(VM& vm, NativeArgs args);
NativeResult native_replace(VM& vm, NativeArgs args);
NativeResult native_replace_first(VM& vm, NativeArgs args);

}  // namespace qv
