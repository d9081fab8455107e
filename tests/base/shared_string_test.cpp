#include "base/shared_string.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <utility>

namespace qv {
namespace {

using namespace std::string_literals;

TEST(SharedString, CopiesAndLongSubstringsShareOneBuffer) {
  const SharedString s("hello, world, and the rest of the line");
  const SharedString copy = s;
  EXPECT_EQ(copy.data(), s.data());
  const SharedString rest = s.substr(7);
  EXPECT_EQ(rest, "world, and the rest of the line");
  EXPECT_EQ(rest.data(), s.data() + 7);
  const SharedString tail = rest.substr(7);  // a substring of a substring
  EXPECT_EQ(tail, "and the rest of the line");
  EXPECT_EQ(tail.data(), s.data() + 14);
  const SharedString lo = rest.substr(3, 1);  // short: holds its byte itself
  EXPECT_EQ(lo, "l");
  EXPECT_NE(lo.data(), s.data() + 10);
}

// Strings up to kInlineBytes long keep their bytes in themselves: copies,
// moves and substrings each have their own, NUL-terminated like a buffer's.
TEST(SharedString, ShortStringsHoldTheirBytes) {
  const std::string longest(SharedString::kInlineBytes, 'q');
  for (size_t n : {size_t{0}, size_t{1}, SharedString::kInlineBytes - 1, SharedString::kInlineBytes,
                   SharedString::kInlineBytes + 1}) {
    const std::string text(n, 'a');
    SharedString s(text);
    SharedString copy = s;
    EXPECT_EQ(copy, text) << n;
    EXPECT_EQ(copy.data()[n], '\0') << n;
    EXPECT_EQ(copy.data() == s.data(), n > SharedString::kInlineBytes) << n;
    SharedString moved(std::move(s));
    EXPECT_TRUE(s.empty()) << n;  // NOLINT(bugprone-use-after-move): the moved-from state is empty
    EXPECT_EQ(moved, text) << n;
    s = moved;  // a moved-from string takes a value again
    EXPECT_EQ(s, text) << n;
    s = SharedString(longest + "!").substr(0, SharedString::kInlineBytes);  // from a buffer down to bytes of its own
    EXPECT_EQ(s, longest) << n;
    EXPECT_EQ(s.data()[s.size()], '\0') << n;
  }
}

TEST(SharedString, SubstringsOutliveTheirSource) {
  SharedString part;
  {
    SharedString whole(std::string(200, 'x') + "tail");
    SharedString copy = whole;
    part = copy.substr(200);
  }
  EXPECT_EQ(part, "tail");  // the buffer lives on (the sanitizer build checks this)
  SharedString again = part;
  part = SharedString();
  EXPECT_EQ(again, "tail");
}

TEST(SharedString, SubstrClampsToTheString) {
  const SharedString s("abcdef");
  struct Case {
    size_t pos, n;
    const char* want;
  };
  const Case cases[] = {
      {0, std::string_view::npos, "abcdef"}, {2, 3, "cde"}, {4, 100, "ef"}, {6, 1, ""},
      {7, 1, ""}, {100, std::string_view::npos, ""}, {0, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(s.substr(c.pos, c.n), c.want) << c.pos << "," << c.n;
  EXPECT_EQ(SharedString().substr(1, 2), "");
}

TEST(SharedString, KeepsNulBytes) {
  const std::string text = "a\0b\0"s;
  const SharedString s(text);
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(s.str(), text);
  EXPECT_EQ(s.substr(1, 2).str(), "\0b"s);
  EXPECT_NE(s, SharedString("a"));  // a C string stops at the first NUL
  EXPECT_EQ(SharedString("a\0b"), "a");
}

TEST(SharedString, EmptyAndDefaultAreEqual) {
  const SharedString def;
  const SharedString empty("");
  EXPECT_TRUE(def.empty());
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(def, empty);
  EXPECT_EQ(def.view(), "");
  EXPECT_EQ(def.str(), "");
}

TEST(SharedString, ComparesBytesWithStringsOfEveryKind) {
  const SharedString abc("abc");
  EXPECT_TRUE(abc == "abc");
  EXPECT_TRUE("abc" == abc);
  EXPECT_TRUE(abc == std::string("abc"));
  EXPECT_TRUE(std::string_view("abc") == abc);
  EXPECT_TRUE(abc != "abd");
  EXPECT_TRUE(abc == SharedString("xabc").substr(1));
  // Ordering is by unsigned bytes, shorter prefix first.
  EXPECT_LT(SharedString("ab"), abc);
  EXPECT_LT(abc, SharedString("abd"));
  EXPECT_LT(SharedString("z"), SharedString("\xC3\xA9"));
  EXPECT_LT(SharedString(""), SharedString("\0"s));
  EXPECT_LT(abc, "b");
  EXPECT_GT("b", abc);
}

TEST(SharedString, AssignmentAndMoveKeepCountsRight) {
  SharedString a("first text, long enough to matter");
  SharedString b("second");
  b = a;
  EXPECT_EQ(b.data(), a.data());
  b = b;  // self-assignment
  EXPECT_EQ(b, a);
  SharedString c(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is empty
  EXPECT_EQ(c, b);
  c = std::move(b);
  EXPECT_EQ(c, "first text, long enough to matter");
  a = c.substr(0, 5);
  c = SharedString();
  EXPECT_EQ(a, "first");
}

TEST(SharedString, HashesByContent) {
  std::unordered_set<SharedString> set;
  set.insert(SharedString("key"));
  EXPECT_EQ(set.count(SharedString("a key").substr(2)), 1u);
  EXPECT_EQ(std::hash<SharedString>()(SharedString("key")), std::hash<std::string_view>()("key"));
}

// A copy made in pieces has every byte (pieces that do not divide the
// length, short texts, NUL bytes) and asks after each piece; a stop drops it.
TEST(SharedString, CopiesInPiecesAndStopsWhenTold) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>(i % 251);  // NULs too
  for (size_t length : {size_t{0}, size_t{3}, SharedString::kInlineBytes + 1, size_t{999}, size_t{1000}}) {
    std::string_view s = std::string_view(text).substr(0, length);
    int asked = 0;
    auto copy = SharedString::copied_in_pieces(s, 100, [&] { return ++asked > 0; });
    ASSERT_TRUE(copy) << length;
    EXPECT_EQ(copy->view(), s);
    EXPECT_NE(copy->data(), s.data());
    EXPECT_EQ(copy->data()[length], '\0');
    EXPECT_EQ(asked, length <= SharedString::kInlineBytes ? 0 : static_cast<int>((length + 99) / 100)) << length;
  }
  int asked = 0;
  EXPECT_FALSE(SharedString::copied_in_pieces(text, 100, [&] { return ++asked < 4; }));
  EXPECT_EQ(asked, 4);
}

}  // namespace
}  // namespace qv
