// Allocation, marking, sweeping and the collection threshold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "heap/heap.hpp"
#include "base/stop_at_budget.hpp"
#include "heap_test_util.hpp"

namespace qv {
namespace {
using namespace qv::testing;

#if !QUORVEL_GC_STRESS
TEST(Collection, FirstRunsWhen1024ObjectsAreLive) {
  Heap heap;
  std::vector<HeapKey> keys;
  for (int i = 0; i < 1024; ++i) keys.push_back(heap.alloc(AtomCell{I(i)}, {}));
  EXPECT_EQ(heap.live_count(), 1024u);  // nothing collected yet
  EXPECT_TRUE(heap.needs_gc());
  // Due now: with no roots everything goes before the new object is stored.
  HeapKey last = heap.alloc(AtomCell{}, {});
  EXPECT_EQ(heap.live_count(), 1u);
  EXPECT_NE(heap.get(last), nullptr);
  EXPECT_EQ(heap.get(keys[0]), nullptr);
  EXPECT_EQ(heap.gc_threshold(), 1024u);
}

TEST(Collection, ThresholdIsTwiceTheSurvivorsButAtLeast1024) {
  for (auto [survivors, threshold] : {std::pair<size_t, size_t>{300, 1024}, {700, 1400}}) {
    Heap heap;
    std::vector<HeapKey> roots;
    for (size_t i = 0; i < 1024; ++i) {
      HeapKey k = heap.alloc(AtomCell{}, {});
      if (i < survivors) roots.push_back(k);
    }
    heap.alloc(AtomCell{}, roots);
    EXPECT_EQ(heap.live_count(), survivors + 1);
    EXPECT_EQ(heap.gc_threshold(), threshold);
  }
}

// After a large structure dies, the collections that follow cost what the
// allocation since each needs, not the largest heap ever held: whether no
// part of the structure survives, or a few parts scattered over all of its
// pages (which keep every page in use), the sweeps visit a bounded number
// of slots for each object made.
TEST(Collection, SweepsAfterALargeStructureDiesStayInProportionToAllocation) {
  constexpr size_t kBig = 300'000, kMade = 200'000;
  for (size_t keep_every : {size_t{0}, size_t{1000}}) {
    Heap heap;
    std::vector<HeapKey> parts, kept;
    VVec big;
    for (size_t i = 0; i < kBig; ++i) {
      parts.push_back(heap.alloc_no_gc(AtomCell{I(int64_t(i))}));
      big.push_back_inplace(R(parts.back()));
      if (keep_every && i % keep_every == 0) kept.push_back(parts.back());
    }
    HeapKey holder = heap.alloc_no_gc(SeqData{std::move(big), SeqKind::Vector});
    heap.collect({holder});
    ASSERT_EQ(heap.live_count(), kBig + 1);
    heap.collect(kept);  // the structure dies
    ASSERT_EQ(heap.live_count(), kept.size());
    const uint64_t swept = heap.slots_swept();
    const size_t collections = heap.collections();
    HeapKey last{};
    for (size_t i = 0; i < kMade; ++i) {
      std::vector<HeapKey> roots = kept;
      if (last.version) roots.push_back(last);
      last = heap.alloc(seq({I(int64_t(i))}), std::move(roots));
    }
    EXPECT_GT(heap.collections(), collections) << keep_every;
    EXPECT_LE(heap.slots_swept() - swept, 3 * kMade) << keep_every;
    EXPECT_TRUE(heap.check(kept).empty());
    for (HeapKey k : kept) EXPECT_NE(heap.get(k), nullptr);
  }
}
#endif

TEST(Collection, InhibitNests) {
  Heap heap;
  heap.set_gc_threshold(0);
  heap.inhibit_gc();
  heap.inhibit_gc();
  heap.allow_gc();
  EXPECT_FALSE(heap.needs_gc());
  HeapKey k = heap.alloc(AtomCell{}, {});
  heap.alloc(AtomCell{}, {});
  EXPECT_NE(heap.get(k), nullptr);  // inhibited: nothing collected
  heap.allow_gc();
  heap.allow_gc();  // already 0: stays 0
  EXPECT_EQ(heap.gc_inhibit_depth(), 0u);
  EXPECT_TRUE(heap.needs_gc());
}

TEST(Collection, StaleKeysStayStaleAfterSlotReuse) {
  Heap heap;
  HeapKey a = heap.alloc_no_gc(AtomCell{});
  HeapKey b = heap.alloc_no_gc(AtomCell{});
  HeapKey c = heap.alloc_no_gc(AtomCell{});
  heap.collect({b});
  EXPECT_EQ(heap.get(a), nullptr);
  EXPECT_EQ(heap.get(c), nullptr);
  HeapKey reused = heap.alloc_no_gc(AtomCell{});
  EXPECT_EQ(reused.index, c.index);  // most recently freed slot first
  EXPECT_NE(reused.version, c.version);
  EXPECT_EQ(reused.version % 2, 1u);
  EXPECT_EQ(heap.get(c), nullptr);
  EXPECT_NE(VMValueEq()(R(c), R(reused)), true);
  EXPECT_NE(heap.get(b), nullptr);
}

TEST(Collection, CyclesAreFreedOnlyWhenUnreachable) {
  Heap heap;
  auto make_cycle = [&] {
    HeapKey atom = heap.alloc_no_gc(AtomCell{});
    HeapKey list = heap.alloc_no_gc(seq({R(atom)}, SeqKind::List));
    std::get<AtomCell>(*heap.for_write(atom)).value = R(list);
    return std::pair{atom, list};
  };
  auto [atom1, list1] = make_cycle();
  auto [atom2, list2] = make_cycle();
  heap.collect({list2});
  EXPECT_EQ(heap.get(atom1), nullptr);
  EXPECT_EQ(heap.get(list1), nullptr);
  EXPECT_NE(heap.get(atom2), nullptr);
  EXPECT_NE(heap.get(list2), nullptr);
}

// Every kind that refers to other objects keeps them alive.
TEST(Collection, TracesEveryKindOfReference) {
  Heap heap;
  std::vector<HeapKey> targets;
  auto t = [&] {
    targets.push_back(heap.alloc_no_gc(StringObj{"t"}));
    return targets.back();
  };
  Continuation k;
  k.stack_segment = {R(t())};
  k.frames.resize(1);
  k.frames[0].closure = t();
  k.handlers.resize(1);
  k.handlers[0].handler_closure = t();
  k.handlers[0].dispatch_table = t();
  std::vector<HeapObject> holders;
  holders.push_back(seq({R(t())}));
  holders.push_back(SetObj{vset(heap, {R(t())})});
  holders.push_back(MapObj{vmap(heap, {{R(t()), R(t())}})});
  holders.push_back(Closure{nullptr, {R(t())}});
  holders.push_back(Box<Continuation>(std::move(k)));
  holders.push_back(AtomCell{R(t())});
  holders.push_back(KeyBox{R(t())});
  holders.push_back(VariantInstance::make(0, 1, {R(t())}));
  holders.push_back(OpticKind{optic::Key{t()}});
  holders.push_back(OpticKind{optic::Filtered{t()}});
  holders.push_back(OpticKind{optic::When{t()}});
  holders.push_back(OpticKind{optic::First{t()}});
  holders.push_back(OpticKind{optic::FalsyKey{t()}});
  holders.push_back(OpticKind{optic::Compose{{t(), t()}}});
  holders.push_back(OpticKind{optic::Custom{t(), t()}});
  holders.push_back(OpticKind{optic::Compare{t(), CompareOp::Gt, R(t())}});
  std::vector<HeapKey> roots;
  for (HeapObject& h : holders) roots.push_back(heap.alloc_no_gc(std::move(h)));
  HeapKey garbage = heap.alloc_no_gc(StringObj{"g"});
  heap.collect(roots);
  for (HeapKey target : targets) EXPECT_NE(heap.get(target), nullptr);
  EXPECT_EQ(heap.get(garbage), nullptr);
  EXPECT_TRUE(heap.check(roots).empty());
}

// The object being stored is no root, but what it refers to survives the
// collection that storing it starts.
TEST(Collection, AllocKeepsWhatTheNewObjectRefersTo) {
  Heap heap;
  HeapKey child = heap.alloc_no_gc(StringObj{"child"});
  heap.set_gc_threshold(0);
  HeapKey parent = heap.alloc(seq({R(child)}), {});
  EXPECT_NE(heap.get(child), nullptr);
  EXPECT_TRUE(heap.check({parent}).empty());
}

TEST(Collection, CheckReportsDanglingReferences) {
  Heap heap;
  HeapKey doomed = heap.alloc_no_gc(StringObj{"x"});
  HeapKey holder = heap.alloc_no_gc(seq({R(doomed)}));
  heap.collect({});  // frees both, so re-create the holder below
  HeapKey vec = heap.alloc_no_gc(seq({R(doomed), I(1)}));
  std::vector<DanglingRef> found = heap.check({vec, holder});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE((found[0] == DanglingRef{{}, holder} && found[1] == DanglingRef{vec, doomed}) ||
              (found[1] == DanglingRef{{}, holder} && found[0] == DanglingRef{vec, doomed}));
}

// Sticky marks: a minor collection keeps what survived one before and
// frees only new garbage; a full one frees everything unreachable.
TEST(Collection, MinorCollectionsFreeOnlyNewObjects) {
  Heap heap;
  HeapKey kept = heap.alloc_no_gc(AtomCell{});
  HeapKey old_garbage = heap.alloc_no_gc(AtomCell{});
  heap.set_gc_threshold(0);
  heap.maybe_collect({kept, old_garbage});  // the first one is full
  HeapKey young_garbage = heap.alloc_no_gc(AtomCell{});
  size_t fulls = heap.full_collections();
  heap.set_gc_threshold(0);
  heap.maybe_collect({kept});
  if (heap.full_collections() == fulls) {  // minor (under GC stress, maybe not)
    EXPECT_NE(heap.get(old_garbage), nullptr);
  }
  EXPECT_EQ(heap.get(young_garbage), nullptr);
  heap.collect({kept});
  EXPECT_EQ(heap.get(old_garbage), nullptr);
  EXPECT_NE(heap.get(kept), nullptr);
}

// Stores into objects that survived a collection go through for_write, which
// remembers them: the next minor collection walks them again.
TEST(Collection, WriteBarrierKeepsWhatOldObjectsGetStored) {
  Heap heap;
  HeapKey atom = heap.alloc_no_gc(AtomCell{});
  HeapKey map = heap.alloc_no_gc(MapObj{vmap(heap, {{I(1), I(1)}})});
  VVec big;
  for (int i = 0; i < 100; ++i) big.push_back_inplace(I(i));
  HeapKey vec = heap.alloc_no_gc(SeqData{big, SeqKind::Vector});
  big = VVec();
  std::vector<HeapKey> roots{atom, map, vec};
  heap.set_gc_threshold(0);
  heap.collect(roots);
  std::vector<HeapKey> young;
  auto fresh = [&] {
    young.push_back(heap.alloc_no_gc(StringObj{"young"}));
    return R(young.back());
  };
  std::get<AtomCell>(*heap.for_write(atom)).value = fresh();
  std::get<MapObj>(*heap.for_write(map)).map.insert_inplace(I(2), fresh());
  for (int i = 0; i < 70; ++i) {  // a builder's pushes, a collection between each
    std::get<SeqData>(*heap.for_write(vec)).data.push_back_inplace(fresh());
    EXPECT_TRUE(heap.check_barrier().empty());
    heap.set_gc_threshold(0);
    heap.maybe_collect(roots);
  }
  std::get<SeqData>(*heap.for_write(vec)).data.set_inplace(3, fresh());
  heap.set_gc_threshold(0);
  heap.maybe_collect(roots);
  for (HeapKey k : young) EXPECT_NE(heap.get(k), nullptr);
  EXPECT_TRUE(heap.check(roots).empty());
  EXPECT_TRUE(heap.check_barrier().empty());
  // A store that bypasses the barrier is what the checker reports.
  HeapKey sneaky = heap.alloc_no_gc(StringObj{"s"});
  const_cast<AtomCell&>(std::get<AtomCell>(*heap.get(atom))).value = R(sneaky);
  std::vector<DanglingRef> broken = heap.check_barrier();
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0], (DanglingRef{atom, sneaky}));
}

