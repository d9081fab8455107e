#include "base/siphash_lanes.hpp"

#include <bit>
#include <cstring>
#include <type_traits>

namespace qv {
namespace {

constexpr uint64_t kV0 = 0x736f6d6570736575ULL, kV1 = 0x646f72616e646f6dULL, kV2 = 0x6c7967656e657261ULL,
                   kV3 = 0x7465646279746573ULL;

// Four words side by side, and the same 32 bytes seen as 32-bit and 8-bit
// parts.
using Lanes = uint64_t __attribute__((vector_size(32)));
using Halves = uint32_t __attribute__((vector_size(32)));
using Bytes = uint8_t __attribute__((vector_size(32)));

// The rounds serve a scalar word and a vector of words alike. A vector
// turns by 32 or 16 bits with one shuffle of its 32-bit or 8-bit parts
// (little-endian lanes) instead of two shifts and an or.
template <int B, class W>
[[gnu::always_inline]] inline W rotl(W x) {
  if constexpr (std::is_same_v<W, uint64_t>) {
    return std::rotl(x, B);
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
[[gnu::always_inline]] inline void sip_round(W& v0, W& v1, W& v2, W& v3) {
  v0 += v1; v1 = rotl<13>(v1); v1 ^= v0; v0 = rotl<32>(v0);
  v2 += v3; v3 = rotl<16>(v3); v3 ^= v2;
  v0 += v3; v3 = rotl<21>(v3); v3 ^= v0;
  v2 += v1; v1 = rotl<17>(v1); v1 ^= v2; v2 = rotl<32>(v2);
}

// A word, or the lanes' words, at p.
template <class W>
[[gnu::always_inline]] inline W load(const uint64_t* p) {
  W w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The hash of message i, with W a scalar or a vector whose lanes are
// messages i, i+1, ...
template <class W>
[[gnu::always_inline]] inline W sip_messages(const uint64_t* words, size_t nwords, size_t stride,
                                             const uint64_t* last, size_t i) {
  W v0 = W{} + kV0, v1 = W{} + kV1, v2 = W{} + kV2, v3 = W{} + kV3;
  for (size_t j = 0; j < nwords; ++j) {
    const W m = load<W>(words + j * stride + i);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  const W b = load<W>(last + i);
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// The hash of message i alone.
uint64_t sip_one(const uint64_t* words, size_t nwords, size_t stride, const uint64_t* last, size_t i) {
  return sip_messages<uint64_t>(words, nwords, stride, last, i);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QV_SIP_LANES 1
// Four lanes in a 256-bit register; the messages left over one at a time.
[[gnu::always_inline]] inline void sip_lanes(const uint64_t* words, size_t nwords, size_t stride,
                                             const uint64_t* last, size_t count, uint64_t* out) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const Lanes h = sip_messages<Lanes>(words, nwords, stride, last, i);
    std::memcpy(out + i, &h, sizeof h);
  }
  for (; i < count; ++i) out[i] = sip_one(words, nwords, stride, last, i);
}

[[gnu::target("avx2")]] void sip_avx2(const uint64_t* words, size_t nwords, size_t stride, const uint64_t* last,
                                      size_t count, uint64_t* out) {
  sip_lanes(words, nwords, stride, last, count, out);
}
// With the 512-bit extensions the 256-bit lanes turn in one instruction.
[[gnu::target("arch=x86-64-v4")]] void sip_v4(const uint64_t* words, size_t nwords, size_t stride,
                                              const uint64_t* last, size_t count, uint64_t* out) {
  sip_lanes(words, nwords, stride, last, count, out);
}
#endif

}  // namespace

void siphash13_many(const uint64_t* words, size_t nwords, size_t stride, const uint64_t* last, size_t count,
                    uint64_t* out) {
#ifdef QV_SIP_LANES
  // Without 256-bit registers the vector code is slower than one message
  // at a time.
  if (__builtin_cpu_supports("avx512vl")) return sip_v4(words, nwords, stride, last, count, out);
  if (__builtin_cpu_supports("avx2")) return sip_avx2(words, nwords, stride, last, count, out);
#endif
  for (size_t i = 0; i < count; ++i) out[i] = sip_one(words, nwords, stride, last, i);
}

}  // namespace qv
