#include "base/slot_arena.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

// Counts live objects and flags any object destroyed twice or used after
// destruction.
struct Counted {
  static inline int live = 0;
  static inline int bad = 0;
  static constexpr uint32_t kAlive = 0xA11CE;
  int value;
  uint32_t state = kAlive;
  explicit Counted(int v) : value(v) { ++live; }
  Counted(const Counted& o) : value(o.value) {
    if (o.state != kAlive) ++bad;
    ++live;
  }
  Counted(Counted&& o) noexcept : value(o.value) {
    if (o.state != kAlive) ++bad;
    ++live;
  }
  Counted& operator=(const Counted&) = delete;
  ~Counted() {
    if (state != kAlive) ++bad;
    state = 0xDEAD;
    --live;
  }
};

class SlotArenaCounted : public ::testing::Test {
 protected:
  void SetUp() override { Counted::live = Counted::bad = 0; }
  void TearDown() override {
    EXPECT_EQ(Counted::live, 0);
    EXPECT_EQ(Counted::bad, 0);
  }
};

TEST(SlotArena, SlotZeroIsReservedAndVersionsAreOddWhileOccupied) {
  SlotArena<int> a;
  const SlotKey k1 = a.insert(10);
  const SlotKey k2 = a.insert(20);
  EXPECT_EQ(k1.index, 1u);
  EXPECT_EQ(k2.index, 2u);
  EXPECT_EQ(k1.version, 1u);
  EXPECT_EQ(*a.get(k1), 10);
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a.slot_count(), 3u);
  EXPECT_EQ(a.get(SlotKey{}), nullptr);
  EXPECT_EQ(a.get(SlotKey{0, 1}), nullptr);
  EXPECT_EQ(a.key_at(0), SlotKey{});
  EXPECT_EQ(a.at(0), nullptr);
  EXPECT_EQ(a.get(SlotKey{99, 1}), nullptr);  // beyond the used slots
  EXPECT_EQ(a.key_at(1), k1);
  EXPECT_EQ(a.at(2), a.get(k2));
}

TEST(SlotArena, StaleKeysStopResolvingEvenAfterReuse) {
  SlotArena<int> a;
  const SlotKey old = a.insert(1);
  EXPECT_TRUE(a.remove(old));
  EXPECT_FALSE(a.remove(old));
  EXPECT_EQ(a.get(old), nullptr);
  EXPECT_EQ(a.key_at(old.index), SlotKey{});
  EXPECT_EQ(a.at(old.index), nullptr);
  EXPECT_EQ(a.size(), 0u);

  std::set<uint32_t> versions{old.version};
  std::vector<SlotKey> dead{old};
  for (int round = 0; round < 5; ++round) {
    const SlotKey k = a.insert(100 + round);
    ASSERT_EQ(k.index, old.index);  // the slot is reused
    EXPECT_EQ(k.version % 2, 1u);
    EXPECT_TRUE(versions.insert(k.version).second) << "version repeated";
    for (const SlotKey& d : dead) EXPECT_EQ(a.get(d), nullptr);
    EXPECT_EQ(*a.get(k), 100 + round);
    EXPECT_EQ(a.get(SlotKey{k.index, k.version + 1}), nullptr);  // the freed-state version
    a.remove(k);
    dead.push_back(k);
  }
}

TEST(SlotArena, MostRecentlyFreedSlotIsReusedFirst) {
  SlotArena<int> a;
  std::vector<SlotKey> keys;
  for (int i = 0; i < 6; ++i) keys.push_back(a.insert(i));
  a.remove(keys[1]);
  a.remove(keys[4]);
  a.remove(keys[2]);
  EXPECT_EQ(a.insert(7).index, keys[2].index);
  EXPECT_EQ(a.insert(8).index, keys[4].index);
  EXPECT_EQ(a.insert(9).index, keys[1].index);
  EXPECT_EQ(a.insert(10).index, 7u);  // free list empty: a new slot
}