#if QUORVEL_GC_STRESS
// The pointer for_write gives is for stores before the next collection: the
// GC-stress build finds a store through it made after one, at the collection
// that follows.
TEST(Collection, AStoreThroughAPointerFromBeforeACollectionIsFound) {
  for (bool taken_again : {true, false}) {
    Heap heap;
    HeapKey atom = heap.alloc_no_gc(AtomCell{});
    std::vector<HeapKey> roots{atom};
    heap.collect(roots);  // old
    auto* cell = heap.for_write<AtomCell>(atom);
    heap.collect(roots);  // walks it again, and forgets it
    if (taken_again) cell = heap.for_write<AtomCell>(atom);
    HeapKey young = heap.alloc_no_gc(StringObj{"young"});
    cell->value = R(young);
    if (taken_again) {
      heap.collect(roots);
      EXPECT_NE(heap.get(young), nullptr);
    } else {
      EXPECT_DEATH(heap.collect(roots), "stored through a pointer that for_write gave before the last collection");
    }
  }
}
#endif

// A new collection sharing the nodes of an old one: the minor walk skips the
// shared nodes, yet what both refer to stays alive, and so does what only the
// new one refers to.
TEST(Collection, NewCollectionsSharingOldNodesKeepEverything) {
  Heap heap;
  VMap m = heap.empty_map();
  std::vector<HeapKey> parts;
  for (int i = 0; i < 300; ++i) {
    parts.push_back(heap.alloc_no_gc(StringObj{"v"}));
    m.insert_inplace(I(i), R(parts.back()));
  }
  HeapKey old_map = heap.alloc_no_gc(MapObj{m});
  heap.collect({old_map});
  for (int round = 0; round < 20; ++round) {
    parts.push_back(heap.alloc_no_gc(StringObj{"w"}));
    m = m.insert(I(1000 + round), R(parts.back()));
    heap.set_gc_threshold(0);
    HeapKey next = heap.alloc(MapObj{m}, {});  // the old map is garbage now
    EXPECT_NE(heap.get(next), nullptr);
    heap.set_gc_threshold(0);
    heap.maybe_collect({next});
    old_map = next;
  }
  for (HeapKey k : parts) EXPECT_NE(heap.get(k), nullptr);
  EXPECT_TRUE(heap.check({old_map}).empty());
  EXPECT_TRUE(heap.check_barrier().empty());
}

