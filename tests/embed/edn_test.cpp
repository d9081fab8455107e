// EDN text through the language's reader into embedding values.
#include <gtest/gtest.h>

#include "base/stop_at_budget.hpp"
#include "embed/edn.hpp"

namespace qv::embed {
namespace {

std::string parsed(std::string_view text) {
  auto v = edn::parse(text);
  if (!v) return "!" + v.error().display();
  return v->to_string();
}

TEST(Edn, TheLastFormOfTheText) {
  const struct {
    const char* text;
    const char* out;
  } cases[] = {
      {"", "nil"},
      {"  ; only a comment\n", "nil"},
      {" , ,", "nil"},
      {"1 2 3", "3"},
      {":a/b", ":b"},  // the namespace is dropped
      {"a/b", "b"},
      {"'x", "(quote x)"},
      {"[1 (2 \"s\") 1/2 2.0 nil true]", "[1 (2 \"s\") 1/2 2.0 nil true]"},
      {"4/2", "2/1"},  // as the reader gives it
      {"#\"a+\"", "#\"a+\""},
      {"#{[1]}", "#{[1]}"},
      {"{:a {:b [1]}}", "{:a {:b [1]}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.out) << c.text;
}

TEST(Edn, AReaderErrorAnywhereFailsTheWholeText) {
  EXPECT_EQ(parsed("("), "!invalid EDN: Reader error: Unclosed list");
  EXPECT_EQ(parsed("(] 1"), parsed("(]"));
  EXPECT_EQ(parsed("1 (2"), "!invalid EDN: Reader error: Unclosed list");
  auto v = edn::parse("[");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind(), Error::Kind::Edn);
}

TEST(Edn, SpansAreRemovedAtEveryLevel) {
  auto a = edn::parse("[1 [2 {:k #{3}}]]");
  Value::Set s;
  s = s.insert(Value::integer(3));
  Value expected = Value::vector({Value::integer(1),
                                  Value::vector({Value::integer(2), Value::map(Value::Map().insert(
                                                                        Value::keyword("k"), Value::set(s)))})});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, expected);
}

TEST(Edn, AStoppedReadLeavesWhatItReadToTheCaller) {
  std::string text = "[";
  for (int i = 0; i < 50000; ++i) text += "#\"a\" ";
  text += "]";
  std::vector<qv::Value> left;
  qv::testing::StopAt never(SIZE_MAX);
  auto all = edn::read_forms(text, &never, left);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
  EXPECT_TRUE(left.empty());
  EXPECT_GT(never.payments, 0u);
  qv::testing::StopAt at_once(1);
  auto stopped = edn::read_forms(text, &at_once, left);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), "invalid EDN: Reader error: Read stopped");
  // The stopped vector, kept whole with what it had read.
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(left[0].as_vector());
  EXPECT_GT(left[0].as_vector()->size(), 500u);
}

}  // namespace
}  // namespace qv::embed