TEST(SlotArena, ForEachVisitsOccupiedSlotsInIndexOrder) {
  SlotArena<int> a;
  std::vector<SlotKey> keys;
  for (int i = 0; i < 2500; ++i) keys.push_back(a.insert(i));  // crosses pages
  for (int i = 0; i < 2500; i += 3) a.remove(keys[i]);
  a.insert(-1);  // reuses the most recently freed slot, which sits near the end
  std::vector<uint32_t> indices;
  a.for_each([&](SlotKey k, int& v) {
    EXPECT_EQ(a.get(k), &v);
    indices.push_back(k.index);
  });
  ASSERT_EQ(indices.size(), a.size());
  EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()));
  EXPECT_EQ(std::adjacent_find(indices.begin(), indices.end()), indices.end());

  const auto& ca = a;
  size_t n = 0;
  ca.for_each([&](SlotKey, const int&) { ++n; });
  EXPECT_EQ(n, a.size());
}

TEST(SlotArena, PointersStayValidAcrossManyInserts) {
  SlotArena<std::string> a;
  const SlotKey first = a.insert("first object");
  std::string* p = a.get(first);
  std::vector<std::pair<SlotKey, std::string*>> some;
  for (int i = 0; i < 5000; ++i) {
    const SlotKey k = a.insert("s" + std::to_string(i));
    if (i % 500 == 0) some.emplace_back(k, a.get(k));
  }
  EXPECT_EQ(a.get(first), p);
  EXPECT_EQ(*p, "first object");
  for (auto& [k, ptr] : some) EXPECT_EQ(a.get(k), ptr);
}

TEST(SlotArena, HoldsOverAlignedObjects) {
  struct alignas(64) Wide {
    int v;
  };
  SlotArena<Wide> a;
  for (int i = 0; i < 100; ++i) {
    const SlotKey k = a.insert(Wide{i});
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.get(k)) % 64, 0u);
    EXPECT_EQ(a.get(k)->v, i);
  }
}

// Slots on either side of page boundaries are freed and reused: each slot's
// version moves with its own object only, and a cache-line-sized object
// fills exactly one line. The arena grows past its single pages into two
// blocks of pages, and a move takes everything along.
TEST(SlotArena, VersionsStayWithTheirSlotsAcrossPagesAndReuse) {
  struct Line {
    uint64_t words[8];
  };
  static_assert(sizeof(Line) == 64 && alignof(Line) < 64);
  SlotArena<Line> arena;
  std::vector<SlotKey> keys{SlotKey{}};  // keys[i] is slot i's
  std::vector<Line*> where{nullptr};
  const uint32_t n = 40 * 1024 + 10;
  for (uint64_t i = 1; i <= n; ++i) {
    keys.push_back(arena.insert(Line{{i, i, i, i, i, i, i, i}}));
    where.push_back(arena.get(keys.back()));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(where.back()) % 64, 0u) << i;
  }
  SlotArena<Line> a(std::move(arena));
  std::vector<uint32_t> edges;
  for (uint32_t page : {1, 2, 8, 9, 37, 38, 39, 40})
    for (uint32_t i : {page * 1024 - 1, page * 1024, page * 1024 + 1}) edges.push_back(i);
  for (uint32_t i : edges) ASSERT_TRUE(a.remove(keys[i]));
  for (uint32_t i : edges) EXPECT_EQ(a.get(keys[i]), nullptr) << i;
  for (auto it = edges.rbegin(); it != edges.rend(); ++it) {
    const uint32_t i = *it;
    const SlotKey k = a.insert(Line{{~uint64_t{i}}});
    ASSERT_EQ(k.index, i);  // the most recently freed first
    EXPECT_EQ(k.version, 3u);
    EXPECT_EQ(a.get(k), where[i]);
    EXPECT_EQ(a.get(keys[i]), nullptr);
    keys[i] = k;
  }
  for (uint32_t i = 1; i <= n; ++i) {
    const bool reused = std::find(edges.begin(), edges.end(), i) != edges.end();
    EXPECT_EQ(a.key_at(i), keys[i]) << i;
    ASSERT_EQ(a.get(keys[i]), where[i]) << i;
    EXPECT_EQ(where[i]->words[0], reused ? ~uint64_t{i} : i) << i;
  }
}

