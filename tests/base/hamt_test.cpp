/*
 * Checks the persistent hash tries PMap and PSet against the standard unordered containers and
 * against hand-computed results. The typed helpers are templates over the hash, so one scenario
 * runs on shallow tries, long chains and collision lists, depending on which hash functor a TEST
 * passes in. Random tests apply each operation to a trie and its model side by side, and compare
 * both as they go and again at the end. Copies taken along the way are compared after later
 * changes, because tries share nodes and an in-place change must not reach a copy. Later tests
 * cover NaN keys, bulk filling, node ownership, equality and paired walks.
 */
#include "base/hamt.hpp"
#include "base/hash_mix.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qv {
namespace {

uint64_t mix(uint64_t x) { return mix64(x); }

// Well spread hashes: a shallow trie.
struct MixHash {
  uint64_t operator()(int64_t k) const { return mix(static_cast<uint64_t>(k)); }
};
// Every key collides: one collision list.
struct ConstHash {
  uint64_t operator()(int64_t) const { return 42; }
};
// Only bits 59..62 vary: long chains of single-child nodes down to the last
// levels, and many keys sharing a whole hash.
struct HighBitsHash {
  // Keys 5 and 18 both hash to 5 << 59. The absent probe key -1 gives -1 % 13 = -1, which sets
  // bits 59 to 63, a hash no non-negative key has.
  uint64_t operator()(int64_t k) const { return static_cast<uint64_t>(k % 13) << 59; }
};
struct IntEq {
  bool operator()(int64_t a, int64_t b) const { return a == b; }
};

// A forward iterator must be default constructible, comparable and multi-pass. The tests below
// rely on that when they walk one map several times or call std::distance.
static_assert(std::forward_iterator<PMap<int64_t, int, MixHash, IntEq>::const_iterator>);
static_assert(std::forward_iterator<PSet<int64_t, MixHash, IntEq>::const_iterator>);

// ---------------------------------------------------------------------------
// Model-based random tests against the standard containers.

template <class Map, class Model>
void expect_map_matches(const Map& m, const Model& model, int64_t key_range) {
  // The ASSERT macros return from this helper alone, so after a failure the calling test still
  // goes on with its next statement.
  ASSERT_EQ(m.size(), model.size());
  // The contents are rebuilt from iteration only. The emplace below reports a key met twice, and
  // comparing the result with the model finds missing keys and wrong values.
  Model seen;
  for (const auto& [k, v] : m) {
    ASSERT_TRUE(seen.emplace(k, v).second) << "key " << k << " iterated twice";
  }
  ASSERT_EQ(seen, model);
  ASSERT_EQ(static_cast<size_t>(std::distance(m.begin(), m.end())), model.size());
  // The random tests draw keys from 0 to key_range - 1, so the probes at -1 and key_range must
  // come back absent.
  for (int64_t k = -1; k <= key_range; ++k) {
    auto it = model.find(k);
    const auto* v = m.find(k);
    if (it == model.end()) {
      ASSERT_EQ(v, nullptr) << "key " << k;
    } else {
      ASSERT_NE(v, nullptr) << "key " << k;
      ASSERT_EQ(*v, it->second) << "key " << k;
    }
  }
}

// Values are long strings so that copies, moves and destruction of entries
// touch the heap (the sanitizer build checks them).
template <class Hash>
void run_map_model(uint64_t seed, int64_t key_range, int ops) {
  using Map = PMap<int64_t, std::string, Hash, IntEq>;
  using Model = std::unordered_map<int64_t, std::string>;
  // The seed is fixed and each draw is reduced with %, in separate statements, so a failing run
  // repeats with the same operations.
  std::mt19937_64 rng(seed);
  Map m;
  Model model;
  std::vector<std::pair<Map, Model>> versions;
  for (int op = 0; op < ops; ++op) {
    int64_t k = static_cast<int64_t>(rng() % static_cast<uint64_t>(key_range));
    std::string v = "value number " + std::to_string(rng() % 1000) + " of the model test";
    // Half of the draws insert and a third erase, so the map keeps growing and shrinking within
    // the key range. Both the persistent and the in-place forms act on the same m, which mixes
    // shared and unshared nodes.
    switch (rng() % 6) {
      case 0: m = m.insert(k, v); model[k] = v; break;
      case 1: case 2: m.insert_inplace(k, v); model[k] = v; break;
      case 3: m = m.erase(k); model.erase(k); break;
      case 4: m.erase_inplace(k); model.erase(k); break;
      case 5:  // keep an old version now and then
        // Only one in eight of these draws takes a snapshot, about one operation in 48. The break
        // leaves the switch, so the checks after it still run.
        if (rng() % 8 != 0) break;
        // At most 40 versions are held. After that a random one is overwritten, which also
        // exercises releasing an old trie while others may still share its nodes.
        if (versions.size() < 40) versions.emplace_back(m, model);
        else versions[rng() % versions.size()] = {m, model};
        break;
    }
    // Size and the touched key are checked after every operation because that is cheap. The full
    // comparison costs a pass over the key range and runs once per 1000 operations.
    ASSERT_EQ(m.size(), model.size());
    const std::string* found = m.find(k);
    ASSERT_EQ(found != nullptr, model.count(k) == 1);
    if (found) {
      ASSERT_EQ(*found, model[k]);
    }
    if (op % 1000 == 0) expect_map_matches(m, model, key_range);
  }
  expect_map_matches(m, model, key_range);
  // The snapshots are compared only now, after many in-place changes to m. A change written into a
  // shared node would show up here as a difference from the saved model.
  for (const auto& [old, old_model] : versions) expect_map_matches(old, old_model, key_range);
  // Empty everything: the trie must shrink back without losing track.
  for (int64_t k = 0; k < key_range; ++k) {
    // Both ways of erasing are mixed at random, and keys already absent are erased too, which must
    // change nothing.
    if (rng() % 2) m.erase_inplace(k);
    else m = m.erase(k);
  }
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.begin(), m.end());
  // Emptying m released its hold on the shared nodes, so this pass shows that the snapshots still
  // own what they need.
  for (const auto& [old, old_model] : versions) expect_map_matches(old, old_model, key_range);
}

