#include "base/siphash_lanes.hpp"

#include <cstring>

#include "base/sip_rounds.hpp"

namespace qv {
namespace {

using sip::Lanes;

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
  W v0 = W{} + sip::kV0, v1 = W{} + sip::kV1, v2 = W{} + sip::kV2, v3 = W{} + sip::kV3;
  for (size_t j = 0; j < nwords; ++j) sip::compress(v0, v1, v2, v3, load<W>(words + j * stride + i));
  return sip::finish(v0, v1, v2, v3, load<W>(last + i));
}

// The hash of message i alone.
uint64_t sip_one(const uint64_t* words, size_t nwords, size_t stride, const uint64_t* last, size_t i) {
  return sip_messages<uint64_t>(words, nwords, stride, last, i);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QV_SIP_LANES 1
// The messages from i on, as many whole blocks of W's lanes as there are;
// gives the index of the first message left over.
template <class W>
[[gnu::always_inline]] inline size_t sip_blocks(const uint64_t* words, size_t nwords, size_t stride,
                                                const uint64_t* last, size_t count, uint64_t* out, size_t i) {
  constexpr size_t kLanes = sizeof(W) / sizeof(uint64_t);
  for (; i + kLanes <= count; i += kLanes) {
    const W h = sip_messages<W>(words, nwords, stride, last, i);
    std::memcpy(out + i, &h, sizeof h);
  }
  return i;
}

// The messages from i on that no block took, one at a time.
[[gnu::always_inline]] inline void sip_rest(const uint64_t* words, size_t nwords, size_t stride,
                                            const uint64_t* last, size_t count, uint64_t* out, size_t i) {
  for (; i < count; ++i) out[i] = sip_one(words, nwords, stride, last, i);
}

// Four lanes in a 256-bit register.
[[gnu::target("avx2")]] void sip_avx2(const uint64_t* words, size_t nwords, size_t stride, const uint64_t* last,
                                      size_t count, uint64_t* out) {
  const size_t i = sip_blocks<Lanes>(words, nwords, stride, last, count, out, 0);
  sip_rest(words, nwords, stride, last, count, out, i);
}
// With the 512-bit extensions eight lanes at a time, then four, and lanes
// turn in one instruction.
[[gnu::target("arch=x86-64-v4")]] void sip_v4(const uint64_t* words, size_t nwords, size_t stride,
                                              const uint64_t* last, size_t count, uint64_t* out) {
  size_t i = sip_blocks<sip::Lanes8>(words, nwords, stride, last, count, out, 0);
  i = sip_blocks<Lanes>(words, nwords, stride, last, count, out, i);
  sip_rest(words, nwords, stride, last, count, out, i);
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
