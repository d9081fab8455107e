#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace qv::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The well-formed byte sequences: the second byte's range depends on the
// lead byte so that overlong forms, surrogates and values above U+10FFFF are
// all rejected.
Decoded decode_multibyte(std::string_view s, size_t pos) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const unsigned char b0 = at(0);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1};
  }
  if (s.size() - pos < len) return {kReplacement, 1};
  if (at(1) < lo || at(1) > hi) return {kReplacement, 1};
  for (size_t i = 1; i < len; ++i) {
    if (!is_continuation(at(i))) return {kReplacement, 1};
    cp = (cp << 6) | (at(i) & 0x3F);
  }
  return {cp, len};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Value of an alphanumeric digit (0-9, a-z, A-Z), or 36 for anything else.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 36;
}

// The pieces of a decimal float found by the grammar check.
struct FloatShape {
  bool negative = false;
  size_t body = 0;            // where the unsigned mantissa starts
  bool nonzero = false;       // some mantissa digit is not 0
  int64_t magnitude = 0;      // the value is 0.D... times 10^magnitude
};

// Checks [sign] digits [. digits] [(e|E) [sign] digits] with at least one
// mantissa digit, and works out the rough magnitude for out-of-range results.
// Digit and exponent counts saturate at 2^40, far beyond any double.
std::optional<FloatShape> float_shape(std::string_view s) {
  FloatShape f;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) f.negative = s[i++] == '-';
  f.body = i;
  size_t digits = 0;
  int64_t int_digits = 0;       // integer digits from the first nonzero one
  int64_t leading_zeros = 0;    // fraction zeros before the first nonzero digit
  bool in_fraction = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.' && !in_fraction) {
      in_fraction = true;
      continue;
    }
    if (!is_digit(c)) break;
    ++digits;
    if (c != '0') f.nonzero = true;
    if (!in_fraction && f.nonzero) int_digits = std::min<int64_t>(int_digits + 1, int64_t{1} << 40);
    if (in_fraction && !f.nonzero) leading_zeros = std::min<int64_t>(leading_zeros + 1, int64_t{1} << 40);
  }
  if (digits == 0) return std::nullopt;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    const size_t exp_start = i;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      exponent = std::min<int64_t>(exponent * 10 + (s[i] - '0'), int64_t{1} << 40);
    }
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;
  f.magnitude = (int_digits > 0 ? int_digits : -leading_zeros) + exponent;
  return f;
}

}  // namespace

Decoded decode_utf8(std::string_view s, size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  return decode_multibyte(s, pos);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  const auto byte = [&](char32_t v) { out.push_back(static_cast<char>(v)); };
  if (cp < 0x80) {
    byte(cp);
  } else if (cp < 0x800) {
    byte(0xC0 | (cp >> 6));
    byte(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    byte(0xE0 | (cp >> 12));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  } else {
    byte(0xF0 | (cp >> 18));
    byte(0x80 | ((cp >> 12) & 0x3F));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  }
}

namespace {

// Number of ASCII bytes from pos on, eight at a time (a whole run of ASCII
// characters is as many characters as bytes).
size_t ascii_run(std::string_view s, size_t pos, size_t limit) {
  size_t start = pos;
  while (limit - (pos - start) >= 8 && s.size() - pos >= 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + pos, 8);
    if (word & 0x8080808080808080ULL) break;
    pos += 8;
  }
  return pos - start;
}

}  // namespace

size_t char_count(std::string_view s) {
  size_t n = 0, pos = 0;
  while (pos < s.size()) {
    size_t run = ascii_run(s, pos, SIZE_MAX);
    pos += run;
    n += run;
    if (pos < s.size()) {
      pos += decode_utf8(s, pos).len;
      ++n;
    }
  }
  return n;
}

size_t byte_offset_of_char(std::string_view s, size_t char_index) {
  size_t pos = 0;
  for (size_t n = 0; n < char_index && pos < s.size();) {
    size_t run = ascii_run(s, pos, char_index - n);
    pos += run;
    n += run;
    if (n < char_index && pos < s.size()) {
      pos += decode_utf8(s, pos).len;
      ++n;
    }
  }
  return pos;
}

bool is_white_space(char32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::optional<double> parse_float(std::string_view s) {
  const auto shape = float_shape(s);
  if (!shape) return std::nullopt;
  const char* first = s.data() + shape->body;
  const char* last = s.data() + s.size();
  double value = 0;
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: pick by where the first
    // significant digit sits.
    value = shape->nonzero && shape->magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != last) {
    return std::nullopt;  // not expected after the grammar check
  }
  return shape->negative ? -value : value;
}

std::optional<int64_t> parse_int(std::string_view s, int radix) {
  if (radix < 2 || radix > 36) return std::nullopt;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j) {
    if (digit_value(s[j]) >= radix) return std::nullopt;
  }
  // from_chars takes a '-' itself (so the most negative value parses) but
  // no '+'.
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  const char* last = s.data() + s.size();
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(first, last, value, radix);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";

  // Shortest round-trip digits in the form [-]D[.DDD]e(+|-)XX.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (is_digit(c)) digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

  std::string out;
  if (d < 0) out.push_back('-');
  const long point = exponent + 1;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace qv::text
