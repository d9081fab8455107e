// Runtime values: hashing and equality in runtime maps, debugging text, and
// the variant tag.
#include <gtest/gtest.h>

#include <cmath>

#include "heap/heap_object.hpp"

namespace qv {
namespace {

TEST(VMValue, ZeroAndNegativeZeroAreOneMapKey) {
  EXPECT_EQ(VMValueHash()(VMValue::floating(0.0)), VMValueHash()(VMValue::floating(-0.0)));
  VMap m;
  m.insert_inplace(VMValue::floating(0.0), VMValue::integer(1));
  ASSERT_NE(m.find(VMValue::floating(-0.0)), nullptr);
  m.insert_inplace(VMValue::floating(-0.0), VMValue::integer(2));
  EXPECT_EQ(m.size(), 1u);
}

TEST(VMValue, MapKeysBySameness) {
  VMap m;
  m.insert_inplace(VMValue::ratio(1, 2), VMValue::nil());
  m.insert_inplace(VMValue::integer(1), VMValue::nil());
  EXPECT_EQ(m.find(VMValue::floating(0.5)), nullptr);
  EXPECT_EQ(m.find(VMValue::floating(1.0)), nullptr);
  EXPECT_EQ(m.find(VMValue::heap(HeapKey{1, 3})), nullptr);
  VSet nans;
  nans.insert_inplace(VMValue::floating(std::nan("")));
  nans.insert_inplace(VMValue::floating(std::nan("")));
  EXPECT_EQ(nans.size(), 2u);
  EXPECT_FALSE(nans.contains(VMValue::floating(std::nan(""))));
}

TEST(VMValue, DebugText) {
  struct Case {
    VMValue v;
    std::string text;
  };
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
  EXPECT_EQ(v.tag, 76802u);
  EXPECT_EQ(v.type_id(), 300);
  EXPECT_EQ(v.variant_index(), 2);
}

TEST(CompiledPattern, CopiesAreDeep) {
  CompiledPattern::Sequential seq;
  seq.required = {CompiledPattern::Bind{1}, CompiledPattern::Literal{4}};
  seq.rest = Box<CompiledPattern>(CompiledPattern::Bind{2});
  CompiledPattern::Associative assoc;
  assoc.keys.push_back({7, seq});
  CompiledPattern original = assoc;
  CompiledPattern copy = original;
  auto& copied_seq = std::get<CompiledPattern::Sequential>(
      std::get<CompiledPattern::Associative>(copy.node).keys[0].pattern.node);
  std::get<CompiledPattern::Bind>(copied_seq.rest->node).slot = 9;
  copied_seq.required.pop_back();
  const auto& kept = std::get<CompiledPattern::Sequential>(
      std::get<CompiledPattern::Associative>(original.node).keys[0].pattern.node);
  EXPECT_EQ(kept.required.size(), 2u);
  EXPECT_EQ(std::get<CompiledPattern::Bind>(kept.rest->node).slot, 2);
  EXPECT_EQ(original.tag(), 4);
}

}  // namespace
}  // namespace qv
