#include "heap/value.hpp"

#include <bit>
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