// Maps and sets held by code outside the heap (natives' locals) keep their
// nodes and everything their entries refer to; once stored, the heap object
// keeps them; and the nodes of dropped versions are swept, so the space
// stays in proportion to what is live.
TEST(Collection, NodesLiveWhileCodeOrObjectsReachThem) {
  Heap heap;
  VMap local = heap.empty_map();
  VSet set = heap.empty_set();
  std::vector<HeapKey> parts;
  for (int i = 0; i < 500; ++i) {
    parts.push_back(heap.alloc_no_gc(StringObj{"p"}));
    local.insert_inplace(I(i), R(parts.back()));
    set.insert_inplace(R(parts.back()));
  }
  heap.collect({});
  for (HeapKey k : parts) ASSERT_NE(heap.get(k), nullptr);
  EXPECT_TRUE(heap.check_nodes() == 0);

  HeapKey stored = heap.alloc_no_gc(MapObj{local});
  local = heap.empty_map();
  set = heap.empty_set();
  heap.collect({stored});
  for (HeapKey k : parts) ASSERT_NE(heap.get(k), nullptr);
  const NodeSpace& space = *heap.node_space();
  size_t live = space.young_count() + space.old_count();

  // assoc, as the machine runs it: a copy of the stored map, one entry
  // changed, stored as a new object; the earlier versions are garbage.
  for (int round = 0; round < 3000; ++round) {
    VMap next = std::get<MapObj>(*heap.get(stored)).map.insert(I(round % 500), I(round));
    stored = heap.alloc(MapObj{std::move(next)}, {stored});
  }
  heap.collect({stored});
  EXPECT_EQ(space.young_count() + space.old_count(), live);
  EXPECT_EQ(heap.check_nodes(), 0u);
  const VMap& last = std::get<MapObj>(*heap.get(stored)).map;
  EXPECT_EQ(last.size(), 500u);
  EXPECT_TRUE(VMValueEq()(*last.find(I(499)), I(2999)));
  heap.collect({});
  EXPECT_EQ(space.young_count() + space.old_count(), 0u);
}

