// The runtime value of a form read from source that needs neither heap nor
// interner: nil, a boolean or a number. Quotation, read-string and the
// runtime's source values share it and convert the rest (strings, names,
// collections) each in their own way.
#pragma once
#include <optional>

#include "heap/value.hpp"
#include "reader/value.hpp"

namespace qv {

// The value of nil, a boolean, an Int, a Float or a Ratio; none for any
// other form. Metadata is looked through.
inline std::optional<VMValue> immediate_from_source(const Value& form) {
  const Value& v = form.strip_meta();
  switch (v.tag()) {
    case ValueTag::Nil: return VMValue::nil();
    case ValueTag::Bool: return VMValue::boolean(*v.as_bool());
    case ValueTag::Int: return VMValue::integer(*v.as_int());
    case ValueTag::Float: return VMValue::floating(*v.as_float());
    case ValueTag::Ratio: return VMValue::ratio(v.as_ratio()->numer, v.as_ratio()->denom);
    default: return std::nullopt;
  }
}

}  // namespace qv
