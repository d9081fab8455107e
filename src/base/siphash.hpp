// SipHash-1-3 (one compression round, three finalisation rounds), streaming,
// with a 128-bit key given as two 64-bit words (zero by default).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv {

class SipHasher13 {
 public:
  explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void write(const void* data, size_t len);
  void write(std::string_view s) { write(s.data(), s.size()); }
  // Little-endian; inline, since content hashes are streams of such words.
  [[gnu::always_inline]] void write_u8(uint8_t v) { push(v, 1); }
  [[gnu::always_inline]] void write_u16(uint16_t v) { push(v, 2); }
  [[gnu::always_inline]] void write_u32(uint32_t v) { push(v, 4); }
  [[gnu::always_inline]] void write_u64(uint64_t v) { push(v, 8); }

  // The hash of everything written so far; the hasher may be written to again.
  [[gnu::always_inline]] uint64_t finish() const {
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    const uint64_t b = (length_ << 56) | tail_;
    v3 ^= b;
    round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
  }

 private:
  static constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  [[gnu::always_inline]] static void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  [[gnu::always_inline]] void compress(uint64_t m) {
    v3_ ^= m;
    round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
  }
  // Appends the n low bytes of v (1 <= n <= 8; the bytes above are zero).
  [[gnu::always_inline]] void push(uint64_t v, unsigned n) {
    length_ += n;
    const unsigned used = static_cast<unsigned>(ntail_);
    tail_ |= v << (8 * used);
    if (used + n < 8) {
      ntail_ = used + n;
      return;
    }
    compress(tail_);
    const unsigned taken = 8 - used;  // bytes of v in the word just compressed
    tail_ = taken == 8 ? 0 : v >> (8 * taken);
    ntail_ = used + n - 8;
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;    // pending bytes, little-endian
  size_t ntail_ = 0;     // number of pending bytes (0..7)
  uint64_t length_ = 0;  // total bytes written
};

// One-shot SipHash-1-3 of a byte string.
uint64_t siphash13(const void* data, size_t len, uint64_t k0 = 0, uint64_t k1 = 0);

}  // namespace qv
