// Conversions between embedding values and a machine's runtime values.
#pragma once
#include "base/result.hpp"
#include "embed/error.hpp"
#include "embed/runtime_api.hpp"
#include "embed/value.hpp"

namespace qv::embed {

// Places a value into the machine: strings as new string objects, keywords
// and symbols interned, lists, vectors, maps and sets hash-consed (their
// elements first), map keys and set elements canonicalised, an Opaque as nil.
// Collection is held off for the whole conversion, so nothing it has made can
// be freed before it returns; the caller roots the result (a global, the
// value stack) before the machine allocates again with collection allowed.
VMValue to_vm(VM& vm, const Value& v);

// Copies a runtime value out of the machine, the whole structure at once.
// Objects without a Python form become Opaque names; a reference to a freed
// object becomes nil. Fails (Error::nesting) only for collections nested
// deeper than kMaxNesting.
Result<Value, Error> from_vm(const VM& vm, VMValue v);

}  // namespace qv::embed
