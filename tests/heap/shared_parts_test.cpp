// Values whose parts are shared: v(n+1) = [vn vn] has n + 1 distinct objects
// but unfolds to 2^n leaves. Hashing, interning and comparing such values
// must cost time in proportion to the distinct objects.
#include <gtest/gtest.h>

#include <vector>

#include "heap/heap.hpp"
#include "heap_test_util.hpp"
#include "vm/numeric.hpp"

namespace qv {
namespace {
using namespace qv::testing;

constexpr int kLevels = 64;

// v0 = [] and v(n+1) = [vn vn], or the same with each level a plain map
// {vn vn-as-value}, a set #{vn [vn]}, or a variant of two fields.
enum class Shape { Vector, Map, Set, Variant };

VMValue shared_tower(Heap& heap, Shape shape, VMValue leaf) {
  VMValue v = leaf;
  for (int i = 0; i < kLevels; ++i) {
    switch (shape) {
      case Shape::Vector: v = R(heap.alloc_no_gc(seq({v, v}))); break;
      case Shape::Map: v = R(heap.alloc_no_gc(MapObj{vmap(heap, {{v, v}, {I(i), v}})})); break;
      case Shape::Set: {
        VMValue wrapped = R(heap.alloc_no_gc(seq({v})));
        v = R(heap.alloc_no_gc(SetObj{vset(heap, {v, wrapped})}));
        break;
      }
      case Shape::Variant: v = R(heap.alloc_no_gc(VariantInstance::make(3, 1, {v, v}))); break;
    }
  }
  return v;
}

TEST(SharedParts, HashingVisitsEachObjectOnce) {
  for (Shape shape : {Shape::Vector, Shape::Map, Shape::Set, Shape::Variant}) {
    SCOPED_TRACE(static_cast<int>(shape));
    Heap heap;
    VMValue a = shared_tower(heap, shape, I(1));
    VMValue b = shared_tower(heap, shape, I(1));
    VMValue c = shared_tower(heap, shape, I(2));
    std::optional<uint64_t> ha = heap.hash_vmvalue(a);
    ASSERT_TRUE(ha.has_value());
    EXPECT_EQ(heap.hash_vmvalue(a), ha);  // the second time from the cache
    EXPECT_EQ(heap.hash_vmvalue(b), ha);
    EXPECT_NE(heap.hash_vmvalue(c), ha);
  }
}

TEST(SharedParts, StructuralAndLanguageEqualityRememberEqualPairs) {
  for (Shape shape : {Shape::Vector, Shape::Map, Shape::Set, Shape::Variant}) {
    SCOPED_TRACE(static_cast<int>(shape));
    Heap heap;
    VMValue a = shared_tower(heap, shape, I(1));
    VMValue b = shared_tower(heap, shape, I(1));
    VMValue c = shared_tower(heap, shape, I(2));
    EXPECT_TRUE(heap.values_equal(a, b));
    EXPECT_FALSE(heap.values_equal(a, c));
    EXPECT_TRUE(values_equal(heap, a, b));
    EXPECT_FALSE(values_equal(heap, a, c));
    // Across number kinds, which only the language's equality joins.
    VMValue d = shared_tower(heap, shape, F(1.0));
    EXPECT_TRUE(values_equal(heap, a, d));
    EXPECT_FALSE(heap.values_equal(a, d));
  }
}

// Thousands of levels of v(n+1) = [vn n vn]: the pairs remembered outgrow
// their table many times over, and each must still be found after every
// growth (a pair forgotten walks its level's 2^n leaves again).
TEST(SharedParts, EqualPairsStayRememberedAsTheirTableGrows) {
  Heap heap;
  auto tower = [&](VMValue leaf) {
    VMValue v = leaf;
    for (int i = 0; i < 5000; ++i) v = R(heap.alloc_no_gc(seq({v, I(i), v})));
    return v;
  };
  VMValue a = tower(I(1));
  VMValue b = tower(I(1));
  VMValue c = tower(I(2));
  EXPECT_TRUE(heap.values_equal(a, b));
  EXPECT_FALSE(heap.values_equal(a, c));
  EXPECT_TRUE(values_equal(heap, a, b));
  EXPECT_FALSE(values_equal(heap, a, c));
}

TEST(SharedParts, InterningFindsTheTwinOfASharedValue) {
  Heap heap;
  VMValue a = shared_tower(heap, Shape::Vector, I(1));
  VMValue b = shared_tower(heap, Shape::Vector, I(1));
  const SeqData& sa = std::get<SeqData>(*heap.get(a.key()));
  const SeqData& sb = std::get<SeqData>(*heap.get(b.key()));
  HeapKey ka = heap.intern_seq(sa);
  EXPECT_EQ(heap.intern_seq(sb), ka);
}

// A remembered hash belongs to its object: once the object is freed, a new
// object in the same slot is hashed for itself.
TEST(SharedParts, RememberedHashesDieWithTheirObjects) {
  Heap heap;
  HeapKey k = heap.alloc_no_gc(seq({I(1)}));
  std::optional<uint64_t> h1 = heap.hash_vmvalue(R(k));
  heap.collect({});
  HeapKey k2 = heap.alloc_no_gc(seq({I(2)}));
  ASSERT_EQ(k2.index, k.index);
  EXPECT_NE(heap.hash_vmvalue(R(k2)), h1);
  EXPECT_EQ(heap.hash_vmvalue(R(k2)), heap.hash_vmvalue(R(heap.alloc_no_gc(seq({I(2)})))));
}

}  // namespace
}  // namespace qv