TEST(Collection, IterObjectsVisitsSlotsInOrder) {
  Heap heap;
  std::vector<HeapKey> made;
  for (int i = 0; i < 5; ++i) made.push_back(heap.alloc_no_gc(AtomCell{I(i)}));
  heap.collect({made[0], made[2], made[4]});
  std::vector<HeapKey> seen;
  heap.iter_objects([&](HeapKey k, const HeapObject&) { seen.push_back(k); });
  EXPECT_EQ(seen, (std::vector<HeapKey>{made[0], made[2], made[4]}));
  int visits = 0;
  heap.iter_objects([&](HeapKey, const HeapObject&) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);
}

// A heap of 2n interned strings, each held by a vector of its own; the root
// vector holds the even ones, so half of the objects are garbage.
struct HalfGarbage {
  static constexpr int n = 6000;
  Heap heap;
  HeapKey root;
  std::vector<HeapKey> strings, holders;

  HalfGarbage() {
    VVec kept;
    for (int i = 0; i < 2 * n; ++i) {
      strings.push_back(heap.intern_string("s" + std::to_string(i)));
      holders.push_back(heap.alloc_no_gc(seq({R(strings.back()), I(i)})));
      if (i % 2 == 0) kept.push_back_inplace(R(holders.back()));
    }
    root = heap.alloc_no_gc(SeqData{std::move(kept), SeqKind::Vector});
  }
  bool kept(int i) const { return i % 2 == 0; }
  // The last garbage string and its holder: a sweep reaches them last.
  static std::string last_dead_text() { return "s" + std::to_string(2 * n - 1); }
  HeapKey last_dead_string() const { return strings.back(); }
  HeapKey last_dead_holder() const { return holders.back(); }
};

