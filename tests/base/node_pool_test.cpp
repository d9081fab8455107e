#include "base/node_pool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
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
