#include "reader/regex.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <array>
#include <optional>
#include <string>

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

namespace qv {
namespace {

// The longest match a pattern allows: a bound every match keeps to, and none
// where a repetition has no upper bound.
TEST(Regex, MaxMatchBytes) {
  struct Case {
    const char* pattern;
    std::optional<size_t> bytes;  // each character counts four
  };
  const Case cases[] = {
      {"abc", 12},
      {"a{2,5}", 20},
      {"a{3}b?", 16},
      {"(a|bcd)e", 16},
      {"(?:ab){2}|x", 16},
      {"(?P<n>a(b(c)))", 12},
      {"(?i)k", 4},
      {"(?i:ab)c", 12},
      {"^\\ba\\B$\\A\\z", 4},
      {"[^a-z\\]]", 4},
      {"[[:alpha:]x]", 4},
      {"[!-[:alpha:]]", 8},  // a range up to "[" and ":alpha:" in brackets, then a literal "]"
      {"\\Qab*\\E{2}", 16},   // the repetition takes the last quoted character
      {"x{01}", 20},          // a leading zero: five literal characters
      {"x{,2}", 20},
      {"\\x{1F600}é", 8},
      {"a*", std::nullopt},
      {"a+b", std::nullopt},
      {"a{2,}", std::nullopt},
      {"(a|b*)c", std::nullopt},
      {"a{1000}", 4000},
      // A repetition after flags takes the item before them.
      {"a(?i)+", std::nullopt},
      {"\\w(?s)(?-m)*", std::nullopt},
      {"a*(?i){2}", std::nullopt},
      {"ab(?i){3}", 16},
      {"(ab)(?U)(?i-m){2}", 16},
      {"a(?i)", 4},
      {"(?i)a{2}(?s)", 8},
      {"a\\Q\\E{3}", 12},  // an empty quote is no item either
  };
  for (const Case& c : cases) {
    auto re = Regex::compile(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    auto got = (*re)->max_match_bytes();
    EXPECT_EQ(got, c.bytes) << c.pattern;
  }
  // Beyond 64 KiB: searched in one piece.
  std::string long_one;
  for (int i = 0; i < 17; ++i) long_one += "a{1000}";
  auto re = Regex::compile(long_one);
  ASSERT_TRUE(re);
  EXPECT_EQ((*re)->max_match_bytes(), std::nullopt);
}

std::string show(std::string_view text, std::span<const std::string_view> groups) {
  std::string out;
  for (std::string_view g : groups)
    out += g.data() ? std::to_string(g.data() - text.data()) + "+" + std::to_string(g.size()) + " " : "- ";
  return out;
}

// A bounded pattern searched in small windows finds what one search finds,
// from every starting point: leftmost-first among alternatives, anchors and
// word boundaries at the windows' edges, empty matches, characters of
// several bytes across an edge, matches near an edge.
TEST(Regex, WindowsFindWhatOneSearchFinds) {
  const char* patterns[] = {
      "a|ab|abc",    "ab?c?",         "^a",           "a$",           "(?m)^b",     "(?m)a$",
      "\\bab\\b",    "\\B",           "\\b",          "^",            "$",          "\\Ab",
      "c\\z",        "x?",            "(?:)",         ".",            "é",          "[^a ]",
      "(a)(b)?c{0,3}", "a[ab]{3}c",   "(?i)k",        "😀.",          ".\\b.",      "(?s).\n?b",
      "€a|€",        "[[:alpha:]]{2}", "a{2,4}",      "(b|é)(c|😀)?",
  };
  const char* texts[] = {
      "abcabc ab abc\nba a",
      "aaaabababc ab\nb abc abcc",
      "éa€a😀b ab é😀 kK\u212A a\nb",
      "b",
      "",
      "€€€a€aé😀😀éb",
  };
  for (const char* p : patterns) {
    auto re = Regex::compile(p);
    ASSERT_TRUE(re) << p;
    ASSERT_TRUE((*re)->max_match_bytes()) << p;
    for (std::string_view text : texts) {
      for (size_t from = 0; from <= text.size(); ++from) {
        std::array<std::string_view, 3> whole{}, windowed{};
        bool found = (*re)->find_in_windows(text, from, whole, nullptr, 0);
        for (size_t window : {1, 2, 3, 5, 8}) {
          for (bool slow_path : {false, true}) {
            bool got = (*re)->find_in_windows(text, from, windowed, nullptr, window, slow_path);
            ASSERT_EQ(got, found) << p << " in \"" << text << "\" from " << from << " window " << window;
            if (found) {
              EXPECT_EQ(show(text, windowed), show(text, whole))
                  << p << " in \"" << text << "\" from " << from << " window " << window;
            }
          }
        }
      }
    }
  }
}

// A long text: the windows find() sizes, and windows searched without the
// automaton, find the same matches.
TEST(Regex, LongTextInWindows) {
  std::string text;
  uint32_t x = 12345;
  for (int i = 0; i < 300000; ++i) {
    x = x * 1103515245 + 12345;
    text += (x >> 16) % 7 == 0 ? "é" : ((x >> 16) % 2 ? "a" : "b");
  }
  text += "c";
  for (const char* p : {"a[ab]{12}c", "éa{3}é", "(b)é(a)b", "\\bc$"}) {
    auto re = Regex::compile(p);
    ASSERT_TRUE(re && (*re)->max_match_bytes()) << p;
    for (size_t from = 0; from < text.size(); from += 99991) {
      std::array<std::string_view, 3> whole{}, windowed{};
      bool found = (*re)->find_in_windows(text, from, whole, nullptr, 0);
      ASSERT_EQ((*re)->find(text, from, windowed), found) << p;
      if (found) {
        EXPECT_EQ(show(text, windowed), show(text, whole)) << p;
      }
      ASSERT_EQ((*re)->find_in_windows(text, from, windowed, nullptr, 4096, true), found) << p;
      if (found) {
        EXPECT_EQ(show(text, windowed), show(text, whole)) << p;
      }
    }
  }
}

}  // namespace
}  // namespace qv
