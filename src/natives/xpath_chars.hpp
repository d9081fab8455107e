// The Unicode character classes that xpath identifiers are made of.
#pragma once

namespace qv::xpath {

// The Alphabetic property.
bool is_alphabetic(char32_t cp);
// The general categories Nd, Nl and No.
bool is_numeric(char32_t cp);

}  // namespace qv::xpath