TEST(PMapModel, WellSpreadHashes) {
  run_map_model<MixHash>(1, 3000, 30000);
  // With 100 keys and 10000 operations, most inserts meet a key that was present before, so
  // overwriting and re-adding dominate.
  run_map_model<MixHash>(2, 100, 10000);
}

// The key range stays small because the hash cannot narrow a search here: each lookup has to tell
// keys apart by equality.
TEST(PMapModel, TotalHashCollisions) { run_map_model<ConstHash>(3, 150, 8000); }

// 400 keys fall on 13 hashes, about 31 keys to a hash, so chains and collision lists occur in the
// same trie.
TEST(PMapModel, HashesDifferingOnlyInHighBits) { run_map_model<HighBitsHash>(4, 400, 12000); }

template <class Hash>
void run_set_model(uint64_t seed, int64_t key_range, int ops) {
  using Set = PSet<int64_t, Hash, IntEq>;
  using Model = std::unordered_set<int64_t>;
  std::mt19937_64 rng(seed);
  Set s;
  Model model;
  std::vector<std::pair<Set, Model>> versions;
  // A lambda returning void, as the ASSERT macros require. It serves the final set and the
  // snapshots alike.
  auto check = [&](const Set& set, const Model& mod) {
    ASSERT_EQ(set.size(), mod.size());
    Model seen(set.begin(), set.end());
    ASSERT_EQ(seen, mod);
    for (int64_t k = 0; k < key_range; ++k) ASSERT_EQ(set.contains(k), mod.count(k) == 1) << k;
  };
  for (int op = 0; op < ops; ++op) {
    int64_t k = static_cast<int64_t>(rng() % static_cast<uint64_t>(key_range));
    switch (rng() % 5) {
      case 0: s = s.insert(k); model.insert(k); break;
      case 1: s.insert_inplace(k); model.insert(k); break;
      case 2: s = s.erase(k); model.erase(k); break;
      case 3: s.erase_inplace(k); model.erase(k); break;
      case 4:
        // One operation in 80 on average keeps a version, about 75 in the longest run, so no cap
        // is applied as in the map test.
        if (rng() % 16 == 0) versions.emplace_back(s, model);
        break;
    }
    ASSERT_EQ(s.contains(k), model.count(k) == 1);
  }
  check(s, model);
  for (const auto& [old, old_model] : versions) check(old, old_model);
}

