// Number parsing: the whole text must be the number, with no spaces,
// prefixes or separators; anything else gives nil, never an error.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "natives/args.hpp"
#include "natives/math.hpp"
#include "vm/vm.hpp"

namespace qv {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// An optional sign and one or more digits of the radix, fitting a signed
// 64-bit integer (the least one included).
std::optional<int64_t> parse_integer(std::string_view s, int64_t radix) {
  if (radix < 2 || radix > 36) return std::nullopt;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const uint64_t limit = uint64_t{1} << 63;  // the magnitude of the least integer
  const uint64_t base = static_cast<uint64_t>(radix);
  uint64_t m = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(digit_value(c));
    if (d >= base) return std::nullopt;
    if (m > (limit - d) / base) return std::nullopt;
    m = m * base + d;
  }
  if (!negative && m == limit) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

size_t count_digits(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i - from;
}

// E with the value of a number that matched the grammar in [10^(E-1), 10^E)
// (saturating), to tell an overflow from an underflow.
int64_t leading_exponent(std::string_view s) {
  size_t i = 0;
  int64_t e10 = 0;
  bool seen = false, point = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      point = true;
    } else if (!seen && s[i] == '0') {
      if (point) --e10;
    } else {
      seen = true;
      if (!point) ++e10;
    }
  }
  int64_t exp = 0;
  if (i < s.size()) {
    std::from_chars_result r = std::from_chars(s.data() + i + 1 + (s[i + 1] == '+'), s.data() + s.size(), exp);
    if (r.ec == std::errc::result_out_of_range) exp = s[i + 1] == '-' ? -(int64_t{1} << 40) : (int64_t{1} << 40);
  }
  return e10 + exp;
}

// A decimal number (digits with an optional point, at least one digit, an
// optional exponent) or one of the words inf, infinity and nan in any case,
// after an optional sign; the nearest double.
std::optional<double> parse_decimal(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  if (equals_ignoring_case(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  size_t i = count_digits(body, 0);
  size_t mantissa_digits = i;
  if (i < body.size() && body[i] == '.') {
    const size_t frac = count_digits(body, i + 1);
    mantissa_digits += frac;
    i += 1 + frac;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    size_t j = i + 1;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    const size_t exp_digits = count_digits(body, j);
    if (exp_digits == 0) return std::nullopt;
    i = j + exp_digits;
  }
  if (i != body.size()) return std::nullopt;
  double d = 0;
  std::from_chars_result r = std::from_chars(body.data(), body.data() + body.size(), d);
  if (r.ec == std::errc::result_out_of_range)
    d = leading_exponent(body) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return sign * d;
}

}  // namespace

// (parse-int s [radix]): the radix is 10 when absent; one outside 2..36
// gives nil, as text that does not parse does.
NativeResult native_parse_int(VM& vm, NativeArgs args) {
  if (auto e = check_range(args, 1, 2)) return fail(*e);
  Result<SharedString, VMError> text = get_string(vm, args[0]);
  if (!text) return fail(text.error());
  int64_t radix = 10;
  if (args.size() == 2) {
    if (!args[1].is_int()) return type_error("radix must be integer");
    radix = args[1].i();
  }
  std::optional<int64_t> n = parse_integer(text->view(), radix);
  return n ? VMValue::integer(*n) : VMValue::nil();
}

// (parse-double s)
NativeResult native_parse_double(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 1)) return fail(*e);
  Result<SharedString, VMError> text = get_string(vm, args[0]);
  if (!text) return fail(text.error());
  std::optional<double> d = parse_decimal(text->view());
  return d ? VMValue::floating(*d) : VMValue::nil();
}

}  // namespace qv
