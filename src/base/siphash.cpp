#include "base/siphash.hpp"

#include <cstring>

namespace qv {

void SipHasher13::write(const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += len;
  // Fill the pending word first.
  while (len > 0 && ntail_ != 0) {
    tail_ |= uint64_t(*p++) << (8 * ntail_);
    --len;
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  while (len >= 8) {
    uint64_t m = 0;
    for (int i = 0; i < 8; ++i) m |= uint64_t(p[i]) << (8 * i);
    compress(m);
    p += 8;
    len -= 8;
  }
  while (len > 0) {
    tail_ |= uint64_t(*p++) << (8 * ntail_);
    ++ntail_;
    --len;
  }
}

uint64_t siphash13(const void* data, size_t len, uint64_t k0, uint64_t k1) {
  SipHasher13 h(k0, k1);
  h.write(data, len);
  return h.finish();
}

}  // namespace qv