// A collection that the budget stops, in its marking or in its sweep,
// leaves a sound heap: what a stopped sweep has not freed yet is invisible
// (iteration, interning), objects stored meanwhile survive it, and the next
// collection frees exactly the garbage.
TEST(Collection, AStoppedCollectionLeavesASoundHeapAndTheNextOneFinishes) {
  size_t payments = 0;
  {
    HalfGarbage g;
    StopAt unlimited(SIZE_MAX);
    g.heap.set_budget(&unlimited);
    g.heap.collect({g.root});
    payments = unlimited.payments;
    EXPECT_EQ(g.heap.live_count(), size_t{2 * HalfGarbage::n + 1});
  }
  ASSERT_GT(payments, 6u);  // the marking and the sweep each pay more than once
  bool saw_marking_stop = false, saw_sweep_stop = false;
  for (size_t stop = 1; stop <= payments; ++stop) {
    HalfGarbage g;
    StopAt budget(stop);
    g.heap.set_budget(&budget);
    g.heap.collect({g.root});
    EXPECT_TRUE(budget.stopped()) << stop;
    // Stored while the collection is stopped: one rooted, one not.
    HeapKey fresh = g.heap.alloc_no_gc(seq({I(-1)}));
    HeapKey loose = g.heap.alloc_no_gc(seq({I(-2)}));
    // A string equal to a garbage one is interned anew (never the dead
    // object); one equal to a live string is that string.
    HeapKey again = g.heap.intern_string(HalfGarbage::last_dead_text());
    EXPECT_EQ(g.heap.intern_string("s0"), g.strings[0]) << stop;
    if (g.heap.sweep_pending()) {
      saw_sweep_stop = true;
      EXPECT_NE(again, g.last_dead_string()) << stop;
      size_t visible = 0;
      g.heap.iter_objects([&](HeapKey k, const HeapObject&) {
        ++visible;
        EXPECT_NE(k, g.last_dead_holder()) << stop;
      });
      EXPECT_EQ(visible, size_t{2 * HalfGarbage::n + 1 + 3}) << stop;
    } else {
      saw_marking_stop = true;
      EXPECT_EQ(again, g.last_dead_string()) << stop;  // nothing was freed
      EXPECT_NE(g.heap.get(g.last_dead_holder()), nullptr) << stop;
    }
    StopAt rest(SIZE_MAX);
    g.heap.set_budget(&rest);
    g.heap.collect({g.root, fresh, again});
    EXPECT_FALSE(g.heap.sweep_pending());
    EXPECT_TRUE(g.heap.check({g.root, fresh, again}).empty()) << stop;
    for (int i = 0; i < 2 * HalfGarbage::n; ++i) {
      EXPECT_EQ(g.heap.get(g.holders[static_cast<size_t>(i)]) != nullptr, g.kept(i)) << stop << " " << i;
    }
    EXPECT_NE(g.heap.get(fresh), nullptr);
    EXPECT_EQ(g.heap.get(loose), nullptr);
    EXPECT_EQ(g.heap.intern_string(HalfGarbage::last_dead_text()), again) << stop;
    EXPECT_EQ(g.heap.live_count(), size_t{HalfGarbage::n + HalfGarbage::n + 1 + 2}) << stop;
  }
  EXPECT_TRUE(saw_marking_stop);
  EXPECT_TRUE(saw_sweep_stop);
}

