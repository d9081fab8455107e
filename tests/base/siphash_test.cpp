#include "base/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// Values computed independently by CPython 3.11 with PYTHONHASHSEED=0, which
// hashes bytes with SipHash-1-3 under an all-zero key.
struct Vector {
  std::string input;
  int64_t expected;
};

TEST(SipHash13, MatchesIndependentVectors) {
  const Vector vectors[] = {
      {"abc", -4594863902769663758LL},
      {"a", 4644417185603328019LL},
      {"hello world", -5642461784034726774LL},
      {"0123456789abcdef", 2108444454683020324LL},
      // Every length of a partial last word, whole and after one byte.
      {"ab", 6148830537548944441LL},
      {"abcd", -2030606670787596663LL},
      {"abcde", 2674923165546153122LL},
      {"abcdef", 7070790388344807208LL},
      {"abcdefg", 7904145750247929094LL},
      {"abcdefgh", 4574395652268504554LL},
      {"abcdefghi", -532774252720507163LL},
      {"abcdefghij", -829746140550000655LL},
      {"abcdefghijkl", -8996131201539021375LL},
      {"abcdefghijklm", -7689147164244908826LL},
      {"abcdefghijklmn", -162833645092072998LL},
      {"abcdefghijklmno", 2293029479765367930LL},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(static_cast<int64_t>(siphash13(v.input.data(), v.input.size())), v.expected)
        << v.input;
    SipHasher13 h;
    h.write(v.input.substr(0, 1));
    h.write(v.input.substr(1));
    EXPECT_EQ(static_cast<int64_t>(h.finish()), v.expected) << v.input;
  }
}

TEST(SipHash13, StreamingEqualsOneShot) {
  std::string text = "the quick brown fox jumps over the lazy dog, twice over";
  for (size_t cut1 = 0; cut1 <= text.size(); cut1 += 3) {
    for (size_t cut2 = cut1; cut2 <= text.size(); cut2 += 5) {
      SipHasher13 h;
      h.write(text.substr(0, cut1));
      h.write(text.substr(cut1, cut2 - cut1));
      h.write(text.substr(cut2));
      EXPECT_EQ(h.finish(), siphash13(text.data(), text.size()));
    }
  }
}

TEST(SipHash13, IntegersAreLittleEndian) {
  SipHasher13 a;
  a.write_u32(0x04030201u);
  a.write_u64(0x0c0b0a0908070605ULL);
  const unsigned char bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(a.finish(), siphash13(bytes, sizeof bytes));
}

// Words written at every offset into the pending word, mixed with byte
// strings that fill it part way or past it, hash as their bytes.
TEST(SipHash13, WordsAtEveryOffsetEqualTheirBytes) {
  const uint64_t word = 0x8877665544332211ULL;
  for (size_t lead = 0; lead < 8; ++lead) {
    for (int width : {1, 2, 4, 8}) {
      for (size_t after : {0u, 3u, 9u}) {
        SipHasher13 h;
        std::string bytes;
        for (size_t i = 0; i < lead; ++i) bytes.push_back(static_cast<char>('a' + i));
        h.write(bytes);
        for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>(word >> (8 * i)));
        switch (width) {
          case 1: h.write_u8(static_cast<uint8_t>(word)); break;
          case 2: h.write_u16(static_cast<uint16_t>(word)); break;
          case 4: h.write_u32(static_cast<uint32_t>(word)); break;
          default: h.write_u64(word);
        }
        const std::string tail = std::string("0123456789").substr(0, after);
        h.write(tail);
        h.write_u64(word);
        bytes += tail;
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(word >> (8 * i)));
        EXPECT_EQ(h.finish(), siphash13(bytes.data(), bytes.size())) << lead << " " << width << " " << after;
      }
    }
  }
}

TEST(SipHash13, KeyChangesTheHash) {
  EXPECT_NE(siphash13("abc", 3, 1, 2), siphash13("abc", 3));
}

// The one-shot hashes of short streams equal the hash of their bytes: every
// text length up to 64 (one word and the partial ones around it above all),
// every count of words up to 16, words with their high bytes set.
TEST(SipHash13, OneShotsEqualTheirBytes) {
  auto le = [](std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  for (uint64_t x : {0ULL, 1ULL, 0x8000000000000000ULL, 0xfedcba9876543210ULL, ~0ULL}) {
    std::string bytes(1, '\x02');
    le(bytes, x, 8);
    EXPECT_EQ(SipHasher13::byte_then_u64(2, x), siphash13(bytes.data(), bytes.size())) << x;
  }
  std::string text;
  for (size_t n = 0; n <= 64; ++n) {
    const std::string bytes = "\x08" + text + "\xff";
    EXPECT_EQ(SipHasher13::framed(8, text, 0xff), siphash13(bytes.data(), bytes.size())) << n;
    text.push_back(static_cast<char>(0x80 + 7 * n));
  }
  uint64_t words[16];
  for (size_t n = 0; n <= 16; ++n) {
    std::string bytes;
    const uint64_t head = 0xa1b2c3d4e5f6ULL + n;
    le(bytes, head, 6);
    for (size_t i = 0; i < n; ++i) le(bytes, words[i], 8);
    EXPECT_EQ(SipHasher13::u48_then_u64s(head | 0xff00000000000000ULL, words, n),
              siphash13(bytes.data(), bytes.size()))
        << n;
    if (n < 16) words[n] = 0xf0e1d2c3b4a59687ULL * (n + 1);
  }
}

}  // namespace
}  // namespace qv
