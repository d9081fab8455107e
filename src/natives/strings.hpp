// String and printing natives. Positions and lengths count characters
// (Unicode scalar values), never bytes.
#pragma once
#include "natives/native_table.hpp"

namespace qv {

// Building and taking apart (strings.cpp).
NativeResult native_str(VM& vm, NativeArgs args);
NativeResult native_pr_str(VM& vm, NativeArgs args);
NativeResult native_subs(VM& vm, NativeArgs args);
NativeResult native_string_length(VM& vm, NativeArgs args);
NativeResult native_split(VM& vm, NativeArgs args);
NativeResult native_join(VM& vm, NativeArgs args);
NativeResult native_format(VM& vm, NativeArgs args);
NativeResult native_trim(VM& vm, NativeArgs args);
NativeResult native_triml(VM& vm, NativeArgs args);
NativeResult native_trimr(VM& vm, NativeArgs args);
NativeResult native_starts_with(VM& vm, NativeArgs args);
NativeResult native_ends_with(VM& vm, NativeArgs args);
NativeResult native_upper_case(VM& vm, NativeArgs args);
NativeResult native_lower_case(VM& vm, NativeArgs args);

// Names: symbols, keywords and their parts (names.cpp).
NativeResult native_symbol(VM& vm, NativeArgs args);
NativeResult native_keyword(VM& vm, NativeArgs args);
NativeResult native_name(VM& vm, NativeArgs args);
NativeResult native_namespace(VM& vm, NativeArgs args);

// Writing to standard output (printing.cpp).
NativeResult native_print(VM& vm, NativeArgs args);
NativeResult native_println(VM& vm, NativeArgs args);
NativeResult native_prn(VM& vm, NativeArgs args);

}  // namespace qv
