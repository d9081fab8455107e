// The hash that a Keyword shows the host: SipHash-1-3 with zero keys over the
// name's UTF-8 bytes and the byte 0xFF, cut to the host's hash width (the low
// 32 bits on a 32-bit host, read as a signed number), -1 becoming -2 (the
// host reserves -1 for failure). The same in every run.
#pragma once
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "base/siphash.hpp"

namespace qv::embed {

inline uint64_t keyword_hash64(std::string_view name) {
  SipHasher13 h;
  h.write(name);
  h.write_u8(0xFF);
  return h.finish();
}

// Keeps the low bits that fit HashT, as two's complement.
template <class HashT>
  requires std::is_signed_v<HashT> && std::is_integral_v<HashT>
HashT truncate_hash(uint64_t h) {
  auto r = static_cast<HashT>(static_cast<std::make_unsigned_t<HashT>>(h));
  return r == -1 ? HashT{-2} : r;
}

}  // namespace qv::embed
