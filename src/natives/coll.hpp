// The collection natives (collections.cpp, sequences.cpp, building.cpp) and
// the helpers they share.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/shared_string.hpp"
#include "heap/collection_limit.hpp"
#include "heap/value.hpp"
#include "natives/native_table.hpp"
#include "vm/vm.hpp"

namespace qv {

inline VMError collection_too_large() { return VMError::value_error("collection too large"); }

// The number of elements of a list, vector, set or map; 0 for anything else.
uint64_t element_count(const VM& vm, VMValue coll);

// A count argument clamped to 0..len (a negative count counts as 0),
// compared in 64 bits.
size_t clamp_count(int64_t n, size_t len);

// Appends a new one-character string for each character of s after the
// first `skip` characters, asking the host in between (its halt ends the
// walk). The strings are fresh objects: the caller holds collection off
// while it keeps them.
Result<void, VMError> push_chars(VM& vm, const SharedString& s, uint64_t skip, VVec& out);

// Ends a build that the host halted: what was built so far goes to the heap,
// unreachable, for the collector to free, since freeing millions of elements
// here would hold the halt up. Answers the halt's error.
std::unexpected<VMError> abandon_build(VM& vm, VVec built, VMError why);

// A vector of [first, last), built paying the machine's budget (a build of
// millions of elements takes a while); the halt's error when the budget
// stopped it, what was built abandoned as above.
template <class It>
Result<VVec, VMError> paid_vector(VM& vm, It first, It last) {
  VVec items = VVec::from_range(first, last, vm.heap.budget());
  if (stopped(vm.heap.budget())) return abandon_build(vm, std::move(items), vm.host.halt_error());
  return items;
}

// Element access (collections.cpp).
NativeResult native_nth(VM& vm, NativeArgs args);
NativeResult native_first(VM& vm, NativeArgs args);
NativeResult native_get(VM& vm, NativeArgs args);
NativeResult native_last(VM& vm, NativeArgs args);
NativeResult native_contains(VM& vm, NativeArgs args);
NativeResult native_count(VM& vm, NativeArgs args);
NativeResult native_empty(VM& vm, NativeArgs args);

// Whether some element of the set equals the key by the language's
// equality (collections.cpp).
bool set_has(VM& vm, const VSet& set, VMValue key);

// Sequences (sequences.cpp).
NativeResult native_rest(VM& vm, NativeArgs args);
NativeResult native_cons(VM& vm, NativeArgs args);
NativeResult native_drop(VM& vm, NativeArgs args);
NativeResult native_list_constructor(VM& vm, NativeArgs args);
NativeResult native_concat(VM& vm, NativeArgs args);
NativeResult native_vec(VM& vm, NativeArgs args);
NativeResult native_seq(VM& vm, NativeArgs args);
NativeResult native_take(VM& vm, NativeArgs args);
NativeResult native_drop_last(VM& vm, NativeArgs args);
NativeResult native_reverse(VM& vm, NativeArgs args);
NativeResult native_range(VM& vm, NativeArgs args);
NativeResult native_repeat(VM& vm, NativeArgs args);
NativeResult native_vector_constructor(VM& vm, NativeArgs args);

// Maps, sets and building (building.cpp).
NativeResult native_assoc(VM& vm, NativeArgs args);
NativeResult native_dissoc(VM& vm, NativeArgs args);
NativeResult native_keys(VM& vm, NativeArgs args);
NativeResult native_vals(VM& vm, NativeArgs args);
NativeResult native_hash_map(VM& vm, NativeArgs args);
NativeResult native_hash_set(VM& vm, NativeArgs args);
NativeResult native_set_constructor(VM& vm, NativeArgs args);
NativeResult native_conj(VM& vm, NativeArgs args);
NativeResult native_into(VM& vm, NativeArgs args);
NativeResult native_empty_coll(VM& vm, NativeArgs args);

}  // namespace qv
