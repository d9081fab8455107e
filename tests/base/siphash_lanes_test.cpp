// Many short messages hashed side by side give what one hasher gives each.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/siphash.hpp"
#include "base/siphash_lanes.hpp"

namespace qv {
namespace {

// Every count around both lane widths (four and eight) and past them,
// every number of whole words up to three, every length of the last block.
TEST(SipHashMany, EqualsTheStreamingHasher) {
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL; };
  for (size_t nwords = 0; nwords <= 3; ++nwords) {
    for (size_t count = 0; count <= 19; ++count) {
      const size_t stride = count + 3;  // wider than the count
      std::vector<uint64_t> words(nwords * stride + 1), last(count), out(count);
      std::vector<SipHasher13> expected(count);
      for (size_t i = 0; i < count; ++i) {
        for (size_t j = 0; j < nwords; ++j) {
          words[j * stride + i] = next();
          expected[i].write_u64(words[j * stride + i]);
        }
        const size_t tail = (i + nwords) % 8;  // bytes of the last block
        uint64_t bytes = tail == 0 ? 0 : next() >> (64 - 8 * tail);
        for (size_t b = 0; b < tail; ++b) expected[i].write_u8(static_cast<uint8_t>(bytes >> (8 * b)));
        last[i] = sip_last_block(bytes, 8 * nwords + tail);
      }
      siphash13_many(words.data(), nwords, stride, last.data(), count, out.data());
      for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(out[i], expected[i].finish()) << nwords << " words, message " << i << " of " << count;
    }
  }
}

}  // namespace
}  // namespace qv
