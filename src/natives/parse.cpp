// Number parsing: the whole text must be the number, with no spaces,
// prefixes or separators; anything else gives nil, never an error.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "natives/args.hpp"
#include "natives/math.hpp"
#include "vm/vm.hpp"

namespace qv {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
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
  return text::parse_float(s);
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
  if (radix < 2 || radix > 36) return VMValue::nil();
  std::optional<int64_t> n = text::parse_int(text->view(), static_cast<int>(radix));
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