TEST(PSetModel, AgainstUnorderedSet) {
  run_set_model<MixHash>(5, 2000, 6000);
  run_set_model<ConstHash>(6, 60, 3000);
  run_set_model<HighBitsHash>(7, 200, 4000);
}

TEST(PMap, ManyKeysInPlace) {
  PMap<int64_t, int64_t, MixHash, IntEq> m;
  const int64_t n = 200000;
  for (int64_t k = 0; k < n; ++k) m.insert_inplace(k, k * 3);
  ASSERT_EQ(m.size(), static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) ASSERT_EQ(*m.find(k), k * 3);
  EXPECT_EQ(m.find(n), nullptr);
  int64_t sum = 0;
  for (const auto& e : m) sum += e.first;
  // The keys 0 to n - 1 add up to n(n - 1)/2 = 19999900000, so a skipped or repeated key would
  // shift the sum.
  EXPECT_EQ(sum, n * (n - 1) / 2);
  // Erasing the even keys leaves the 100000 odd ones, and the loop below checks both halves.
  for (int64_t k = 0; k < n; k += 2) m.erase_inplace(k);
  EXPECT_EQ(m.size(), static_cast<size_t>(n / 2));
  for (int64_t k = 0; k < n; ++k) ASSERT_EQ(m.contains(k), k % 2 == 1);
}

// ---------------------------------------------------------------------------
// Keys unequal to themselves.

struct FloatKey {
  double d;
};
// Follows the built-in comparison of doubles, under which NaN differs from everything, itself
// included. No lookup can therefore match a NaN key.
struct FloatKeyEq {
  bool operator()(FloatKey a, FloatKey b) const { return a.d == b.d; }
};
struct FloatKeyHash {
  // Hashes the bit pattern, so the same NaN gives the same hash every time. A failed lookup is
  // then due to equality and not to a search in the wrong place.
  uint64_t operator()(FloatKey k) const { return mix(std::bit_cast<uint64_t>(k.d)); }
};
struct FloatKeyConstHash {
  // Puts NaN and ordinary keys into one collision list, where 1.5 and 2.5 must still be found
  // among keys that match nothing.
  uint64_t operator()(FloatKey) const { return 7; }
};

