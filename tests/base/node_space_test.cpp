#include "base/node_space.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <unordered_set>
#include <vector>

#include "base/hamt.hpp"
#include "int_keys.hpp"

namespace qv {
namespace {

using test::ConstHash;
using test::IntEq;
using test::MixHash;

using Map = PMap<int64_t, int64_t, MixHash, IntEq, TracedNodes>;
using Set = PSet<int64_t, MixHash, IntEq, TracedNodes>;

Map map_of(NodeSpace* s, int64_t from, int64_t to) {
  Map m(s);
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

// What a collector with no heap objects does: marks from the pinned roots
// only, then sweeps. A map's entries go to see_entry, which may tell whether
// an entry refers to anything (then nodes found referring to nothing are
// marked plain).
template <class F = void (*)(const std::pair<int64_t, int64_t>&)>
void collect(NodeSpace& s, bool full, F see_entry = [](const std::pair<int64_t, int64_t>&) {}) {
  if (full) s.new_epoch();
  for (const NodeSpace::Header* h : s.pinned()) {
    if (h->pairs())
      Map::visit_pinned(h, s.epoch(), full, see_entry);
    else
      Set::visit_pinned(h, s.epoch(), full, [](int64_t) {});
  }
  s.sweep(full);
}

// The sum of f(node) over the nodes of the maps the pinned roots reach.
template <class F>
size_t sum_over_nodes(NodeSpace& s, F f) {
  size_t sum = 0;
  for (const NodeSpace::Header* h : s.pinned())
    Map::nodes_below(h, [&](const NodeSpace::Header* n) { sum += f(n); });
  return sum;
}

size_t nodes(const NodeSpace& s) { return s.young_count() + s.old_count(); }

// visit_new: a marking sees the entries of nodes no marking of the epoch
// saw; a copy shares the nodes seen, and a change in place makes its path
// new again. A new epoch (a full marking) sees everything again.
TEST(NodeSpaceTest, MarkingsSeeOnlyNodesNewSinceTheLastOne) {
  NodeSpaceOwner owner;
  NodeSpace& s = *owner.get();
  auto seen = [&](const Map& m, bool full) {
    if (full) s.new_epoch();
    std::unordered_set<int64_t> keys;
    m.visit_new([&](const auto& e) { keys.insert(e.first); }, full);
    return keys;
  };
  Map m = map_of(&s, 0, 2000);
  EXPECT_EQ(seen(m, false).size(), 2000u);
  EXPECT_TRUE(seen(m, false).empty());
  EXPECT_EQ(seen(m, true).size(), 2000u);  // a new epoch: everything again
  Map added = m.insert(5000, 1);
  std::unordered_set<int64_t> fresh = seen(added, false);
  EXPECT_TRUE(fresh.contains(5000));
  EXPECT_LT(fresh.size(), 200u);           // the copied path only
  EXPECT_TRUE(seen(m, false).empty());     // the original is unchanged
  added = Map(&s);
  m.insert_inplace(6000, 2);               // its own nodes: changed in place
  EXPECT_TRUE(seen(m, false).contains(6000));
  m.erase_inplace(17);
  m.insert_inplace(3, 9);                  // replaces an entry in place
  EXPECT_TRUE(seen(m, false).contains(3));
  PSet<int64_t, ConstHash, IntEq, TracedNodes> c(&s);  // one collision list
  for (int64_t i = 0; i < 50; ++i) c.insert_inplace(i);
  size_t n = 0;
  c.visit_new([&](int64_t) { ++n; }, false);
  EXPECT_EQ(n, 50u);
  c.insert_inplace(99);
  n = 0;
  c.visit_new([&](int64_t) { ++n; }, false);
  EXPECT_EQ(n, 51u);
}

// Handles held by code pin their roots, so a sweep keeps what they reach and
// frees the rest: the copies a persistent insert left behind, and the nodes
// of a dropped handle. A held handle (as in a heap object) pins nothing.
TEST(NodeSpaceTest, SweepKeepsWhatPinnedHandlesReach) {
  NodeSpaceOwner owner;
  NodeSpace& s = *owner.get();
  Map m = map_of(&s, 0, 3000);
  std::optional<Map> dropped = map_of(&s, 5000, 6000);
  Set set(&s);
  for (int64_t i = 0; i < 100; ++i) set = set.insert(i);
  for (int64_t i = 0; i < 500; ++i) m = m.insert(i, -i);  // replaces: a copied path each
  EXPECT_EQ(s.pinned().size(), 3u);
  size_t before = nodes(s);
  dropped.reset();
  EXPECT_EQ(s.pinned().size(), 2u);
  collect(s, false);
  EXPECT_LT(nodes(s), before / 2);
  expect_map(m, 0, 3000);
  for (int64_t i = 0; i < 100; ++i) EXPECT_TRUE(set.contains(i));

  // The survivors are old: a minor sweep leaves them, a full one frees the
  // old ones no handle reaches any more.
  size_t kept = nodes(s);
  m = m.erase(17).insert(17, -17);
  collect(s, false);
  size_t after_minor = nodes(s);
  EXPECT_GT(after_minor, kept);
  collect(s, true);
  EXPECT_LT(nodes(s), after_minor);
  expect_map(m, 0, 3000);

  Map held = m;
  held.hold_in_heap();
  EXPECT_EQ(s.pinned().size(), 2u);  // m and set only
  Map copy = held;                   // a copy held by code pins again
  EXPECT_EQ(s.pinned().size(), 2u);  // same root as m: one more pin, no new entry
  m = Map(&s);
  copy = Map(&s);
  set = Set(&s);
  EXPECT_TRUE(s.pinned().empty());
  collect(s, true);
  EXPECT_EQ(nodes(s), 0u);
}

// A change in place touches only the nodes its handle made since it was
// last copied: copies share nodes and never see each other's changes.
TEST(NodeSpaceTest, CopiesNeverSeeEachOthersChanges) {
  NodeSpaceOwner owner;
  NodeSpace& s = *owner.get();
  Map a = map_of(&s, 0, 2000);
  Map b = a;
  for (int64_t i = 0; i < 2000; i += 3) b.erase_inplace(i);
  for (int64_t i = 2000; i < 2500; ++i) b.insert_inplace(i, -i);
  expect_map(a, 0, 2000);
  a.insert_inplace(7, 70);
  EXPECT_EQ(*a.find(7), 70);
  EXPECT_EQ(*b.find(7), -7);
  EXPECT_FALSE(b.contains(0));
  EXPECT_EQ(b.size(), 2000u - 667u + 500u);

  // Building in place reuses the handle's own nodes: far fewer nodes than
  // path copying would make.
  size_t before = nodes(s);
  Map c = map_of(&s, 0, 5000);
  size_t built = nodes(s) - before;
  before = nodes(s);
  Map d(&s);
  for (int64_t i = 0; i < 5000; ++i) d = d.insert(i, -i);
  EXPECT_LT(2 * built, nodes(s) - before);

  // Collision lists longer than the largest pooled block.
  using Colliding = PMap<int64_t, int64_t, ConstHash, IntEq, TracedNodes>;
  Colliding f(&s);
  for (int64_t i = 0; i < 300; ++i) f.insert_inplace(i, i);
  Colliding g = f;
  for (int64_t i = 0; i < 300; i += 2) f.erase_inplace(i);
  EXPECT_EQ(f.size(), 150u);
  EXPECT_EQ(g.size(), 300u);
  EXPECT_TRUE(g.contains(0));
  EXPECT_FALSE(f.contains(0));
}

// The unmarked nodes that a minor marking from the pinned roots would miss.
size_t hidden_kids(NodeSpace& s) {
  return sum_over_nodes(s, [&](const NodeSpace::Header* n) { return Map::hidden_kids(n, s.epoch()); });
}

// Minor markings follow only the children a node lists as possibly
// unmarked. Handles changed in place, copied (copies of copies too),
// changed persistently and dropped, with minor collections between the
// changes and now and then a full one: no unmarked node is ever hidden from
// a minor marking, and every map keeps its contents.
TEST(NodeSpaceTest, MinorMarkingsReachEveryNewNode) {
  NodeSpaceOwner owner;
  NodeSpace& s = *owner.get();
  constexpr int kHandles = 6;
  std::vector<Map> maps(kHandles, Map(&s));
  std::vector<std::map<int64_t, int64_t>> want(kHandles);
  std::mt19937 rng(22);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int step = 0; step < 30000; ++step) {
    int i = pick(kHandles);
    int64_t k = pick(4000);
    switch (pick(8)) {
      case 0:
      case 1:
      case 2:
        maps[i].insert_inplace(k, step);
        want[i][k] = step;
        break;
      case 3:
        maps[i].erase_inplace(k);
        want[i].erase(k);
        break;
      case 4:
        maps[i] = maps[i].insert(k, step);
        want[i][k] = step;
        break;
      case 5: {
        int j = pick(kHandles);
        maps[j] = maps[i];
        want[j] = want[i];
        break;
      }
      case 6:
        if (pick(20) == 0) {
          maps[i] = Map(&s);
          want[i].clear();
        }
        break;
      default:
        if (pick(10) != 0) break;
        ASSERT_EQ(hidden_kids(s), 0u) << "step " << step;
        collect(s, pick(20) == 0);
        for (int h = 0; h < kHandles; ++h) {
          ASSERT_EQ(maps[h].size(), want[h].size());
          for (auto [key, v] : want[h]) ASSERT_EQ(*maps[h].find(key), v) << "step " << step;
        }
    }
  }
}

// A node that outgrows its block moves into a larger one; its old block,
// which nothing refers to now, serves the next node of its size instead of
// waiting idle for the next sweep (a young block) or the next full sweep (an
// old one). So a map built in place keeps about as many bytes among the
// young or the old nodes as it reaches, and every entry stays where it
// should through the reuse and a full sweep.
TEST(NodeSpaceTest, OutgrownBlocksServeNewNodes) {
  NodeSpaceOwner owner;
  NodeSpace& s = *owner.get();
  Map m(&s);
  {
    // Before any collection, every node is young: the blocks outgrown on
    // the way serve the nodes made after them.
    for (int64_t i = 0; i < 30000; ++i) m.insert_inplace(i, -i);
    size_t nodes = 0;
    m.for_each_node([&](const NodeSpace::Header*) { ++nodes; });
    EXPECT_LT(s.young_count(), nodes + nodes / 2) << "nodes " << nodes;
    expect_map(m, 0, 30000);
    m = Map(&s);
    collect(s, false);
  }
  for (int64_t i = 0; i < 30000; ++i) {
    m.insert_inplace(i, -i);
    if (i % 64 == 0) collect(s, false);
  }
  collect(s, false);
  size_t reached = 0;
  m.for_each_node([&](const NodeSpace::Header* h) { reached += NodeSpace::block_bytes(h); });
  EXPECT_LT(s.old_bytes(), reached + reached / 2) << "reached " << reached;
  expect_map(m, 0, 30000);
  collect(s, true);
  expect_map(m, 0, 30000);
  EXPECT_EQ(s.old_bytes(), reached);
}

// A marking that takes odd values for references to objects: the nodes it
// finds holding none are marked plain, and later markings skip them.
bool refers(const std::pair<int64_t, int64_t>& e) { return e.second % 2 != 0; }

size_t false_plain(NodeSpace& s) {
  return sum_over_nodes(s, [](const NodeSpace::Header* n) { return Map::false_plain(n, refers); });
}

// Entries put with the hint that they refer to nothing (even values) keep
// the nodes they go into plain; others (odd values), put in place, by copy,
// or pulled up into a plain parent when a sibling goes, make them refer
// again. Through changes, copies and collections no node marked plain ever
// holds a reference.
TEST(NodeSpaceTest, PlainMarksStayTrueThroughChanges) {
  NodeSpaceOwner owner;
  NodeSpace& s = *owner.get();
  Map m(&s);
  for (int64_t k = 0; k < 3000; ++k) m.insert_inplace(k, 2 * k, true);
  collect(s, false, refers);
  for (int64_t k = 0; k < 3000; k += 7) m.insert_inplace(k, 2 * k + 1);  // replaced in place
  for (int64_t k = 3000; k < 3300; ++k) m.insert_inplace(k, 1);          // added in place
  for (int64_t k = 1; k < 3000; k += 2) m.erase_inplace(k);              // pulled up
  collect(s, false, refers);
  ASSERT_EQ(false_plain(s), 0u);
  m = Map(&s);

  constexpr int kHandles = 4;
  std::vector<Map> maps(kHandles, Map(&s));
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int step = 0; step < 40000; ++step) {
    int i = pick(kHandles);
    int64_t k = pick(3000);
    int64_t v = pick(8) == 0 ? 2 * step + 1 : 2 * step;
    switch (pick(6)) {
      case 0:
      case 1:
        maps[i].insert_inplace(k, v, v % 2 == 0);
        break;
      case 2: {
        Map copy = maps[i];
        copy.insert_inplace(k, v, v % 2 == 0);
        maps[i] = copy;
        break;
      }
      case 3:
        maps[i].erase_inplace(k);
        break;
      case 4:
        maps[pick(kHandles)] = maps[i];
        break;
      default:
        if (pick(8) != 0) break;
        collect(s, pick(10) == 0, refers);
        ASSERT_EQ(false_plain(s), 0u) << "step " << step;
    }
  }
  collect(s, true, refers);
  ASSERT_EQ(false_plain(s), 0u);
}

// Keys 2j and 2j + 1 are equal (a later one replaces the entry of an
// earlier one in a map, and is dropped from a set), hashed well spread or
// only by a few high bits (long single-child chains and collision lists).
struct PairedEq {
  bool operator()(int64_t a, int64_t b) const { return a >> 1 == b >> 1; }
};
struct PairedHash {
  uint64_t operator()(int64_t k) const { return MixHash()(k >> 1); }
};
struct PairedHighBitsHash {
  uint64_t operator()(int64_t k) const { return static_cast<uint64_t>((k >> 1) % 13) << 59; }
};

// A traced map or set filled at once holds what inserting its entries in
// order gives (the same entries, keys included, in the same order), its
// new nodes are all reached by a minor marking, its plain marks are true,
// and it keeps its contents through collections and later changes in place.
template <class Hash>
void check_traced_fill(size_t count, int key_range, uint32_t seed) {
  using M = PMap<int64_t, int64_t, Hash, PairedEq, TracedNodes>;
  using S = PSet<int64_t, Hash, PairedEq, TracedNodes>;
  NodeSpaceOwner owner;
  NodeSpace& s = *owner.get();
  std::mt19937 rng(seed);
  std::vector<std::pair<int64_t, int64_t>> entries;
  for (size_t i = 0; i < count; ++i)
    entries.emplace_back(static_cast<int64_t>(rng() % static_cast<unsigned>(key_range)), static_cast<int64_t>(i));
  auto plain = [&](size_t i) { return entries[i].second % 2 == 0; };
  M inserted(&s), filled(&s);
  for (size_t i = 0; i < count; ++i) inserted.insert_inplace(entries[i].first, entries[i].second, plain(i));
  filled.fill_inplace(
      count, [&](size_t i) -> const int64_t& { return entries[i].first; }, [&](size_t i) { return entries[i]; },
      plain);
  auto same = [&] {
    ASSERT_EQ(filled.size(), inserted.size());
    auto a = inserted.begin();
    for (const auto& [k, v] : filled) {
      ASSERT_EQ(k, a->first);
      ASSERT_EQ(v, a->second);
      ++a;
    }
  };
  same();
  ASSERT_EQ(hidden_kids(s), 0u);
  collect(s, false, refers);
  ASSERT_EQ(false_plain(s), 0u);
  same();
  for (int64_t k = 0; k < key_range; k += 3) {
    filled.insert_inplace(k, 2 * k + 1);
    inserted.insert_inplace(k, 2 * k + 1);
  }
  for (int64_t k = 0; k < key_range; k += 5) {
    filled.erase_inplace(k);
    inserted.erase_inplace(k);
  }
  ASSERT_EQ(hidden_kids(s), 0u);
  collect(s, false, refers);
  collect(s, true, refers);
  ASSERT_EQ(false_plain(s), 0u);
  ASSERT_EQ(filled.size(), inserted.size());
  for (int64_t k = -1; k <= key_range; ++k) {
    const int64_t* x = filled.find(k);
    const int64_t* y = inserted.find(k);
    ASSERT_EQ(x == nullptr, y == nullptr) << k;
    if (x) ASSERT_EQ(*x, *y) << k;
  }

  S set_inserted(&s), set_filled(&s);
  std::vector<int64_t> keys;
  for (const auto& e : entries) {
    keys.push_back(e.first);
    set_inserted.insert_inplace(e.first, true);
  }
  set_filled.fill_inplace(keys, [](size_t) { return true; });
  ASSERT_EQ(set_filled.size(), set_inserted.size());
  auto b = set_inserted.begin();
  for (int64_t k : set_filled) ASSERT_EQ(k, *b++);
  collect(s, true, refers);
  b = set_inserted.begin();
  for (int64_t k : set_filled) ASSERT_EQ(k, *b++);
}

TEST(NodeSpaceTest, TracedFillMatchesInsertsInOrder) {
  // (count, key range): empty, one, merged pairs, many with and without repeats.
  const std::pair<size_t, int> sizes[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {40, 1000}, {5000, 100000},
                                          {5000, 700}, {20000, 20000}};
  uint32_t seed = 1;
  for (auto [count, range] : sizes) {
    SCOPED_TRACE(testing::Message() << count << " keys in " << range);
    check_traced_fill<PairedHash>(count, range, seed++);
    check_traced_fill<PairedHighBitsHash>(count, range, seed++);
  }
}

// A fill of a traced map that is not empty inserts in order.
TEST(NodeSpaceTest, TracedFillOfANonEmptyMapInsertsInOrder) {
  NodeSpaceOwner owner;
  Map m(owner.get());
  m.insert_inplace(1, 10);
  std::vector<std::pair<int64_t, int64_t>> entries = {{1, 11}, {2, 20}, {2, 21}};
  m.fill_inplace(
      entries.size(), [&](size_t i) -> const int64_t& { return entries[i].first; },
      [&](size_t i) { return entries[i]; }, [](size_t) { return true; });
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(*m.find(1), 11);
  EXPECT_EQ(*m.find(2), 21);
}

// Full sweeps hand the gaps between live nodes out again: maps and sets
// rebuilt by path copying through many minor and full collections keep every
// entry, though their new nodes fill the blocks of nodes swept.
TEST(NodeSpaceTest, FullSweepsReuseTheGapsSafely) {
  NodeSpaceOwner owner;
  NodeSpace& s = *owner.get();
  Map m(&s);
  Set set(&s);
  for (int64_t i = 0; i < 20000; ++i) {
    m = m.insert(i, -i);
    if (i % 3 == 0) set = set.insert(i);
    if (i % 7 == 0 && i > 0) m = m.erase(i - 7).insert(i - 7, 7 - i);
    if (i % 500 == 499) collect(s, i % 2000 == 1999);
  }
  collect(s, true);
  expect_map(m, 0, 20000);
  EXPECT_EQ(set.size(), 6667u);
  for (int64_t i = 0; i < 20000; i += 3) ASSERT_TRUE(set.contains(i));
}

// A handle may outlive the owner of its space: the space goes with the last
// handle that uses it.
TEST(NodeSpaceTest, HandlesOutliveTheOwner) {
  std::optional<NodeSpaceOwner> owner(std::in_place);
  Map m = map_of(owner->get(), 0, 1000);
  owner.reset();
  m = m.insert(1000, -1000);
  expect_map(m, 0, 1001);
}

}  // namespace
}  // namespace qv
