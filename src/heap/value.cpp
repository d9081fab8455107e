#include "heap/value.hpp"

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <random>

#include "base/hash_mix.hpp"
#include "base/text.hpp"

namespace qv {
namespace {

// The per-process key of VMValueHash, drawn once from the system's entropy.
uint64_t process_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  return seed;
}

uint64_t combine(VTag tag, uint64_t w1, uint64_t w2 = 0) {
  uint64_t h = mix64(process_seed() ^ (uint64_t{static_cast<uint8_t>(tag)} * 0x9E3779B97F4A7C15ULL) ^ w1);
  return mix64(h ^ w2);
}

}  // namespace

uint64_t VMValueHash::operator()(const VMValue& v) const {
  switch (v.tag()) {
    case VTag::Nil: return combine(v.tag(), 0);
    case VTag::Bool: return combine(v.tag(), v.b() ? 1 : 0);
    case VTag::Int: return combine(v.tag(), static_cast<uint64_t>(v.i()));
    case VTag::Float: {
      // 0.0 == -0.0 under VMValueEq, so both hash as 0.0.
      double d = v.f() == 0.0 ? 0.0 : v.f();
      return combine(v.tag(), std::bit_cast<uint64_t>(d));
    }
    case VTag::Ratio:
      return combine(v.tag(), static_cast<uint64_t>(v.numer()), static_cast<uint64_t>(v.denom()));
    case VTag::Symbol:
    case VTag::Keyword: return combine(v.tag(), v.id());
    case VTag::HeapRef: return combine(v.tag(), v.key().index, v.key().version);
    case VTag::NativeFn: return combine(v.tag(), v.native_index());
  }
  return 0;
}

namespace {

constexpr int64_t kExactInDouble = int64_t{1} << 53;
constexpr double kTwoTo63 = 9223372036854775808.0;

uint64_t number_hash(double d) { return combine(VTag::Float, std::bit_cast<uint64_t>(d == 0.0 ? 0.0 : d)); }

uint64_t int_hash(int64_t i) {
  if (i >= -kExactInDouble && i <= kExactInDouble) return number_hash(static_cast<double>(i));
  return combine(VTag::Int, static_cast<uint64_t>(i));
}

}  // namespace

uint64_t ElementHash::operator()(const VMValue& v) const {
  if (v.is_int()) return int_hash(v.i());
  if (v.is_ratio()) {
    // A Ratio equals an Int only when its denominator divides its
    // numerator; it then hashes as that Int.
    const int64_t p = v.numer(), q = v.denom();
    if (q > 0 && p % q == 0) return int_hash(p / q);
    return number_hash(*v.as_float());
  }
  if (v.is_float()) return number_hash(v.f());
  return VMValueHash()(v);
}

VMValue ElementHash::float_of_big_int(const VMValue& v) {
  if (!v.is_int() || (v.i() >= -kExactInDouble && v.i() <= kExactInDouble)) return VMValue::nil();
  return VMValue::floating(static_cast<double>(v.i()));
}

ElementHash::IntRange ElementHash::big_ints_equal_to(const VMValue& v) {
  if (!v.is_float()) return {};
  const double f = v.f();
  if (!(std::fabs(f) >= static_cast<double>(kExactInDouble)) || std::fabs(f) > kTwoTo63 || f != std::trunc(f))
    return {};
  // The Ints that round to f lie within one spacing of doubles (at most
  // 2048 at this size) of it.
  constexpr int64_t kReach = 2048;
  const int64_t c = f >= kTwoTo63 ? INT64_MAX : static_cast<int64_t>(f);
  const int64_t lo = c < INT64_MIN + kReach ? INT64_MIN : c - kReach;
  const int64_t hi = c > INT64_MAX - kReach ? INT64_MAX : c + kReach;
  IntRange r{1, 0};
  for (int64_t i = lo;; ++i) {
    if (static_cast<double>(i) == f && (i < -kExactInDouble || i > kExactInDouble)) {
      if (r.first > r.last) r.first = i;
      r.last = i;
    }
    if (i == hi) break;
  }
  return r;
}

std::string debug_text(const HeapKey& k) {
  return "HeapKey(" + std::to_string(k.index) + "v" + std::to_string(k.version) + ")";
}

std::string debug_text(const VMValue& v) {
  switch (v.tag()) {
    case VTag::Nil: return "nil";
    case VTag::Bool: return v.b() ? "true" : "false";
    case VTag::Int: return std::to_string(v.i());
    case VTag::Float: return text::format_double(v.f());
    case VTag::Ratio: return std::to_string(v.numer()) + "/" + std::to_string(v.denom());
    case VTag::Symbol: return "sym(" + std::to_string(v.id()) + ")";
    case VTag::Keyword: return ":" + std::to_string(v.id());
    case VTag::HeapRef: return "heap(" + debug_text(v.key()) + ")";
    case VTag::NativeFn: return "native(" + std::to_string(v.native_index()) + ")";
  }
  return "";
}

}  // namespace qv