// Each NaN insert adds an entry, since no existing key equals it, and no NaN can be found or
// erased afterwards. The ordinary keys beside them must behave as usual.
template <class Hash>
void check_nan_keys() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  PMap<FloatKey, int, Hash, FloatKeyEq> m;
  m.insert_inplace({1.5}, 1);
  for (int i = 0; i < 5; ++i) m = m.insert({nan}, 10 + i);
  m.insert_inplace({nan}, 20);
  m.insert_inplace({2.5}, 2);
  // 1.5 and 2.5 make two entries, the five persistent NaN inserts and the one in place make six
  // more.
  EXPECT_EQ(m.size(), 8u);
  EXPECT_EQ(m.find({nan}), nullptr);
  EXPECT_FALSE(m.contains({nan}));
  m.erase_inplace({nan});
  m = m.erase({nan});
  EXPECT_EQ(m.size(), 8u);
  int nans = 0;
  for (const auto& [k, v] : m) nans += std::isnan(k.d);
  EXPECT_EQ(nans, 6);
  m.erase_inplace({1.5});
  m.erase_inplace({2.5});
  EXPECT_EQ(m.size(), 6u);
  EXPECT_EQ(std::distance(m.begin(), m.end()), 6);
  // Even compared with itself the map is unequal, because its NaN keys find no equal. A shortcut
  // that returned true for a shared root would fail here.
  EXPECT_FALSE(m.equal_to(m, std::equal_to<int>()));

  PSet<FloatKey, Hash, FloatKeyEq> s;
  for (int i = 0; i < 3; ++i) s.insert_inplace({nan});
  s = s.insert({nan}).insert({0.5}).insert({0.5});
  // Four NaN elements and one 0.5: the second insert of 0.5 finds the first and adds nothing.
  EXPECT_EQ(s.size(), 5u);
  EXPECT_EQ(s.find({nan}), nullptr);
  EXPECT_TRUE(s.contains({0.5}));
  s.erase_inplace({nan});
  EXPECT_EQ(s.size(), 5u);
  EXPECT_FALSE(s.equal_to(s));
}

TEST(PMap, KeysUnequalToThemselves) {
  check_nan_keys<FloatKeyHash>();
  check_nan_keys<FloatKeyConstHash>();
}

// ---------------------------------------------------------------------------
// What an insert of an equal key keeps.

// Keys equal by id; tag tells two equal keys apart.
struct TaggedKey {
  int id;
  // Ignored by TaggedEq and TaggedHash, so it shows which of several equal keys a container really
  // holds.
  std::string tag;
};
struct TaggedEq {
  bool operator()(const TaggedKey& a, const TaggedKey& b) const { return a.id == b.id; }
};
// Hashes the id alone, because keys that compare equal must hash alike. Base chooses the shape of
// the trie.
template <class Base>
struct TaggedHash {
  uint64_t operator()(const TaggedKey& k) const { return Base()(k.id); }
};

// Key 7 goes through the persistent insert and key 8 through the in-place one, so both paths must
// agree on what is kept. A map replaces the whole entry, key included, while a set leaves the
// element it has.
template <class Hash>
void check_equal_key_insert() {
  PMap<TaggedKey, std::string, Hash, TaggedEq> m;
  for (int id = 0; id < 40; ++id) m.insert_inplace({id, "old"}, "v-old");
  // This copy shares the nodes of m, so the in-place insert of key 8 also has to leave it with the
  // old tag.
  auto before = m;
  m = m.insert({7, "new"}, "v-new");
  m.insert_inplace({8, "new"}, "v-new");
  EXPECT_EQ(m.size(), 40u);
  for (int id : {7, 8}) {
    EXPECT_EQ(m.find_entry({id, ""})->first.tag, "new");
    EXPECT_EQ(*m.find({id, ""}), "v-new");
    EXPECT_EQ(before.find_entry({id, ""})->first.tag, "old");
  }

  PSet<TaggedKey, Hash, TaggedEq> s;
  for (int id = 0; id < 40; ++id) s.insert_inplace({id, "old"});
  s = s.insert({7, "new"});
  s.insert_inplace({8, "new"});
  EXPECT_EQ(s.size(), 40u);
  EXPECT_EQ(s.find({7, ""})->tag, "old");
  EXPECT_EQ(s.find({8, ""})->tag, "old");
}

TEST(PMap, EqualKeyInsertReplacesEntryWhileSetKeepsElement) {
  check_equal_key_insert<TaggedHash<MixHash>>();
  check_equal_key_insert<TaggedHash<ConstHash>>();
}

// ---------------------------------------------------------------------------
// Filling at once gives the trie that inserting one at a time gives: the same
// entries in the same iteration order, the same equal-key entry kept.

