#include "base/node_pool.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "base/hamt.hpp"
#include "int_keys.hpp"

namespace qv {
namespace {

using test::ConstHash;
using test::IntEq;
using test::MixHash;

using Map = PMap<int64_t, int64_t, MixHash, IntEq, PooledNodes>;
using Set = PSet<int64_t, MixHash, IntEq, PooledNodes>;

Map map_of(NodePool* pool, int64_t from, int64_t to) {
  Map m;
  m.use_pool(pool);
  for (int64_t i = from; i < to; ++i) m.insert_inplace(i, -i);
  return m;
}

void expect_map(const Map& m, int64_t from, int64_t to) {
  ASSERT_EQ(m.size(), static_cast<size_t>(to - from));
  for (int64_t i = from; i < to; ++i) {
    const int64_t* x = m.find(i);
    ASSERT_TRUE(x) << i;
    ASSERT_EQ(*x, -i);
  }
}

// A freed block is handed out again for the next block of its size, and only
// pooled blocks count as uses (the count decides when an orphaned pool goes).
TEST(NodePoolTest, ReusesFreedBlocksOfTheirSize) {
  NodePoolOwner owner;
  NodePool* p = owner.get();
  void* a = NodePool::acquire<8>(p, 40);
  void* b = NodePool::acquire<8>(p, 200);
  void* big = NodePool::acquire<8>(p, NodePool::kMaxPooled + 1);
  EXPECT_EQ(p->uses(), 2u);
  NodePool::release<8>(p, a, 40);
  EXPECT_EQ(NodePool::acquire<8>(p, 33), a);  // same number of granules
  void* c = NodePool::acquire<8>(p, 40);
  EXPECT_NE(c, a);
  EXPECT_EQ(p->uses(), 3u);
  NodePool::release<8>(p, big, NodePool::kMaxPooled + 1);
  NodePool::release<8>(p, b, 200);
  NodePool::release<8>(p, c, 40);
  NodePool::release<8>(p, a, 33);
  EXPECT_EQ(p->uses(), 0u);
}

void* take(NodePool* p, size_t n) { return NodePool::acquire<8>(p, n); }
std::byte* at(void* block, size_t offset) { return static_cast<std::byte*>(block) + offset; }

// A block asked for when its size's list is empty is split off the smallest
// larger free block, and the rest serves blocks of its own size.
TEST(NodePoolTest, SplitsTheSmallestLargerFreeBlock) {
  NodePoolOwner owner;
  NodePool* p = owner.get();
  void* big = take(p, 320);
  void* mid = take(p, 160);
  void* fence = take(p, 16);
  NodePool::release<8>(p, big, 320);
  NodePool::release<8>(p, mid, 160);
  void* head = take(p, 48);
  void* rest = take(p, 112);
  void* again = take(p, 320);
  EXPECT_EQ(head, mid);  // 10 granules split, not 20
  EXPECT_EQ(rest, at(mid, 48));  // the 7 granules left
  EXPECT_EQ(again, big);  // exact size first
  EXPECT_EQ(p->uses(), 4u);
  NodePool::release<8>(p, head, 48);
  NodePool::release<8>(p, rest, 112);
  NodePool::release<8>(p, again, 320);
  NodePool::release<8>(p, fence, 16);
  EXPECT_EQ(p->uses(), 0u);
}

// After a rebuild the gaps between the blocks kept are joined into the
// largest blocks they make, the blocks kept are left as they were, and a
// chunk left with no block goes back to the system.
TEST(NodePoolTest, RebuildJoinsGapsAndReturnsEmptyChunks) {
  NodePoolOwner owner;
  NodePool* p = owner.get();
  std::vector<void*> b;
  for (int i = 0; i < 6; ++i) b.push_back(take(p, 64));
  for (int i = 0; i + 1 < 6; ++i) ASSERT_EQ(b[i + 1], at(b[i], 64));
  std::memset(b[0], 0xA5, 64);
  std::memset(b[4], 0x5A, 64);
  p->begin_rebuild();
  for (int i : {0, 4}) p->keep<8>(b[i], 64);
  for (int i : {1, 2, 3, 5}) p->drop<8>(b[i], 64);
  p->end_rebuild();
  EXPECT_EQ(p->uses(), 2u);
  EXPECT_EQ(take(p, 192), b[1]);  // b[1], b[2] and b[3] joined
  EXPECT_EQ(*static_cast<unsigned char*>(b[0]), 0xA5);
  EXPECT_EQ(*at(b[4], 63), std::byte{0x5A});

  // Fill the first chunk and start a second; then keep only a block of the
  // second.
  std::vector<void*> more;
  size_t one_chunk = p->chunk_bytes();
  while (p->chunk_bytes() == one_chunk) more.push_back(take(p, NodePool::kMaxPooled));
  p->begin_rebuild();
  p->drop<8>(b[1], 192);
  for (void* x : {b[0], b[4]}) p->drop<8>(x, 64);
  for (size_t i = 0; i + 1 < more.size(); ++i) p->drop<8>(more[i], NodePool::kMaxPooled);
  p->keep<8>(more.back(), NodePool::kMaxPooled);
  p->end_rebuild();
  EXPECT_EQ(p->chunk_bytes(), one_chunk);
  EXPECT_EQ(p->uses(), 1u);
  NodePool::release<8>(p, more.back(), NodePool::kMaxPooled);
}

// Random sizes, random survivors of each rebuild, releases between them: no
// block handed out ever overlaps one still in use.
TEST(NodePoolTest, BlocksInUseNeverOverlap) {
  NodePoolOwner owner;
  NodePool* p = owner.get();
  struct Block {
    void* at;
    size_t bytes;
    unsigned char tag;
  };
  std::vector<Block> live;
  std::mt19937 rng(7);
  auto fill = [](const Block& b) { std::memset(b.at, b.tag, b.bytes); };
  auto intact = [](const Block& b) {
    auto* c = static_cast<const unsigned char*>(b.at);
    return c[0] == b.tag && c[b.bytes / 2] == b.tag && c[b.bytes - 1] == b.tag;
  };
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 400; ++i) {
      size_t n = 16 * (1 + rng() % 40);
      Block b{take(p, n), n, static_cast<unsigned char>(rng())};
      fill(b);
      live.push_back(b);
    }
    for (size_t i = 0; i < live.size(); i += 3) {  // freed one by one
      NodePool::release<8>(p, live[i].at, live[i].bytes);
      live[i] = live.back();
      live.pop_back();
    }
    p->begin_rebuild();
    std::vector<Block> kept;
    for (const Block& b : live) {
      ASSERT_TRUE(intact(b));
      if (rng() % 2) {
        p->keep<8>(b.at, b.bytes);
        kept.push_back(b);
      } else {
        p->drop<8>(b.at, b.bytes);
      }
    }
    p->end_rebuild();
    live = kept;
    ASSERT_EQ(p->uses(), live.size());
  }
  for (const Block& b : live) {
    ASSERT_TRUE(intact(b));
    NodePool::release<8>(p, b.at, b.bytes);
  }
  EXPECT_EQ(p->uses(), 0u);
}

