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