template <class Hash>
void check_fill_matches_inserts(size_t count, int key_range, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, key_range - 1);
  std::vector<TaggedKey> keys;
  // The tag is the position in the input, so it tells which duplicate survived. With two keys of
  // id 0, the map must end with tag 1 and the set with tag 0.
  for (size_t i = 0; i < count; ++i) keys.push_back({pick(rng), std::to_string(i)});

  PMap<TaggedKey, std::string, Hash, TaggedEq> inserted, filled;
  std::vector<std::pair<TaggedKey, std::string>> entries;
  for (const TaggedKey& k : keys) {
    inserted.insert_inplace(k, "v" + k.tag);
    entries.emplace_back(k, "v" + k.tag);
  }
  filled.fill_inplace(entries);
  // Equal sizes are established before the parallel walk, since the loop advances `a` without
  // testing it for the end.
  ASSERT_EQ(filled.size(), inserted.size());
  auto a = inserted.begin();
  for (const auto& [k, v] : filled) {
    ASSERT_EQ(k.id, a->first.id);
    ASSERT_EQ(k.tag, a->first.tag);
    ASSERT_EQ(v, a->second);
    ++a;
  }
  for (int id = 0; id < key_range; ++id) ASSERT_EQ(filled.contains({id, ""}), inserted.contains({id, ""}));
  // The filled map takes further changes as any other.
  filled.insert_inplace({key_range, "x"}, "y");
  // Id 0 may never have been drawn, in which case the erase is a no-op on both maps. Id key_range
  // lies outside the drawn range and is always new.
  filled.erase_inplace({0, ""});
  inserted.insert_inplace({key_range, "x"}, "y");
  inserted.erase_inplace({0, ""});
  ASSERT_TRUE(filled.equal_to(inserted, std::equal_to<std::string>()));

  PSet<TaggedKey, Hash, TaggedEq> set_inserted, set_filled;
  for (const TaggedKey& k : keys) set_inserted.insert_inplace(k);
  std::vector<TaggedKey> elems = keys;
  set_filled.fill_inplace(elems);
  ASSERT_EQ(set_filled.size(), set_inserted.size());
  auto b = set_inserted.begin();
  for (const TaggedKey& k : set_filled) {
    ASSERT_EQ(k.id, b->id);
    ASSERT_EQ(k.tag, b->tag);
    ++b;
  }
}

TEST(PMap, FillMatchesInsertsInOrder) {
  // (count, key range): empty, one, a few, many with and without repeats;
  // the last takes scratch arrays of more than 2 MiB.
  const std::pair<size_t, int> sizes[] = {{0, 1},       {1, 1},         {2, 1},         {3, 2},
                                          {40, 1000},   {5000, 100000}, {5000, 700},    {30000, 30000},
                                          {150000, 100000}};
  uint32_t seed = 1;
  for (auto [count, range] : sizes) {
    SCOPED_TRACE(testing::Message() << count << " keys in " << range);
    check_fill_matches_inserts<TaggedHash<MixHash>>(count, range, seed++);
    // This hash has 13 values, so even 5000 keys drawn from 100000 ids leave hundreds to a hash.
    // The largest size is left out, as equal-hash groups grow with the count.
    if (count <= 30000) check_fill_matches_inserts<TaggedHash<HighBitsHash>>(count, range, seed++);
    // All keys share one list here, so only the sizes up to 40 keys take part.
    if (count <= 1000) check_fill_matches_inserts<TaggedHash<ConstHash>>(count, range, seed++);
  }
}

TEST(PMap, FillKeepsKeysUnequalToThemselves) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With the constant hash the four entries form one group. The two 1.5 entries merge and the
  // later value 4 wins, while both NaN entries stay, giving three.
  std::vector<std::pair<FloatKey, int>> entries = {{{nan}, 1}, {{1.5}, 2}, {{nan}, 3}, {{1.5}, 4}};
  PMap<FloatKey, int, FloatKeyConstHash, FloatKeyEq> m;
  m.fill_inplace(entries);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(*m.find({1.5}), 4);
}

