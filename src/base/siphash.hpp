// SipHash-1-3 (one compression round, three finalisation rounds), streaming,
// with a 128-bit key given as two 64-bit words (zero by default).
#pragma once
#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <string_view>

#include "base/sip_rounds.hpp"

namespace qv {

class SipHasher13 {
 public:
  explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0)
      : v0_(k0 ^ sip::kV0), v1_(k1 ^ sip::kV1), v2_(k0 ^ sip::kV2), v3_(k1 ^ sip::kV3) {}

  void write(const void* data, size_t len);
  void write(std::string_view s) { write(s.data(), s.size()); }
  // Little-endian; inline, since content hashes are streams of such words.
  [[gnu::always_inline]] void write_u8(uint8_t v) { push(v, 1); }
  [[gnu::always_inline]] void write_u16(uint16_t v) { push(v, 2); }
  [[gnu::always_inline]] void write_u32(uint32_t v) { push(v, 4); }
  [[gnu::always_inline]] void write_u64(uint64_t v) { push(v, 8); }

  // One-shot hashes of short streams, each the hash of a fresh zero-keyed
  // hasher given the same bytes, in fewer steps.
  // A byte, then a word (9 bytes).
  [[gnu::always_inline]] static uint64_t byte_then_u64(uint8_t a, uint64_t x) {
    SipHasher13 h;
    h.compress(a | (x << 8));
    h.tail_ = x >> 56;
    h.length_ = 9;
    return h.finish();
  }
  // A byte, the text, a byte.
  [[gnu::always_inline]] static uint64_t framed(uint8_t open, std::string_view text, uint8_t close) {
    const size_t n = text.size();
    if (n > 6) return framed_long(open, text, close);
    SipHasher13 h;
    const uint64_t w = open | (load_partial(text.data(), n) << 8) | (uint64_t(close) << (8 * (n + 1)));
    h.length_ = n + 2;
    if (n == 6) {
      h.compress(w);
    } else {
      h.tail_ = w;
    }
    return h.finish();
  }
  // The six low bytes of `head`, then the n words.
  [[gnu::always_inline]] static uint64_t u48_then_u64s(uint64_t head, const uint64_t* words, size_t n) {
    SipHasher13 h;
    uint64_t carry = head & 0xffffffffffffULL;
    for (size_t i = 0; i < n; ++i) {
      h.compress(carry | (words[i] << 48));
      carry = words[i] >> 16;
    }
    h.tail_ = carry;
    h.length_ = 6 + 8 * n;
    return h.finish();
  }

  // The n bytes at p (n < 8) as a little-endian word, read without
  // touching a byte outside them.
  [[gnu::always_inline]] static uint64_t load_partial(const char* p, size_t n) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    if (n >= 4) return load_u32(b) | (load_u32(b + n - 4) << (8 * (n - 4)));
    if (n == 0) return 0;
    return uint64_t(b[0]) | (uint64_t(b[n / 2]) << (8 * (n / 2))) | (uint64_t(b[n - 1]) << (8 * (n - 1)));
  }
  [[gnu::always_inline]] static uint64_t load_u32(const unsigned char* p) {
    uint32_t m;
    std::memcpy(&m, p, 4);
    if constexpr (std::endian::native == std::endian::big) m = std::byteswap(m);
    return m;
  }
  // The hash of everything written so far; the hasher may be written to again.
  [[gnu::always_inline]] uint64_t finish() const {
    return sip::finish(v0_, v1_, v2_, v3_, (length_ << 56) | tail_);
  }

 private:
  [[gnu::always_inline]] void compress(uint64_t m) { sip::compress(v0_, v1_, v2_, v3_, m); }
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

  static uint64_t framed_long(uint8_t open, std::string_view text, uint8_t close);

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;    // pending bytes, little-endian
  size_t ntail_ = 0;     // number of pending bytes (0..7)
  uint64_t length_ = 0;  // total bytes written
};

// One-shot SipHash-1-3 of a byte string.
uint64_t siphash13(const void* data, size_t len, uint64_t k0 = 0, uint64_t k1 = 0);

}  // namespace qv
