// Hash-consing and the heap's structural equality.
#include <gtest/gtest.h>

#include <cmath>

#include "heap/heap.hpp"
#include "heap_test_util.hpp"

namespace qv {
namespace {
using namespace qv::testing;

// Exercises two layers of the heap: the intern calls, which hand back the key of an earlier object
// with equal content, and values_equal, which compares two values by what they hold. Each test
// builds its own Heap, so keys and live counts never carry over from one to the next. Operands
// that must be separate objects come from alloc_no_gc, which makes a new object even when an equal
// one exists. Sharing is judged by comparing keys: equal keys mean one object.
TEST(Intern, EqualContentSharesOneObject) {
  Heap heap;
  HeapKey v1 = heap.intern_seq(seq({I(1), I(2)}));
  HeapKey v2 = heap.intern_seq(seq({I(1), I(2)}));
  HeapKey l = heap.intern_seq(seq({I(1), I(2)}, SeqKind::List));
  EXPECT_EQ(v1, v2);
  EXPECT_NE(v1, l);  // the kind is part of the identity
  // Three calls left two objects, so the second vector added nothing to the heap.
  EXPECT_EQ(heap.live_count(), 2u);

  HeapKey s1 = heap.intern_string("abc");
  EXPECT_EQ(heap.intern_string("abc"), s1);
  EXPECT_NE(heap.intern_string("abd"), s1);
  // alloc_no_gc does not consult the intern table, so equal text still gets a key of its own.
  EXPECT_NE(heap.alloc_no_gc(StringObj{"abc"}), s1);

  EXPECT_EQ(heap.intern_variant(VariantInstance::make(3, 1, {I(1)})),
            heap.intern_variant(VariantInstance::make(3, 1, {I(1)})));
  // Type 3 and the field match; only the variant index differs, 1 against 2, and that alone must
  // keep them apart.
  EXPECT_NE(heap.intern_variant(VariantInstance::make(3, 1, {I(1)})),
            heap.intern_variant(VariantInstance::make(3, 2, {I(1)})));
}

TEST(Intern, MapsAndSetsIgnoreInsertionOrder) {
  Heap heap;
  HeapKey a = heap.intern_map(vmap(heap, {{I(1), I(2)}, {I(3), I(4)}, {I(5), I(6)}}));
  // The same three entries, rotated. The hash has to combine entries without regard to order, or
  // this lookup would miss the object behind a.
  HeapKey b = heap.intern_map(vmap(heap, {{I(5), I(6)}, {I(1), I(2)}, {I(3), I(4)}}));
  EXPECT_EQ(a, b);
  EXPECT_EQ(heap.intern_set(vset(heap, {I(1), I(2), I(3)})), heap.intern_set(vset(heap, {I(3), I(1), I(2)})));
  // With no members to tell them apart, two empty collections differ by kind alone.
  EXPECT_NE(heap.intern_set(heap.empty_set()), heap.intern_map(heap.empty_map()));
}

TEST(Intern, ElementsCompareByContentNotByKey) {
  Heap heap;
  HeapKey inner1 = heap.alloc_no_gc(StringObj{"x"});
  HeapKey inner2 = heap.alloc_no_gc(StringObj{"x"});
  // The two sequences hold different keys, so a hash or comparison of the raw references would
  // give two objects. Both have to look at the string behind the key.
  EXPECT_EQ(heap.intern_seq(seq({R(inner1)})), heap.intern_seq(seq({R(inner2)})));
}

TEST(Intern, UnhashableObjectsAreNeverShared) {
  Heap heap;
  HeapKey f = heap.alloc_no_gc(closure());
  HeapKey a = heap.alloc_no_gc(AtomCell{I(1)});
  HeapKey o = heap.alloc_no_gc(OpticKind{optic::Each{}});
  HeapKey r = heap.alloc_no_gc(RegexObj{});
  // None of these kinds has a content hash, and the lack of one spreads to whatever contains them.
  // Without a hash there is nothing to look up, so v1 and v2 differ even though they hold the very
  // same key.
  for (HeapKey k : {f, a, o, r}) {
    HeapKey v1 = heap.intern_seq(seq({R(k)}));
    HeapKey v2 = heap.intern_seq(seq({R(k)}));
    EXPECT_NE(v1, v2);
    EXPECT_EQ(heap.content_hash(v1), std::nullopt);
  }
  // The same rule reached through a variant's field instead of a sequence's element.
  HeapKey var1 = heap.intern_variant(VariantInstance::make(1, 1, {R(f)}));
  EXPECT_NE(heap.intern_variant(VariantInstance::make(1, 1, {R(f)})), var1);
}

// A hash collision between unequal objects: the newer object takes the table
// entry, the older stays alive but is no longer found.
TEST(Intern, CollisionReplacesTheEntry) {
  Heap heap;
  HeapKey zero = heap.intern_seq(seq({F(0.0)}));
  HeapKey nan1 = heap.intern_seq(seq({F(std::nan(""))}));
  HeapKey nan2 = heap.intern_seq(seq({F(std::nan(""))}));  // same hash, never equal
  EXPECT_NE(nan1, nan2);
  EXPECT_NE(heap.get(nan1), nullptr);
  // Interning the NaNs in between must leave the entry for 0.0 in place.
  EXPECT_EQ(heap.intern_seq(seq({F(0.0)})), zero);
  // -0.0 hashes by its bit pattern: a second object
  EXPECT_NE(heap.intern_seq(seq({F(-0.0)})), zero);
}

TEST(Intern, TablesAreRebuiltAfterCollection) {
  Heap heap;
  HeapKey kept = heap.intern_seq(seq({I(1)}));
  HeapKey lost = heap.intern_seq(seq({I(2)}));
  // kept is the only root, so the object behind lost is freed. Its table entry has to go too, or
  // interning [2] again could return a dead key.
  heap.collect({kept});
  EXPECT_EQ(heap.get(lost), nullptr);
  EXPECT_EQ(heap.intern_seq(seq({I(1)})), kept);
  HeapKey again = heap.intern_seq(seq({I(2)}));
  // The new object may take over the freed slot, but its key must still differ, so that an old
  // copy of lost cannot reach it.
  EXPECT_NE(again, lost);
  EXPECT_NE(heap.get(again), nullptr);
}

TEST(StructuralEquality, Cases) {
  Heap heap;
  HeapKey s1 = heap.alloc_no_gc(StringObj{"a"});
  // Same text as s1 under another key: the containers built on s1 and s2 are equal only if the
  // comparison follows references.
  HeapKey s2 = heap.alloc_no_gc(StringObj{"a"});
  HeapKey vec = heap.alloc_no_gc(seq({I(1), R(s1)}));
  HeapKey vec2 = heap.alloc_no_gc(seq({I(1), R(s2)}));
  HeapKey lst = heap.alloc_no_gc(seq({I(1), R(s1)}, SeqKind::List));
  HeapKey m1 = heap.alloc_no_gc(MapObj{vmap(heap, {{R(s1), I(1)}, {I(2), I(3)}})});
  HeapKey m2 = heap.alloc_no_gc(MapObj{vmap(heap, {{I(2), I(3)}, {R(s2), I(1)}})});
  // Differs from m2 in one value, 9 for 1, so finding the same keys is not enough for equality.
  HeapKey m3 = heap.alloc_no_gc(MapObj{vmap(heap, {{I(2), I(3)}, {R(s2), I(9)}})});
  HeapKey set1 = heap.alloc_no_gc(SetObj{vset(heap, {R(vec), I(4)})});
  HeapKey set2 = heap.alloc_no_gc(SetObj{vset(heap, {I(4), R(vec2)})});
  // Holds the list where set1 holds the vector, with the same elements inside.
  HeapKey set3 = heap.alloc_no_gc(SetObj{vset(heap, {I(4), R(lst)})});
  HeapKey f = heap.alloc_no_gc(closure());
  HeapKey g = heap.alloc_no_gc(closure());
  HeapKey box1 = heap.alloc_no_gc(KeyBox{I(1)});
  HeapKey box2 = heap.alloc_no_gc(KeyBox{I(1)});
  struct Case {
    VMValue a, b;
    bool equal;
  };
  const Case cases[] = {
      {I(1), I(1), true},
      {I(1), F(1.0), false},  // no equality across number kinds
      {F(0.0), F(-0.0), true},
      {F(std::nan("")), F(std::nan("")), false},
      {VMValue::ratio(1, 2), VMValue::ratio(1, 2), true},
      {R(s1), R(s2), true},
      {R(vec), R(vec2), true},
      {R(vec), R(lst), false},
      {R(m1), R(m2), true},
      {R(m1), R(m3), false},
      {R(set1), R(set2), true},
      {R(set1), R(set3), false},
      {R(f), R(f), true},  // the same key
      {R(f), R(g), false},
      {R(box1), R(box2), false},  // key boxes compare by identity here
  };
  for (const Case& c : cases)
    EXPECT_EQ(heap.values_equal(c.a, c.b), c.equal) << debug_text(c.a) << " " << debug_text(c.b);
}

TEST(StructuralEquality, StaleKeysAreUnequal) {
  Heap heap;
  HeapKey a = heap.alloc_no_gc(StringObj{"a"});
  HeapKey b = heap.alloc_no_gc(StringObj{"a"});
  // Only b is a root, so the key a goes stale and no longer leads to the text it once shared with
  // b.
  heap.collect({b});
  EXPECT_FALSE(heap.values_equal(R(a), R(b)));
  EXPECT_TRUE(heap.values_equal(R(a), R(a)));  // same key, never looked at
}

TEST(StructuralEquality, DeepSetsAndMapsNeedNoCallStack) {
  // At this depth a walk that recursed once per level could exhaust the call stack, so pending
  // work has to be kept elsewhere.
  constexpr int kDepth = 100'000;
  Heap heap;
  auto chain = [&](int64_t leaf) {
    VMValue v = I(leaf);
    for (int d = 0; d < kDepth; ++d) {
      // Even levels use v as a map key and odd levels as a set member, so matching an entry
      // depends on everything nested below it. chain(1) begins as the map {1 0, 0 1}, then becomes
      // the set of 0 and that map.
      v = R(d % 2 ? heap.alloc_no_gc(SetObj{vset(heap, {I(0), v})})
                  : heap.alloc_no_gc(MapObj{vmap(heap, {{v, I(0)}, {I(d), I(1)}})}));
    }
    return v;
  };
  VMValue a = chain(1), b = chain(1), c = chain(2);
  EXPECT_TRUE(heap.values_equal(a, b));
  // a and c differ only in the innermost leaf, 1 against 2, so the difference has to carry up
  // through every level.
  EXPECT_FALSE(heap.values_equal(a, c));
  EXPECT_EQ(heap.hash_vmvalue(a), heap.hash_vmvalue(b));
}

}  // namespace
}  // namespace qv