TEST(PMap, FillOfANonEmptyMapInsertsInOrder) {
  PMap<int64_t, int, MixHash, IntEq> m;
  m.insert_inplace(1, 10);
  // Key 1 is already in the map and key 2 comes twice, so the last value must win both over old
  // contents and within the input.
  std::vector<std::pair<int64_t, int>> entries = {{1, 11}, {2, 20}, {2, 21}};
  m.fill_inplace(entries);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(*m.find(1), 11);
  EXPECT_EQ(*m.find(2), 21);
}

// ---------------------------------------------------------------------------
// In-place changes: in place when unshared, never visible through a copy.

using IntMap = PMap<int64_t, int, MixHash, IntEq>;

TEST(PMap, InPlaceChangesUnsharedNodesOnly) {
  IntMap m;
  for (int64_t k = 0; k < 5000; ++k) m.insert_inplace(k, 0);

  // Unshared: the entry is overwritten where it lies.
  const int* p = m.find(123);
  m.insert_inplace(123, 1);
  // An unchanged address shows that the node was neither copied nor rebuilt.
  EXPECT_EQ(m.find(123), p);
  EXPECT_EQ(*p, 1);

  // Shared with a copy: the path is copied, the copy keeps the old value.
  IntMap copy = m;
  m.insert_inplace(123, 2);
  // The copy still holds the old node, so its address cannot have been reused and a different
  // address means a different entry.
  EXPECT_NE(m.find(123), p);
  EXPECT_EQ(*copy.find(123), 1);
  EXPECT_EQ(*m.find(123), 2);

  // The copied path now belongs to m alone: in place again.
  p = m.find(123);
  m.insert_inplace(123, 3);
  EXPECT_EQ(m.find(123), p);
  EXPECT_EQ(*copy.find(123), 1);

  // Erasures and additions on one side never show on the other.
  for (int64_t k = 0; k < 5000; k += 3) m.erase_inplace(k);
  for (int64_t k = 5000; k < 6000; ++k) copy.insert_inplace(k, 9);
  // The multiples of 3 from 0 to 4998 number 1667, which leaves 3333 entries.
  EXPECT_EQ(m.size(), 5000u - 1667u);
  EXPECT_EQ(copy.size(), 6000u);
  for (int64_t k = 0; k < 6000; ++k) {
    ASSERT_EQ(m.contains(k), k < 5000 && k % 3 != 0) << k;
    ASSERT_TRUE(copy.contains(k)) << k;
  }
}

TEST(PMap, PersistentOperationsLeaveReceiverAlone) {
  IntMap a;
  for (int64_t k = 0; k < 1000; ++k) a.insert_inplace(k, 1);
  // Three persistent steps in a row: 5 gets a new value, 6 goes and 2000 comes, so b has 1000
  // entries at this point.
  IntMap b = a.insert(5, 2).erase(6).insert(2000, 3);
  // b shares most nodes with a; changing b in place must not reach them.
  for (int64_t k = 0; k < 1000; ++k) b.insert_inplace(k, 4);
  EXPECT_EQ(a.size(), 1000u);
  for (const auto& [k, v] : a) ASSERT_EQ(v, 1) << k;
  // The loop put key 6 back, which raises the size to 1001. Key 2000 lies outside the loop and
  // keeps its value 3.
  EXPECT_EQ(b.size(), 1001u);
  EXPECT_EQ(*b.find(2000), 3);
}

