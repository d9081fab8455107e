/*
 * Cuts a stream, however its writes are split, into little-endian 8-byte words, compressing full
 * ones and holding up to 7 bytes for finish().
 */
#include "base/siphash.hpp"

#include <bit>
#include <cstring>

namespace qv {

namespace {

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
    // At most 7, as load_partial needs; with 5 bytes pending, room is 3, so a 2-byte write just
    // lands at bit 40.
    const size_t room = 8 - ntail_;
    if (len < room) {
      tail_ |= load_partial(reinterpret_cast<const char*>(p), len) << (8 * ntail_);
      ntail_ += len;
      return;
    }
    compress(tail_ | (load_partial(reinterpret_cast<const char*>(p), room) << (8 * ntail_)));
    p += room;
    len -= room;
    tail_ = 0;
    ntail_ = 0;
  }
  for (; len >= 8; p += 8, len -= 8) compress(load_word(p));
  // Assigned, not or-ed: no byte is pending here, and fewer than 8 remain.
  tail_ = load_partial(reinterpret_cast<const char*>(p), len);
  ntail_ = len;
}

// Text over 6 bytes plus its two frame bytes outgrows one word.
uint64_t SipHasher13::framed_long(uint8_t open, std::string_view text, uint8_t close) {
  SipHasher13 h;
  h.write_u8(open);
  h.write(text);
  h.write_u8(close);
  return h.finish();
}

uint64_t siphash13(const void* data, size_t len, uint64_t k0, uint64_t k1) {
  SipHasher13 h(k0, k1);
  h.write(data, len);
  return h.finish();
}

}  // namespace qv