// Collections keep working, and free their nodes, after the pool's owner
// went; nodes from two pools mix in one collection and each goes back to its
// own pool whichever collection drops it last.
TEST(NodePoolTest, NodesOutliveTheOwnerAndMixPools) {
  std::optional<NodePoolOwner> first(std::in_place), second(std::in_place);
  Map m = map_of(first->get(), 0, 3000);
  Set s;
  s.use_pool(first->get());
  for (int64_t i = 0; i < 500; ++i) s.insert_inplace(i);

  Map grown = m;  // nodes of both pools
  grown.use_pool(second->get());
  for (int64_t i = 3000; i < 4000; ++i) grown.insert_inplace(i, -i);

  Map spare = map_of(first->get(), 0, 0);  // uses the pool, holds no node
  first.reset();  // m and s still hold its nodes
  for (int64_t i = 0; i < 1000; ++i) m.erase_inplace(i);
  s = s.insert(1000);
  expect_map(m, 1000, 3000);
  EXPECT_EQ(s.size(), 501u);
  expect_map(grown, 0, 4000);

  second.reset();
  expect_map(grown, 0, 4000);

  // With every node of the first pool freed, the pool stays for the
  // collection still set to use it.
  m = Map();
  s = Set();
  grown = Map();
  spare.insert_inplace(1, -1);
  expect_map(spare, 1, 2);
}

// Blocks the pools do not serve: collision lists longer than the largest
// pooled block.
TEST(NodePoolTest, LargeNodesBypassThePool) {
  NodePoolOwner owner;
  PMap<int64_t, int64_t, ConstHash, IntEq, PooledNodes> c;
  c.use_pool(owner.get());
  for (int64_t i = 0; i < 300; ++i) c.insert_inplace(i, i);
  auto kept = c;
  for (int64_t i = 0; i < 300; i += 2) c.erase_inplace(i);
  EXPECT_EQ(c.size(), 150u);
  EXPECT_EQ(kept.size(), 300u);
  EXPECT_TRUE(kept.contains(0));
  EXPECT_FALSE(c.contains(0));
  EXPECT_TRUE(c.contains(299));
}

}  // namespace
}  // namespace qv
