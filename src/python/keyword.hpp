// quorvel.Keyword: the Python form of a keyword, a name that never changes
// after construction (no colon handling, no validation). Usable from any
// thread.
#pragma once
#include "python/py.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::py {

// The type object, made on first use; nullptr with the Python error set if
// making it fails.
PyTypeObject* keyword_type();
// A new Keyword with that name.
PyObject* make_keyword(std::string_view name);
// The name of a Keyword instance; nothing for any other object.
std::optional<std::string_view> keyword_name(PyObject* obj);

// A Keyword's name and the number an engine's interner last gave it, kept
// in the object: 0 at first, then whatever was stored last, by any engine.
// Only a number whose text in the interner at hand equals the name is that
// interner's number for it.
struct KeywordRef {
  std::string_view name;
  uint32_t* number_hint;
};
std::optional<KeywordRef> keyword_ref(PyObject* obj);

}  // namespace qv::py