TEST_F(SlotArenaCounted, EveryObjectIsDestroyedExactlyOnce) {
  {
    SlotArena<Counted> a;
    std::vector<SlotKey> keys;
    for (int i = 0; i < 3000; ++i) keys.push_back(a.insert(Counted(i)));
    EXPECT_EQ(Counted::live, 3000);
    for (int i = 0; i < 3000; i += 2) a.remove(keys[i]);
    EXPECT_EQ(Counted::live, 1500);
    for (int i = 0; i < 100; ++i) a.insert(Counted(-i));
    EXPECT_EQ(Counted::live, 1600);
  }  // the destructor frees the rest
}

TEST_F(SlotArenaCounted, ClearFreesAllAndKeepsOldKeysDead) {
  SlotArena<Counted> a;
  std::vector<SlotKey> keys;
  for (int i = 0; i < 10; ++i) keys.push_back(a.insert(Counted(i)));
  a.remove(keys[3]);
  a.clear();
  EXPECT_EQ(Counted::live, 0);
  EXPECT_EQ(a.size(), 0u);
  for (const SlotKey& k : keys) EXPECT_EQ(a.get(k), nullptr);
  // New objects reuse the slots under new versions.
  for (int i = 0; i < 10; ++i) {
    const SlotKey k = a.insert(Counted(100 + i));
    EXPECT_LT(k.index, 11u);
    for (const SlotKey& old : keys) EXPECT_NE(k, old);
  }
  for (const SlotKey& k : keys) EXPECT_EQ(a.get(k), nullptr);
  EXPECT_EQ(Counted::live, 10);
  a.clear();
  a.clear();
  EXPECT_EQ(Counted::live, 0);
}

TEST_F(SlotArenaCounted, MovingTransfersObjectsWithoutCopies) {
  SlotArena<Counted> a;
  const SlotKey k = a.insert(Counted(5));
  Counted* p = a.get(k);
  SlotArena<Counted> b(std::move(a));
  EXPECT_EQ(b.get(k), p);
  EXPECT_EQ(a.get(k), nullptr);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.insert(Counted(6)).index, 1u);  // the moved-from arena is usable

  SlotArena<Counted> c;
  c.insert(Counted(7));
  c.insert(Counted(8));
  EXPECT_EQ(Counted::live, 4);
  c = std::move(b);  // c's own objects are destroyed
  EXPECT_EQ(Counted::live, 2);
  EXPECT_EQ(c.get(k), p);
  EXPECT_EQ(c.get(k)->value, 5);
}

TEST_F(SlotArenaCounted, RemovingDuringForEachIsSafe) {
  SlotArena<Counted> a;
  for (int i = 0; i < 50; ++i) a.insert(Counted(i));
  a.for_each([&](SlotKey k, Counted& c) {
    if (c.value % 2 == 0) a.remove(k);
  });
  EXPECT_EQ(a.size(), 25u);
  a.for_each([](SlotKey, Counted& c) { EXPECT_EQ(c.value % 2, 1); });
}

