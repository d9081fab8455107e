#include "base/siphash.hpp"

#include <bit>
#include <cstring>

namespace qv {

namespace {

uint64_t load_u32(const unsigned char* p) {
  uint32_t m;
  std::memcpy(&m, p, 4);
  if constexpr (std::endian::native == std::endian::big) m = std::byteswap(m);
  return m;
}

// The n bytes at p (n < 8) as a little-endian word: two loads that may
// overlap, where they agree on the bytes they share.
uint64_t load_partial(const unsigned char* p, size_t n) {
  if (n >= 4) return load_u32(p) | (load_u32(p + n - 4) << (8 * (n - 4)));
  if (n == 0) return 0;
  return uint64_t(p[0]) | (uint64_t(p[n / 2]) << (8 * (n / 2))) | (uint64_t(p[n - 1]) << (8 * (n - 1)));
}

uint64_t load_word(const unsigned char* p) {
  uint64_t m;
  std::memcpy(&m, p, 8);
  if constexpr (std::endian::native == std::endian::big) m = std::byteswap(m);
  return m;
}

}  // namespace

void SipHasher13::write(const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += len;
  // Fill the pending word first.
  if (ntail_ != 0) {
    const size_t room = 8 - ntail_;
    if (len < room) {
      tail_ |= load_partial(p, len) << (8 * ntail_);
      ntail_ += len;
      return;
    }
    compress(tail_ | (load_partial(p, room) << (8 * ntail_)));
    p += room;
    len -= room;
    tail_ = 0;
    ntail_ = 0;
  }
  for (; len >= 8; p += 8, len -= 8) compress(load_word(p));
  tail_ = load_partial(p, len);
  ntail_ = len;
}

uint64_t siphash13(const void* data, size_t len, uint64_t k0, uint64_t k1) {
  SipHasher13 h(k0, k1);
  h.write(data, len);
  return h.finish();
}

}  // namespace qv
