#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "natives/native_table.hpp"

namespace qv {
namespace {

const std::set<std::string_view> kUndocumented = {"__subvec", "__throw-arity", "__make_effect__",
                                                  "assert-failed"};

// The table has its 159 rows in their fixed order; each name is bound once,
// and each row has exactly one kind of function.
TEST(NativeTable, RowsAreFixed) {
  std::vector<NativeEntry> t = std::vector<NativeEntry>(builtin_natives().begin(), builtin_natives().end());
  ASSERT_EQ(t.size(), 159u);
  EXPECT_EQ(t[kNativeNth].name, "nth");
  EXPECT_EQ(t[kNativeGet].name, "get");
  EXPECT_EQ(t[kNativeDrop].name, "drop");
  EXPECT_EQ(t[40].name, "str");
  EXPECT_EQ(t[43].name, "pr-str");
  EXPECT_EQ(t[77].name, "assert-failed");
  EXPECT_EQ(t[82].name, "concat");
  EXPECT_EQ(t[83].name, "vec");
  EXPECT_EQ(t[86].name, "apply");
  EXPECT_EQ(t[97].name, "mod");
  EXPECT_EQ(t[158].name, "nano-time");
  std::set<std::string_view> names;
  for (const NativeEntry& e : t) {
    names.insert(e.name);
    EXPECT_TRUE((e.func == nullptr) != (e.step == nullptr)) << e.name;
  }
  EXPECT_EQ(names.size(), t.size());
}

TEST(NativeTable, DocumentationTexts) {
  std::vector<NativeEntry> t = std::vector<NativeEntry>(builtin_natives().begin(), builtin_natives().end());
  struct Row {
    size_t index;
    std::string_view doc;
  };
  // Byte-exact: the signature line separates argument types by U+00D7.
  const Row rows[] = {
      {0, "Coll a \xC3\x97 Int -> a\nReturns element at index."},
      {59, "(s -> a) \xC3\x97 (s \xC3\x97 a -> s) -> Optic s a\nCreates a lens from getter and setter."},
      {61, "a ... -> <console> Nil\nPrints to console with newline."},
      {80, "Symbol | Keyword | String -> String\nReturns name part."},
      {86, "(a ... -> b) \xC3\x97 a ... \xC3\x97 Coll a -> b\nApplies f with args spread from collection."},
      {98, "String -> a\nParses a Quorvel value from string."},
      {124, "Num -> Int\nSign: -1, 0, or 1."},
      {139, "-> Float\nPi constant."},
      {140, "-> Float\nEuler's number."},
      {157, "(a -> b) \xC3\x97 Coll a -> Vector a\nSorts by key function."},
  };
  for (const Row& r : rows) EXPECT_EQ(t[r.index].doc, r.doc) << t[r.index].name;
}

// Two lines (a signature line and a description ending with a full stop),
// except the four internal rows, which have none.
TEST(NativeTable, DocumentationConvention) {
  for (const NativeEntry& e : std::vector<NativeEntry>(builtin_natives().begin(), builtin_natives().end())) {
    SCOPED_TRACE(std::string(e.name));
    if (kUndocumented.contains(e.name)) {
      EXPECT_TRUE(e.doc.empty());
      continue;
    }
    size_t nl = e.doc.find('\n');
    ASSERT_NE(nl, std::string_view::npos);
    std::string_view sig = e.doc.substr(0, nl), desc = e.doc.substr(nl + 1);
    EXPECT_EQ(desc.find('\n'), std::string_view::npos);
    EXPECT_TRUE(sig.find(" -> ") != std::string_view::npos || sig.starts_with("-> "));
    // No ASCII stand-in for the multiplication sign.
    EXPECT_EQ(sig.find(" x "), std::string_view::npos);
    EXPECT_EQ(sig.find(" * "), std::string_view::npos);
    ASSERT_FALSE(desc.empty());
    EXPECT_EQ(desc.back(), '.');
  }
}

}  // namespace
}  // namespace qv
