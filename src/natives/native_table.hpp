// The built-in native table (table.cpp): rows of language name,
// documentation text and function. Each family of natives declares its
// functions in a header of its own (arith.hpp, coll.hpp, math.hpp, ...),
// which includes this one for the calling convention.
#pragma once
#include <span>

#include "heap/native_rows.hpp"
#include "vm/native.hpp"

namespace qv {

// The rows, in order, for the machine's constructor.
std::span<const NativeEntry> builtin_natives();

// (__distinct v): the elements of vector v that no earlier element equals,
// in order; behind the library's distinct. It is no row of the table: the
// runtime registers it as a host native before it loads the library
// (distinct.cpp).
NativeResult native_distinct_vector(VM& vm, NativeArgs args);

}  // namespace qv
