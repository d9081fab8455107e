// Conversion of data between source values and the machine's values, for
// macros: the argument forms of a macro call go into the machine, the
// expansion comes back as a form. Both directions recurse along the nesting
// of the data, bounded by the compiler's nesting limit.
#pragma once
#include <string>

#include "base/result.hpp"
#include "compiler/compile_error.hpp"
#include "heap/value.hpp"
#include "reader/value.hpp"
#include "vm/vm.hpp"

namespace qv {

// Source data as a machine value. Strings and collections become new
// objects in the machine's heap, stored without collecting (map keys and set
// elements hash-consed, as the machine looks keys up); symbols and keywords
// are interned. Native functions, optics, effects and atoms cannot be
// quoted.
Result<VMValue, CompileError> source_to_machine(VM& vm, const Value& form);

// A machine value as source data without spans. Symbol and keyword texts
// are split at their first "/" into namespace and name ("/" alone is a
// name). Fails for values that have no source form: closures, templates,
// continuations, atoms, optics, effects, variants and native functions.
Result<Value, std::string> machine_to_source(const VM& vm, VMValue v);

}  // namespace qv
