#include "reader/regex.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace qv {
namespace {

TEST(Regex, CompilesAndKeepsPattern) {
  auto re = Regex::compile("a(b+)c");
  ASSERT_TRUE(re);
  EXPECT_EQ((*re)->pattern(), "a(b+)c");
  EXPECT_TRUE(RE2::FullMatch("abbc", (*re)->engine()));
}

TEST(Regex, MatchesCharactersNotBytes) {
  auto re = Regex::compile("^.$");
  ASSERT_TRUE(re);
  EXPECT_TRUE(RE2::FullMatch("\xC3\xA9", (*re)->engine()));
}

TEST(Regex, FailureGivesEngineText) {
  for (const char* bad : {"(", "a{2,1}", "(?<=a)b", "\\1"}) {
    auto re = Regex::compile(bad);
    ASSERT_FALSE(re) << bad;
    EXPECT_FALSE(re.error().empty()) << bad;
  }
  EXPECT_EQ(Regex::compile("(").error(), "missing ): (");
}

TEST(Regex, CompiledSizeIsBounded) {
  // A thousand repetitions of a large Unicode class: rejected instead of
  // exhausting memory.
  auto re = Regex::compile("\\pL{1000}");
  ASSERT_FALSE(re);
  EXPECT_EQ(re.error(), "pattern too large - compile failed");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

bool full(std::string_view pattern, std::string_view text) {
  auto re = Regex::compile(pattern);
  EXPECT_TRUE(re) << pattern << ": " << (re ? "" : re.error());
  return re && RE2::FullMatch(re2::StringPiece(text.data(), text.size()), (*re)->engine());
}

// The class shorthands stand for Unicode classes, outside and inside
// brackets, negated or not.
TEST(Regex, ShorthandsAreUnicodeClasses) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"\\d+", "12٣٤", true},          {"\\d", "²", false},           {"\\D", "²", true},
      {"\\D", "٣", false},             {"\\w+", "héllo_wörld", true},  {"\\w", "-", false},
      {"\\w+", "e\xCC\x81", true},     // a combining mark
      {"\\W", "é", false},             {"\\W", " ", true},             {"\\s", "\xE3\x80\x80", true},  // U+3000
      {"\\s", "\xE2\x80\x8B", false},  // U+200B is no white space
      {"\\S", "a", true},              {"\\S", "\xC2\xA0", false},      // U+00A0
      {"[\\d]+", "٣3", true},          {"[^\\d]", "٣", false},          {"[^\\d]", "x", true},
      {"[a\\W]", "a", true},           {"[a\\W]", "!", true},           {"[a\\W]", "é", false},
      {"[^a\\W]", "é", true},          {"[^a\\W]", "a", false},         {"[^a\\W]", "!", false},
      {"[\\S\\s]", "\n", true},        {"[\\D\\d]", "x", true},
      {"[\\d-z]", "-", true},          {"[\\d-z]", "z", true},          {"[\\d-z]", "a", false},
      {"[\\w-]+", "a-é", true},
      {"(?i)\\w+", "ÉCOLE", true},     {"\\\\d", "\\d", true},          // an escaped backslash
      {"\\Q\\d\\E", "\\d", true},      {"[]\\d]+", "]٣", true},         {"[[:alpha:]\\d]+", "a٣", true},
      {"\\x{41}\\p{Greek}", "Aα", true},
  };
  for (const Case& c : cases) EXPECT_EQ(full(c.pattern, c.text), c.matches) << c.pattern << " on " << c.text;
}

TEST(Regex, NamedGroupsInBothSpellings) {
  auto re = Regex::compile("(?<year>\\d{4})-(?P<month>\\d\\d)");
  ASSERT_TRUE(re) << re.error();
  EXPECT_EQ((*re)->pattern(), "(?<year>\\d{4})-(?P<month>\\d\\d)");  // the text as given
  EXPECT_EQ((*re)->group_count(), 2);
  EXPECT_EQ((*re)->group_index("year"), 1);
  EXPECT_EQ((*re)->group_index("month"), 2);
  EXPECT_EQ((*re)->group_index("day"), std::nullopt);
  // Look-behind keeps its spelling, and the engine refuses it.
  EXPECT_FALSE(Regex::compile("(?<=a)b"));
  EXPECT_FALSE(Regex::compile("(?<!a)b"));
}

// An error names the pattern as written, not its rewritten form.
TEST(Regex, ErrorsQuoteThePatternAsWritten) {
  EXPECT_EQ(Regex::compile("\\w(").error(), "missing ): \\w(");
  EXPECT_EQ(Regex::compile("[a-\\d]").error(), "invalid escape sequence: \\d");
}

TEST(Regex, FindFromAnOffsetWithGroups) {
  auto re = Regex::compile("(a)(x)?(b)");
  ASSERT_TRUE(re);
  std::string text = "ab ab";
  std::string_view g[5];
  ASSERT_TRUE((*re)->find(text, 1, g));
  EXPECT_EQ(g[0].data() - text.data(), 3);
  EXPECT_EQ(g[0], "ab");
  EXPECT_EQ(g[1], "a");
  EXPECT_TRUE(g[2].empty());  // took no part
  EXPECT_EQ(g[3], "b");
  EXPECT_TRUE(g[4].empty());  // no such group
  EXPECT_FALSE((*re)->find(text, 4, std::span<std::string_view>(g, 1)));
  // The text before the offset still counts for anchors.
  auto start = Regex::compile("^b");
  ASSERT_TRUE(start);
  EXPECT_FALSE((*start)->find("ab", 1, std::span<std::string_view>(g, 1)));
}

}  // namespace
}  // namespace qv