TEST(PMap, NoOpChangesAndMoves) {
  IntMap m;
  m.erase_inplace(1);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.begin(), m.end());
  EXPECT_EQ(m.find(1), nullptr);
  m.insert_inplace(1, 1);
  // The copy makes the nodes shared, so an erase that copied the path before looking for the key
  // would move the entry and change its address.
  IntMap copy = m;
  const int* p = m.find(1);
  m.erase_inplace(2);  // absent: nothing copied
  EXPECT_EQ(m.find(1), p);

  IntMap moved = std::move(m);
  EXPECT_EQ(moved.size(), 1u);
  EXPECT_TRUE(m.empty());  // a moved-from map is empty and usable
  m.insert_inplace(3, 3);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(copy.size(), 1u);
}

// ---------------------------------------------------------------------------
// Order-independent equality.

TEST(PMap, EqualityIgnoresInsertionOrderAndHistory) {
  std::vector<int64_t> keys(300);
  for (int64_t i = 0; i < 300; ++i) keys[static_cast<size_t>(i)] = i * 7;
  std::mt19937_64 rng(9);
  IntMap a, b;
  for (int64_t k : keys) a.insert_inplace(k, static_cast<int>(k % 11));
  std::shuffle(keys.begin(), keys.end(), rng);
  // Each k + 1 is a passing guest. The real keys are multiples of 7 and k + 1 never is, so erasing
  // the guests afterwards leaves exactly the keys of a, reached by a different history.
  for (int64_t k : keys) b = b.insert(k + 1, 0).insert(k, static_cast<int>(k % 11));
  for (int64_t k : keys) b.erase_inplace(k + 1);
  auto eq = std::equal_to<int>();
  EXPECT_TRUE(a.equal_to(b, eq));
  EXPECT_TRUE(b.equal_to(a, eq));
  EXPECT_FALSE(a.equal_to(b.insert(7, 100), eq));   // a value differs
  EXPECT_FALSE(a.equal_to(b.erase(7), eq));         // size differs
  // Key 1 takes the place of key 7, so the sizes agree at 300 and only a comparison of the keys
  // can tell the maps apart.
  EXPECT_FALSE(a.equal_to(b.erase(7).insert(1, 0), eq));  // a key differs
  // The callers' value equality decides.
  auto same_parity = [](int x, int y) { return x % 2 == y % 2; };
  // Key 7 holds 7 in a and 107 here: different numbers, but both odd.
  EXPECT_TRUE(a.equal_to(b.insert(7, 100 + *a.find(7)), same_parity));
  EXPECT_TRUE(IntMap().equal_to(IntMap(), eq));

  using Set = PSet<int64_t, HighBitsHash, IntEq>;
  // 300 keys on 13 hashes give collision lists of about 23 keys, filled in opposite orders, so
  // equality must not depend on the order within a list.
  Set s, t;
  for (int64_t k : keys) s.insert_inplace(k);
  std::reverse(keys.begin(), keys.end());
  for (int64_t k : keys) t = t.insert(k);
  EXPECT_TRUE(s.equal_to(t));
  EXPECT_FALSE(s.equal_to(t.erase(keys[0])));
  // Both sets have 299 elements, but each lacks a key the other has.
  EXPECT_FALSE(s.erase(keys[0]).equal_to(t.erase(keys[1])));
}

// ---------------------------------------------------------------------------
// Walking one trie with the entries of another in the same places.

// Every entry of `a` once, with its partner in `b` (nullptr: none).
template <class Set>
std::vector<std::pair<int64_t, const int64_t*>> zipped(const Set& a, const Set& b) {
  // Keys are copied out while partners stay pointers into the nodes of b, so b must outlive the
  // result wherever a partner is followed.
  std::vector<std::pair<int64_t, const int64_t*>> out;
  // Each step offers a run of size() adjacent entries. partners() is null for the whole run or
  // points to an array parallel to it.
  for (auto z = a.zip(b); !z.done(); z.next()) {
    EXPECT_GT(z.size(), 0u);
    for (uint32_t k = 0; k < z.size(); ++k) out.emplace_back(z.run()[k], z.partners() ? z.partners() + k : nullptr);
  }
  return out;
}