// Freeing a page's dead objects at once (free_if, as a sweep does) leaves
// the arena as freeing them one slot at a time does: the same keys, counts,
// empty pages and walk length, and the same slots handed out next. Each
// seed mixes scattered deaths with runs that empty whole pages, over rounds
// of insertions that reuse the freed slots and grow new pages.
TEST_F(SlotArenaCounted, FreeingAPageAtOnceMatchesFreeingSlotBySlot) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    std::mt19937_64 rng(seed);
    SlotArena<Counted> by_page, by_slot;
    int next_value = 0;
    for (int round = 0; round < 8; ++round) {
      const int inserts = static_cast<int>(rng() % 4000);
      for (int n = 0; n < inserts; ++n, ++next_value) {
        const auto [k, obj] = by_page.place(next_value);
        ASSERT_EQ(by_page.get(k), obj);
        ASSERT_EQ(obj->value, next_value);
        ASSERT_EQ(by_slot.insert(Counted(next_value)), k) << seed;
      }
      // Dies: one value in `every`, and all of a run of values.
      const int every = 1 + static_cast<int>(rng() % 4);
      const int run_from = next_value == 0 ? 0 : static_cast<int>(rng() % next_value);
      const int run_to = run_from + static_cast<int>(rng() % 3000);
      const auto dead = [&](SlotKey, const Counted& c) {
        return c.value % every == 0 || (c.value >= run_from && c.value < run_to);
      };
      uint32_t freed = 0;
      for (uint32_t i = 1; i < by_page.slot_count(); i = by_page.page_end(i))
        if (!by_page.page_empty(i)) freed += by_page.free_if(i, by_page.page_end(i), dead);
      uint32_t freed_one_by_one = 0;
      for (uint32_t i = 1; i < by_slot.slot_count(); ++i) {
        const Counted* c = by_slot.at(i);
        if (c && dead(by_slot.key_at(i), *c)) {
          by_slot.free_slot(i);
          ++freed_one_by_one;
        }
      }
      ASSERT_EQ(freed, freed_one_by_one) << seed;
      ASSERT_EQ(by_page.size(), by_slot.size()) << seed;
      ASSERT_EQ(by_page.slot_count(), by_slot.slot_count()) << seed;
      ASSERT_EQ(by_page.walk_length(), by_slot.walk_length()) << seed;
      for (uint32_t i = 1; i < by_page.slot_count(); ++i) {
        ASSERT_EQ(by_page.key_at(i), by_slot.key_at(i)) << seed << " slot " << i;
        ASSERT_EQ(by_page.page_empty(i), by_slot.page_empty(i)) << seed << " slot " << i;
      }
    }
    ASSERT_EQ(Counted::live, static_cast<int>(2 * by_page.size())) << seed;
  }
}

// A walk passes over the pages that hold no object, and the storage of
// pages that stay empty goes back to the system; slots reused there work
// as any other, and old keys to them stay dead.
TEST(SlotArena, EmptyPagesArePassedOverAndGivenBack) {
  struct Line {
    int64_t v[8];
  };
  constexpr uint32_t kSlots = 20 * 1024;
  SlotArena<Line> a;
  std::vector<SlotKey> keys;
  for (uint32_t i = 1; i < kSlots; ++i) keys.push_back(a.insert(Line{{int64_t{i}}}));
  EXPECT_EQ(a.walk_length(), uint64_t{kSlots} + 20);
  for (size_t i = 1; i + 1 < keys.size(); ++i) a.remove(keys[i]);  // the first and the last stay
  EXPECT_EQ(a.walk_length(), uint64_t{2 * 1024} + 20);
  EXPECT_FALSE(a.page_empty(1));
  EXPECT_TRUE(a.page_empty(5 * 1024));
  EXPECT_EQ(a.page_end(5 * 1024 + 7), 6u * 1024);
  std::vector<uint32_t> seen;
  a.for_each([&](SlotKey k, Line&) { seen.push_back(k.index); });
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, kSlots - 1}));

  size_t given = 0;
  for (int call = 0; call < 3; ++call) given += a.release_idle_pages();
  EXPECT_EQ(given, 0u);  // not empty long enough yet
#if defined(__linux__)
  EXPECT_EQ(a.release_idle_pages(), 18u);
#endif
  EXPECT_EQ(a.release_idle_pages(), 0u);  // given back once

  std::vector<SlotKey> again;
  for (int64_t i = 0; i < 8 * 1024; ++i) again.push_back(a.insert(Line{{i, i + 1}}));
  for (size_t i = 0; i < again.size(); ++i) {
    ASSERT_EQ(a.get(again[i])->v[0], int64_t(i));
    ASSERT_EQ(a.get(again[i])->v[1], int64_t(i) + 1);
  }
  for (size_t i = 1; i + 1 < keys.size(); ++i) ASSERT_EQ(a.get(keys[i]), nullptr);
  EXPECT_EQ(a.size(), again.size() + 2);
}

}  // namespace
}  // namespace qv
