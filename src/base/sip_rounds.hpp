// The SipHash rounds and finish, over one 64-bit word or over lanes of them
// (a GCC vector of four or eight words, one message a lane): SipHasher13 and the
// side-by-side hashing (siphash_lanes.cpp) share them.
#pragma once
#include <bit>
#include <cstdint>
#include <type_traits>

namespace qv::sip {

inline constexpr uint64_t kV0 = 0x736f6d6570736575ULL, kV1 = 0x646f72616e646f6dULL,
                          kV2 = 0x6c7967656e657261ULL, kV3 = 0x7465646279746573ULL;

// Four words side by side, and the same 32 bytes seen as 32-bit and 8-bit
// parts.
using Lanes = uint64_t __attribute__((vector_size(32)));
using Halves = uint32_t __attribute__((vector_size(32)));
using Bytes = uint8_t __attribute__((vector_size(32)));
// Eight words side by side, for 512-bit registers.
using Lanes8 = uint64_t __attribute__((vector_size(64)));

// A vector turns by 32 or 16 bits with one shuffle of its 32-bit or 8-bit
// parts (little-endian lanes) instead of two shifts and an or.
template <int B, class W>
[[gnu::always_inline]] inline W rotl(W x) {
  if constexpr (std::is_same_v<W, uint64_t>) {
    return std::rotl(x, B);
  } else if constexpr (std::is_same_v<W, Lanes8>) {
    return (x << B) | (x >> (64 - B));  // one instruction where there are such registers
  } else if constexpr (B == 32) {
    constexpr Halves swap = {1, 0, 3, 2, 5, 4, 7, 6};
    return reinterpret_cast<W>(__builtin_shuffle(reinterpret_cast<Halves>(x), swap));
  } else if constexpr (B == 16) {
    constexpr Bytes turn = {6,  7,  0,  1,  2,  3,  4,  5,  14, 15, 8,  9,  10, 11, 12, 13,
                            22, 23, 16, 17, 18, 19, 20, 21, 30, 31, 24, 25, 26, 27, 28, 29};
    return reinterpret_cast<W>(__builtin_shuffle(reinterpret_cast<Bytes>(x), turn));
  } else {
    return (x << B) | (x >> (64 - B));
  }
}

template <class W>
[[gnu::always_inline]] inline void round(W& v0, W& v1, W& v2, W& v3) {
  v0 += v1; v1 = rotl<13>(v1); v1 ^= v0; v0 = rotl<32>(v0);
  v2 += v3; v3 = rotl<16>(v3); v3 ^= v2;
  v0 += v3; v3 = rotl<21>(v3); v3 ^= v0;
  v2 += v1; v1 = rotl<17>(v1); v1 ^= v2; v2 = rotl<32>(v2);
}

// One compression round of the message word m.
template <class W>
[[gnu::always_inline]] inline void compress(W& v0, W& v1, W& v2, W& v3, W m) {
  v3 ^= m;
  round(v0, v1, v2, v3);
  v0 ^= m;
}

// SipHash-1-3's end: the last block b (the bytes left, the length in the
// top byte), then three rounds.
template <class W>
[[gnu::always_inline]] inline W finish(W v0, W v1, W v2, W v3, W b) {
  compress(v0, v1, v2, v3, b);
  v2 ^= 0xff;
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace qv::sip
