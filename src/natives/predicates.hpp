// Atoms, the native `type` and the type predicates.
#pragma once
#include "natives/native_table.hpp"

namespace qv {

// Atoms (atoms.cpp): the language's one mutable cell. swap! lives with the
// natives that call back into the language.
NativeResult native_atom(VM& vm, NativeArgs args);
NativeResult native_deref(VM& vm, NativeArgs args);
NativeResult native_reset(VM& vm, NativeArgs args);

// (type x): a keyword naming x's kind (predicates.cpp).
NativeResult native_type(VM& vm, NativeArgs args);

// Type predicates (predicates.cpp). Those from nil? to ratio? take any
// number of operands, look at the first only and answer false without one; a
// reference to a freed slot satisfies none of them.
NativeResult native_nil(VM& vm, NativeArgs args);
NativeResult native_number(VM& vm, NativeArgs args);
NativeResult native_string(VM& vm, NativeArgs args);
NativeResult native_keyword_pred(VM& vm, NativeArgs args);
NativeResult native_symbol_pred(VM& vm, NativeArgs args);
NativeResult native_fn(VM& vm, NativeArgs args);
// Bound to both list? and seq?.
NativeResult native_list(VM& vm, NativeArgs args);
NativeResult native_vector(VM& vm, NativeArgs args);
NativeResult native_map(VM& vm, NativeArgs args);
NativeResult native_set(VM& vm, NativeArgs args);
NativeResult native_coll(VM& vm, NativeArgs args);
NativeResult native_ratio_pred(VM& vm, NativeArgs args);
NativeResult native_effect_pred(VM& vm, NativeArgs args);
NativeResult native_int_pred(VM& vm, NativeArgs args);
NativeResult native_float_pred(VM& vm, NativeArgs args);
// True for a live optic and for every keyword, which serves as a key optic.
NativeResult native_optic_pred(VM& vm, NativeArgs args);

}  // namespace qv
