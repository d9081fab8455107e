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

// The bits of a double as a view: -0.0 is 0.0.
uint64_t view_of(double d) { return std::bit_cast<uint64_t>(d == 0.0 ? 0.0 : d); }

// How far an Int lies from the exact value of the double it equals, in
// wrapping arithmetic: 0 up to 2^53, where every Int is a double.
uint64_t int_apart(int64_t i) {
  if (i >= -kExactInDouble && i <= kExactInDouble) return 0;
  const double d = static_cast<double>(i);
  const uint64_t whole = d >= kTwoTo63 ? uint64_t{1} << 63 : static_cast<uint64_t>(static_cast<int64_t>(d));
  return static_cast<uint64_t>(i) - whole;
}

NumberPlace int_place(int64_t i) { return {view_of(static_cast<double>(i)), int_apart(i)}; }

uint64_t view_hash(uint64_t view) { return combine(VTag::Float, view); }

// The low kViewBits bits of the view's hash; the rest tell exact values
// apart.
uint64_t place_hash(const NumberPlace& p) {
  const uint64_t h = view_hash(p.view);
  if (p.apart == 0) return h;
  constexpr uint64_t kLow = (uint64_t{1} << ElementHash::kViewBits) - 1;
  return (h & kLow) | (mix64(h ^ (p.apart * 0x9E3779B97F4A7C15ULL)) & ~kLow);
}

}  // namespace

std::optional<NumberPlace> number_place(const VMValue& v) {
  switch (v.tag()) {
    case VTag::Int: return int_place(v.i());
    case VTag::Float: return NumberPlace{view_of(v.f()), 0};
    case VTag::Ratio: {
      // An integral Ratio (N/1) is the Int N; any other is a value of its
      // own, equal only to itself and to the Float of its view.
      if (v.denom() == 1) return int_place(v.numer());
      const uint64_t parts = static_cast<uint64_t>(v.numer()) * 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(v.denom());
      return NumberPlace{view_of(*v.as_float()), mix64(parts) | 1};
    }
    default: return std::nullopt;
  }
}

uint64_t number_view(const VMValue& v) {
  if (v.is_int()) return std::bit_cast<uint64_t>(static_cast<double>(v.i()));  // never -0.0
  if (v.is_float()) return view_of(v.f());
  return number_place(v)->view;
}

uint64_t ElementHash::number_hash(const VMValue& v) {
  if (v.is_int() && v.i() >= -kExactInDouble && v.i() <= kExactInDouble)
    return view_hash(view_of(static_cast<double>(v.i())));
  return place_hash(*number_place(v));
}

std::optional<uint64_t> ElementHash::view_hash_apart(const VMValue& v) {
  const std::optional<NumberPlace> p = number_place(v);
  if (!p || p->apart == 0) return std::nullopt;
  return view_hash(p->view);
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