// Objects stored while a sweep waits are not taken for garbage by it, in
// the slots it has freed or in free slots it has not reached yet; the next
// collection frees them when nothing holds them.
TEST(Collection, ObjectsStoredWhileASweepWaitsSurviveIt) {
  for (size_t stop = 1;; ++stop) {
    HalfGarbage g;
    // Free slots above the garbage, from an earlier collection that keeps
    // the garbage (the newest free slot is the highest).
    VVec odd;
    for (int i = 1; i < 2 * HalfGarbage::n; i += 2) odd.push_back_inplace(R(g.holders[static_cast<size_t>(i)]));
    HeapKey odd_holder = g.heap.alloc_no_gc(SeqData{std::move(odd), SeqKind::Vector});
    for (int i = 0; i < HalfGarbage::n; ++i) g.heap.alloc_no_gc(seq({I(i)}));
    g.heap.collect({g.root, odd_holder});
    StopAt budget(stop);
    g.heap.set_budget(&budget);
    g.heap.collect({g.root});
    ASSERT_TRUE(budget.stopped()) << "no stop fell into the sweep";
    if (!g.heap.sweep_pending()) continue;
    std::vector<HeapKey> born;
    VVec held;
    for (int i = 0; i < 3 * HalfGarbage::n; ++i) {
      born.push_back(g.heap.alloc_no_gc(seq({I(i)})));
      held.push_back_inplace(R(born.back()));
    }
    HeapKey holder = g.heap.alloc_no_gc(SeqData{std::move(held), SeqKind::Vector});
    StopAt rest(SIZE_MAX);
    g.heap.set_budget(&rest);
    EXPECT_TRUE(g.heap.finish_sweep());
    EXPECT_FALSE(g.heap.sweep_pending());
    for (HeapKey k : born) ASSERT_NE(g.heap.get(k), nullptr);
    g.heap.collect({g.root, holder});
    for (HeapKey k : born) ASSERT_NE(g.heap.get(k), nullptr);
    EXPECT_TRUE(g.heap.check({g.root, holder}).empty());
    g.heap.collect({g.root});
    EXPECT_EQ(g.heap.get(born[0]), nullptr);
    EXPECT_EQ(g.heap.get(holder), nullptr);
    return;
  }
}

}  // namespace
}  // namespace qv
