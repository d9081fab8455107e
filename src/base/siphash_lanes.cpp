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
// With the 512-bit extensions eight lanes at a time, and lanes turn in one
// instruction.
[[gnu::target("arch=x86-64-v4")]] void sip_v4(const uint64_t* words, size_t nwords, size_t stride,
                                              const uint64_t* last, size_t count, uint64_t* out) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const sip::Lanes8 h = sip_messages<sip::Lanes8>(words, nwords, stride, last, i);
    std::memcpy(out + i, &h, sizeof h);
  }
  sip_lanes(words + i, nwords, stride, last + i, count - i, out + i);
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
