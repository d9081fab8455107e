// quorvel.Keyword: the Python form of a keyword, a name that never changes
// after construction (no colon handling, no validation). Usable from any
// thread. A C type under CPython; under PyPy a Python class that behaves
// alike (see pypy_side.hpp).
#pragma once
#include "python/py.hpp"
#include "python/py_ref.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::py {

// The type object, made on first use; nullptr with the Python error set if
// making it fails.
PyTypeObject* keyword_type();
// A new Keyword with that name.
PyObject* make_keyword(std::string_view name);
// The hash a Keyword of that name has.
Py_hash_t keyword_hash(std::string_view name);

// A Keyword's name and the number an engine's interner last gave it, kept
// in the object: 0 at first, then whatever was stored last, by any engine.
// Only a number whose text in the interner at hand equals the name is that
// interner's number for it. PyPy's Keyword gives nullptr (it keeps the
// number only in the form the marshal way writes it in; see convert.cpp).
// The name is valid while the KeywordRef lives.
struct KeywordRef {
  std::string_view name;
  uint32_t* number_hint;
  PyRef hold;  // what holds the name's text, where the Keyword does not
};
std::optional<KeywordRef> keyword_ref(PyObject* obj);

}  // namespace qv::py
