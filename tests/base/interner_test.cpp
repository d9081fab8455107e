/*
 * Checks a string interner through its public calls: intern gives a text its id, lookup finds an
 * id without adding one, and text and contains start from an id. Each test builds its own
 * Interner, so ids restart at 1 and the expected numbers depend on the order of intern calls in
 * that test. The growth and move tests compare data pointers, because equal contents alone would
 * not show that the storage stayed in place.
 */
#include "base/interner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace qv {
namespace {

using namespace std::string_literals;

TEST(Interner, HandsOutIdsFromOneInFirstInterningOrder) {
  Interner in;
  EXPECT_EQ(in.intern("b"), 1u);
  EXPECT_EQ(in.intern("a"), 2u);
  EXPECT_EQ(in.intern("b"), 1u);
  EXPECT_EQ(in.intern(""), 3u);  // the empty text is an ordinary entry
  EXPECT_EQ(in.intern(""), 3u);
  EXPECT_EQ(in.size(), 3u);
  EXPECT_EQ(in.text(1), "b");
  EXPECT_EQ(in.text(2), "a");
  EXPECT_EQ(in.text(3), "");
}

TEST(Interner, DistinguishesTextsByEveryByte) {
  Interner in;
  // The s suffix keeps the bytes after an embedded zero; as plain literals, "a\0b" and "a\0c"
  // would both become "a" and share an id.
  const std::string texts[] = {"a", "A", "a\0b"s, "a\0c"s, "\0"s, "é", "e\xCC\x81", "a "};
  std::vector<Interner::Id> ids;
  for (const auto& t : texts) ids.push_back(in.intern(t));
  for (size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(ids[i], i + 1) << i;
    EXPECT_EQ(in.text(ids[i]), texts[i]) << i;
    EXPECT_EQ(in.lookup(texts[i]), ids[i]) << i;
  }
}

TEST(Interner, LookupNeverAdds) {
  Interner in;
  EXPECT_EQ(in.lookup("x"), std::nullopt);
  EXPECT_EQ(in.size(), 0u);
  const auto id = in.intern("x");
  EXPECT_EQ(in.lookup("x"), id);
  EXPECT_EQ(in.lookup("y"), std::nullopt);
  EXPECT_EQ(in.size(), 1u);
}

TEST(Interner, UnknownIdsHaveNoText) {
  Interner in;
  in.intern("only");
  EXPECT_FALSE(in.contains(0));
  EXPECT_TRUE(in.contains(1));
  EXPECT_FALSE(in.contains(2));
  // An empty result is also what an interned empty text gives, so only contains tells the two
  // apart.
  EXPECT_EQ(in.text(0), "");
  EXPECT_EQ(in.text(2), "");
  EXPECT_EQ(in.text(0xFFFFFFFFu), "");
}

TEST(Interner, TextsStayPutAsTheTableGrows) {
  // Short texts live inside the string object (no heap buffer), so this also
  // checks that the string objects themselves never move.
  Interner in;
  const auto short_id = in.intern("s");
  const auto long_id = in.intern(std::string(100, 'L'));
  const std::string_view short_view = in.text(short_id);
  const std::string_view long_view = in.text(long_id);
  for (int i = 0; i < 50000; ++i) in.intern("sym" + std::to_string(i));
  EXPECT_EQ(in.text(short_id).data(), short_view.data());
  EXPECT_EQ(in.text(long_id).data(), long_view.data());
  EXPECT_EQ(short_view, "s");
  EXPECT_EQ(in.lookup("s"), short_id);
  // "s" and the long text took ids 1 and 2, so "sym" + i gets i + 3: 49999 + 3 = 50002.
  EXPECT_EQ(in.lookup("sym49999"), 50002u);
  EXPECT_EQ(in.text(50002), "sym49999");
}

TEST(Interner, MovingKeepsTextsAndIndex) {
  static_assert(!std::is_copy_constructible_v<Interner>);  // the index would dangle
  static_assert(!std::is_copy_assignable_v<Interner>);
  Interner a;
  const auto id = a.intern("a long enough text to be held on the heap");
  const std::string_view view = a.text(id);
  Interner b(std::move(a));
  EXPECT_EQ(b.text(id).data(), view.data());
  EXPECT_EQ(b.lookup("a long enough text to be held on the heap"), id);
  Interner c;
  c.intern("other");
  c = std::move(b);
  EXPECT_EQ(c.lookup("a long enough text to be held on the heap"), id);
  // Assignment replaces the target's entries instead of merging them; one text came over with id
  // 1, so the next new one gets 2.
  EXPECT_EQ(c.lookup("other"), std::nullopt);
  EXPECT_EQ(c.intern("new"), 2u);
}

}  // namespace
}  // namespace qv
