// Runtime values: hashing and equality in runtime maps, debugging text, and
// the variant tag.
#include <gtest/gtest.h>

#include <cmath>

#include "heap/heap.hpp"
#include "heap/heap_object.hpp"

namespace qv {
namespace {

// Checks runtime values on their own: the hash and equality that maps and sets use for keys, the
// packing of ratios, the debugging text, the tag of a variant and the copying of a compiled
// pattern. Values are made through VMValue's factories and read back through its accessors. A Heap
// appears only where a test needs an empty map or set to grow. Hash and equality have to agree,
// since keys that compare equal must also hash alike to be found.
TEST(VMValue, ZeroAndNegativeZeroAreOneMapKey) {
  EXPECT_EQ(VMValueHash()(VMValue::floating(0.0)), VMValueHash()(VMValue::floating(-0.0)));
  Heap heap;
  VMap m = heap.empty_map();
  m.insert_inplace(VMValue::floating(0.0), VMValue::integer(1));
  ASSERT_NE(m.find(VMValue::floating(-0.0)), nullptr);
  // Inserting under an equal key replaces the entry, so the size stays 1.
  m.insert_inplace(VMValue::floating(-0.0), VMValue::integer(2));
  EXPECT_EQ(m.size(), 1u);
}

TEST(VMValue, MapKeysBySameness) {
  Heap heap;
  VMap m = heap.empty_map();
  m.insert_inplace(VMValue::ratio(1, 2), VMValue::nil());
  m.insert_inplace(VMValue::integer(1), VMValue::nil());
  // 1/2 and 0.5 are the same number, but map keys of different number kinds never match; the same
  // holds for 1 and 1.0 below.
  EXPECT_EQ(m.find(VMValue::floating(0.5)), nullptr);
  EXPECT_EQ(m.find(VMValue::floating(1.0)), nullptr);
  EXPECT_EQ(m.find(VMValue::heap(HeapKey{1, 3})), nullptr);
  VSet nans = heap.empty_set();
  nans.insert_inplace(VMValue::floating(std::nan("")));
  // A NaN does not equal itself, so each insert adds a member and no later lookup can find one.
  nans.insert_inplace(VMValue::floating(std::nan("")));
  EXPECT_EQ(nans.size(), 2u);
  EXPECT_FALSE(nans.contains(VMValue::floating(std::nan(""))));
}

// A ratio keeps its numerator in the payload and its denominator in the
// word that names the kind: every denominator the system makes, and any a
// host passes but the nine lowest, comes back exactly.
TEST(VMValue, RatioPartsRoundTrip) {
  const int64_t numers[] = {0, 1, -1, INT64_MAX, INT64_MIN, 12345};
  // Zero and negative denominators are stored as given, and nothing is reduced: 12345/9 comes back
  // as it is, though 3 divides both. INT64_MIN + 9 is the lowest denominator outside the nine that
  // cannot be kept.
  const int64_t denoms[] = {1, 2, INT64_MAX, INT64_MAX - 8, -1, -2, 0, INT64_MIN + 9, 9, 8};
  for (int64_t n : numers)
    for (int64_t d : denoms) {
      VMValue v = VMValue::ratio(n, d);
      EXPECT_TRUE(v.is_ratio());
      EXPECT_EQ(v.tag(), VTag::Ratio);
      EXPECT_FALSE(v.is_int() || v.is_nil() || v.is_heap() || v.is_native());
      EXPECT_EQ(v.numer(), n);
      EXPECT_EQ(v.denom(), d);
      // Holds for a zero numerator too: 0/1 is truthy.
      EXPECT_TRUE(v.is_truthy());
    }
  // The denominators that would read as tags: the same fraction, signs flipped.
  VMValue r = VMValue::ratio(3, INT64_MIN + 1);
  // INT64_MIN + 1 is -INT64_MAX, so negating both parts turns 3/-INT64_MAX into -3/INT64_MAX.
  EXPECT_EQ(r.tag(), VTag::Ratio);
  EXPECT_EQ(r.numer(), -3);
  EXPECT_EQ(r.denom(), INT64_MAX);
  // INT64_MIN has no positive counterpart in 64 bits, so a sign flip cannot work here. Both parts
  // are halved instead: 6 becomes 3 and the denominator INT64_MIN / 2.
  VMValue h = VMValue::ratio(6, INT64_MIN);
  EXPECT_EQ(h.numer(), 3);
  EXPECT_EQ(h.denom(), INT64_MIN / 2);
  // Scalars keep their kinds next to ratios.
  EXPECT_EQ(VMValue::integer(8).tag(), VTag::Int);
  EXPECT_EQ(VMValue::native(0).tag(), VTag::NativeFn);
  EXPECT_TRUE(VMValue::boolean(false).is_falsy());
  EXPECT_TRUE(VMValue::nil().is_falsy());
  EXPECT_FALSE(VMValueEq()(VMValue::ratio(1, 2), VMValue::ratio(1, 3)));
  EXPECT_TRUE(VMValueEq()(VMValue::ratio(1, 2), VMValue::ratio(1, 2)));
  // 1/4 is exact in binary, so comparing with == is sound.
  EXPECT_EQ(*VMValue::ratio(1, 4).as_float(), 0.25);
}

TEST(VMValue, DebugText) {
  struct Case {
    VMValue v;
    std::string text;
  };
  // The text does not always show the kind: 3.0 prints as 3, just as the integer would. Symbols
  // and keywords show their numbers, since no interner is passed to look up names.
  const Case cases[] = {
      {VMValue::nil(), "nil"},
      {VMValue::boolean(false), "false"},
      {VMValue::integer(-12), "-12"},
      {VMValue::floating(3.0), "3"},
      {VMValue::floating(0.1), "0.1"},
      {VMValue::ratio(-3, 4), "-3/4"},
      {VMValue::symbol(12), "sym(12)"},
      {VMValue::keyword(12), ":12"},
      {VMValue::heap(HeapKey{3, 1}), "heap(HeapKey(3v1))"},
      {VMValue::native(158), "native(158)"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_text(c.v), c.text);
}

TEST(VariantInstance, TagHoldsTypeAndVariant) {
  VariantInstance v = VariantInstance::make(300, 2, {});
  // The type sits above the low byte, which holds the variant: 300 * 256 + 2 = 76802.
  EXPECT_EQ(v.tag, 76802u);
  EXPECT_EQ(v.type_id(), 300);
  EXPECT_EQ(v.variant_index(), 2);
}

TEST(CompiledPattern, CopiesAreDeep) {
  CompiledPattern::Sequential seq;
  seq.required = {CompiledPattern::Bind{1}, CompiledPattern::Literal{4}};
  // The rest pattern sits behind a Box, so a deep copy has to clone what the Box holds and not
  // share it.
  seq.rest = Box<CompiledPattern>(CompiledPattern::Bind{2});
  CompiledPattern::Associative assoc;
  assoc.keys.push_back({7, seq});
  CompiledPattern original = assoc;
  CompiledPattern copy = original;
  // Bound by reference, so the edits below change the copy itself and not a temporary.
  auto& copied_seq = std::get<CompiledPattern::Sequential>(
      std::get<CompiledPattern::Associative>(copy.node).keys[0].pattern.node);
  // One edit goes through the Box and the next shortens the vector, so sharing in either place
  // would show up in the original.
  std::get<CompiledPattern::Bind>(copied_seq.rest->node).slot = 9;
  copied_seq.required.pop_back();
  const auto& kept = std::get<CompiledPattern::Sequential>(
      std::get<CompiledPattern::Associative>(original.node).keys[0].pattern.node);
  // The original keeps both required patterns and slot 2, not the 9 written to the copy.
  EXPECT_EQ(kept.required.size(), 2u);
  EXPECT_EQ(std::get<CompiledPattern::Bind>(kept.rest->node).slot, 2);
  EXPECT_EQ(original.tag(), 4);
}

}  // namespace
}  // namespace qv
