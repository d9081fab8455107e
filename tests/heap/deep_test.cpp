// Hashing and comparing data nested far deeper than the call stack allows.
#include <gtest/gtest.h>

#include <vector>

#include "base/siphash.hpp"
#include "heap/heap.hpp"
#include "heap_test_util.hpp"

namespace qv {
namespace {
using namespace qv::testing;

// The content hash of a vector holding one element of hash h: written out
// byte for byte (0x0A, kind 1, length 1, then h).
uint64_t one_element_vector_hash(uint64_t h) {
  unsigned char b[14] = {0x0A, 0x01, 1, 0, 0, 0};
  for (int i = 0; i < 8; ++i) b[6 + i] = static_cast<unsigned char>(h >> (8 * i));
  return siphash13(b, sizeof b);
}

TEST(DeepNesting, MillionLevelVectorsHashAndCompare) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kDepth = 200'000;  // still far past what recursion on the thread's stack could hold
#else
  constexpr int kDepth = 1'000'000;
#endif
  Heap heap;
  std::vector<HeapKey> innermost;
  auto chain = [&] {
    HeapKey k = heap.alloc_no_gc(seq({}));
    innermost.push_back(k);
    for (int d = 0; d < kDepth; ++d) k = heap.alloc_no_gc(seq({R(k)}));
    return k;
  };
  HeapKey a = chain(), b = chain();

  const unsigned char empty[] = {0x0A, 0x01, 0, 0, 0, 0};
  uint64_t expected = siphash13(empty, sizeof empty);
  for (int d = 0; d < kDepth; ++d) expected = one_element_vector_hash(expected);
  EXPECT_EQ(heap.hash_vmvalue(R(a)), expected);

  EXPECT_TRUE(heap.values_equal(R(a), R(b)));
  std::get<SeqData>(*heap.for_write(innermost[1])).data = VVec{I(2)};
  EXPECT_FALSE(heap.values_equal(R(a), R(b)));
  EXPECT_NE(heap.hash_vmvalue(R(b)), expected);
}

}  // namespace
}  // namespace qv
