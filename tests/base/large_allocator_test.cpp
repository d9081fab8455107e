#include "base/large_allocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace qv {
namespace {

// Growing from small blocks into huge ones and shrinking back moves the
// elements across both kinds of block, each freed by its own kind.
TEST(LargeAllocator, ElementsSurviveGrowthAcrossTheHugeSize) {
  std::vector<uint64_t, LargeAllocator<uint64_t>> v;
  const size_t n = 3 * LargeAllocator<uint64_t>::kHugeBytes / sizeof(uint64_t);
  for (size_t i = 0; i < n; ++i) v.push_back(i * 7);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % LargeAllocator<uint64_t>::kHugeBytes, 0u);
  for (size_t i = 0; i < n; i += 4099) ASSERT_EQ(v[i], i * 7);
  v.resize(10);
  v.shrink_to_fit();
  std::vector<uint64_t> expected(10);
  std::iota(expected.begin(), expected.end(), 0);
  for (auto& e : expected) e *= 7;
  EXPECT_TRUE(std::equal(v.begin(), v.end(), expected.begin(), expected.end()));
}

}  // namespace
}  // namespace qv
