// The two printers of runtime values. The display form is for people: strings
// as their raw text, nil as nothing, collections as a placeholder naming their
// kind. The readable form writes strings quoted and escaped, nil as "nil", and
// lists, vectors, sets and maps element by element in the reader's syntax.
// Both print variant instances in full and never fail; nesting of any depth
// is walked with an explicit stack.
#pragma once
#include <string>
#include <string_view>

#include "heap/heap_object.hpp"
#include "heap/value.hpp"

namespace qv {

class VM;

std::string value_to_string(const VM& vm, VMValue v);
std::string value_to_pr_string(const VM& vm, VMValue v);

// Appends the display (pr false) or readable (pr true) form of v to out;
// false, with a partial text in out, once out has grown beyond limit bytes.
// However much the value's shared parts unfold, out stays near the limit.
bool append_printed(const VM& vm, VMValue v, bool pr, std::string& out, size_t limit);

// Doubles every backslash, then puts a backslash before every double quote;
// nothing else is escaped.
std::string escape_string(std::string_view s);

// "#Type/Variant" or "#Type/Variant{field: value, ...}", the field values in
// the readable form when pr is true, in the display form otherwise;
// "<unknown-variant>" when the type is not registered.
std::string variant_to_string(const VM& vm, const VariantInstance& inst, bool pr);

}  // namespace qv
