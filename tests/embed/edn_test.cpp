// EDN text through the language's reader into embedding values.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/stop_at_budget.hpp"
#include "embed/edn.hpp"
#include "support/random_texts.hpp"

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

// Read without spans, a written (fn ...) in an anonymous-function literal is
// rewritten like any other form, as it is with spans.
TEST(Edn, AWrittenFnInAnAnonymousFunctionIsRewritten) {
  EXPECT_EQ(parsed("#(list % (fn [x] %))"), "(fn [%1] (list %1 (fn [x] %1)))");
  EXPECT_EQ(parsed("#(list (fn [x] %2))"), "(fn [%1 %2] (list (fn [x] %2)))");
  EXPECT_EQ(parsed("#(vector {:a % :a 1})"), "(fn [] (vector {:a 1}))");
}

// A read form in full, its maps and sets in their order of iteration (which
// a host's dicts keep), its Meta wrappers shown.
void write_in_order(const qv::Value& v, std::string& out) {
  auto seq = [&](const auto& items, const char* open, const char* close) {
    out += open;
    for (const qv::Value& x : items) write_in_order(x, out), out += ' ';
    out += close;
  };
  if (const Meta* m = v.as_meta()) {
    out += '^';
    return write_in_order(m->value(), out);
  }
  if (const List* l = v.as_list()) return seq(l->iter(), "(", ")");
  if (const qv::Value::Vector* xs = v.as_vector()) return seq(*xs, "[", "]");
  if (const qv::Value::Set* xs = v.as_set()) return seq(*xs, "#{", "}");
  if (const qv::Value::Map* m = v.as_map()) {
    out += '{';
    for (const auto& [k, x] : *m) write_in_order(k, out), out += ' ', write_in_order(x, out), out += ' ';
    out += '}';
    return;
  }
  out += from_ast(v).to_string() + "<" + std::string(v.type_name()) + ">";
}

std::string in_order(const qv::Value& v) {
  std::string out;
  write_in_order(v, out);
  return out;
}

// Generated: the forms read without spans (which parse_edn converts) are
// those of the text read with spans, the spans dropped, to the order of
// every map and set; parse gives the same value as converting those.
TEST(Edn, GeneratedAsTheReadWithSpans) {
  for (uint64_t seed : {11u, 12u, 13u, 14u, 15u, 16u, 17u, 18u}) {
    test::RandomTexts texts(seed);
    for (int i = 0; i < 150; ++i) {
      const std::string text = texts.form() + " " + texts.form(2);
      SCOPED_TRACE("seed " + std::to_string(seed) + ": " + text);
      auto with = reader::read_str(text);
      ASSERT_TRUE(with) << with.error().to_string();
      std::vector<qv::Value> left;
      auto without = edn::read_forms(text, nullptr, left);
      ASSERT_TRUE(without) << without.error().display();
      ASSERT_EQ(without->size(), with->size());
      for (size_t f = 0; f < with->size(); ++f) {
        const std::string bare = in_order((*without)[f]);
        EXPECT_EQ(bare.find('^'), std::string::npos) << bare;
        std::string stripped = in_order((*with)[f]);
        std::erase(stripped, '^');
        EXPECT_EQ(bare, stripped);
      }
      auto parsed = edn::parse(text);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, from_ast(with->back()));
    }
  }
}

}  // namespace
}  // namespace qv::embed
