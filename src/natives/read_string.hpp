// read-string: a value of the language read from text.
#pragma once
#include "natives/native_table.hpp"
#include "reader/value.hpp"

namespace qv {

NativeResult native_read_string(VM& vm, NativeArgs args);

// The runtime value of a form as the reader gives it, with or without
// spans, its map and set literals filled by the reader or left unfilled
// (Reader::keep_items_unfilled): the same value either way. Pays the
// machine's budget as it goes; collection must be held off meanwhile.
NativeResult read_form_value(VM& vm, const Value& form);

}  // namespace qv
