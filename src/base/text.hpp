// Text helpers shared by the reader, the printers and the natives:
// UTF-8 decoding, the Unicode White_Space set, number parsing and the
// shortest round-trip formatting of doubles.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::text {

// One decoded character: its code point and its length in bytes. Invalid or
// truncated UTF-8 decodes as U+FFFD with length 1.
struct Decoded {
  char32_t cp;
  size_t len;
};
// Precondition: pos < s.size().
Decoded decode_utf8(std::string_view s, size_t pos);
// Appends the UTF-8 encoding of cp (of U+FFFD for a surrogate or a value
// above U+10FFFF).
void append_utf8(std::string& out, char32_t cp);
// Number of characters (as decode_utf8 counts them).
size_t char_count(std::string_view s);
// Byte offset of the character with the given index, or s.size() when the
// string has fewer characters.
size_t byte_offset_of_char(std::string_view s, size_t char_index);

// The Unicode White_Space property (tab, LF, VT, FF, CR, space, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t cp);

// Decimal floating-point text: an optional sign, digits with an optional
// fraction (".5" and "1." included), an optional exponent, at least one
// digit. Nothing else is accepted (no "inf", no "nan", no hex). The nearest
// double; a value beyond the double range gives an infinity of its sign, one
// too small gives a zero of its sign.
std::optional<double> parse_float(std::string_view s);

// Integer text in a radix from 2 to 36: an optional '+' or '-', then one or
// more digits of the base (letters of either case above 9). Nothing when the
// text does not match or the value leaves the signed 64-bit range.
std::optional<int64_t> parse_int(std::string_view s, int radix = 10);

// The shortest decimal digits that read back as d, laid out without an
// exponent: "NaN", "inf", "-inf", "0", "-0", "1.5", "100",
// "1000000000000000000000" (1e21), "0.0000001" (1e-7).
std::string format_double(double d);

}  // namespace qv::text
