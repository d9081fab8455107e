// SipHash-1-3 (one compression round, three finalisation rounds), streaming,
// with a 128-bit key given as two 64-bit words (zero by default).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv {

class SipHasher13 {
 public:
  explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0);

  void write(const void* data, size_t len);
  void write(std::string_view s) { write(s.data(), s.size()); }
  void write_u8(uint8_t v) { write(&v, 1); }
  void write_u16(uint16_t v);  // little-endian
  void write_u32(uint32_t v);  // little-endian
  void write_u64(uint64_t v);  // little-endian

  // The hash of everything written so far; the hasher may be written to again.
  uint64_t finish() const;

 private:
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;    // pending bytes, little-endian
  size_t ntail_ = 0;     // number of pending bytes (0..7)
  uint64_t length_ = 0;  // total bytes written
  void compress(uint64_t m);
};

// One-shot SipHash-1-3 of a byte string.
uint64_t siphash13(const void* data, size_t len, uint64_t k0 = 0, uint64_t k1 = 0);

}  // namespace qv