// all_partnered demands a partner for each entry when b holds the same keys as a, and
// none_partnered demands that no entry has one for any b. With both false only the general rules
// are checked: each entry walked once, and partners that really belong to b.
template <class Hash>
void check_zip(bool all_partnered, bool none_partnered) {
  using Set = PSet<int64_t, Hash, IntEq>;
  std::vector<int64_t> keys(2000);
  for (int64_t i = 0; i < 2000; ++i) keys[static_cast<size_t>(i)] = i * 3;
  std::mt19937_64 rng(5);
  Set a, same, other;
  for (int64_t k : keys) a.insert_inplace(k);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (int64_t k : keys) same = same.insert(k);
  other = same;
  for (size_t i = 0; i < 300; ++i) other.erase_inplace(keys[i]);
  // The 300 keys 1, 4, ... 898 make up in number for the 300 erased, so `other` has the size of a
  // but different contents.
  for (int64_t k = 1; k < 900; k += 3) other.insert_inplace(k);  // keys a lacks
  const Set shared = a.insert(1).insert(2);                         // shares a's nodes

  for (const Set* b : std::initializer_list<const Set*>{&same, &other, &shared, &a}) {
    auto pairs = zipped(a, *b);
    ASSERT_EQ(pairs.size(), a.size());
    std::unordered_set<int64_t> seen;
    for (auto [k, partner] : pairs) {
      EXPECT_TRUE(seen.insert(k).second) << "key " << k << " walked twice";
      EXPECT_TRUE(a.contains(k));
      // A partner only occupies the same place in b and may be a different key, so membership in b
      // is all that holds in general.
      if (partner) EXPECT_TRUE(b->contains(*partner)) << k;
      // Equal tries hold equal keys in the same places.
      if (b == &same || b == &a) {
        if (partner) EXPECT_EQ(*partner, k);
        if (all_partnered) EXPECT_NE(partner, nullptr) << k;
      }
      if (none_partnered) EXPECT_EQ(partner, nullptr) << k;
    }
  }
  EXPECT_TRUE(Set().zip(a).done());
  // An empty set has no entries to offer, so the result holds no pointers into this temporary.
  for (auto [k, partner] : zipped(a, Set())) EXPECT_EQ(partner, nullptr) << k;
}

TEST(PSetZip, WellSpreadHashesPairEveryEntryOfEqualSets) { check_zip<MixHash>(true, false); }
// Collision lists are unordered: their entries have no partner.
TEST(PSetZip, CollidingHashesGiveNoPartners) { check_zip<ConstHash>(false, true); }
TEST(PSetZip, LongChainsAndCollisionLists) { check_zip<HighBitsHash>(false, false); }

TEST(PMapZip, PartnersAreEntriesOfTheOtherMap) {
  IntMap a, b;
  for (int64_t i = 0; i < 5000; ++i) a.insert_inplace(i, static_cast<int>(i % 7));
  // Inserted in descending order, so equal places do not come from equal insertion order. Key 42
  // holds 100 here against 42 % 7 = 0 in a, the single difference counted below.
  for (int64_t i = 4999; i >= 0; --i) b.insert_inplace(i, i == 42 ? 100 : static_cast<int>(i % 7));
  size_t n = 0, differ = 0;
  for (auto z = a.zip(b); !z.done(); z.next()) {
    // Collision lists yield no partners, so this also needs the 5000 keys to have distinct hashes.
    ASSERT_NE(z.partners(), nullptr);
    for (uint32_t k = 0; k < z.size(); ++k, ++n) {
      ASSERT_EQ(z.run()[k].first, z.partners()[k].first);
      differ += z.run()[k].second != z.partners()[k].second;
    }
  }
  EXPECT_EQ(n, a.size());
  EXPECT_EQ(differ, 1u);
}

}  // namespace
}  // namespace qv
