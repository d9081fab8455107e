// Freeing read data a piece at a time: a stop leaves the rest to free later,
// and freeing goes on from there to the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/stop_at_budget.hpp"
#include "reader/reader.hpp"
#include "reader/teardown.hpp"

namespace qv {
namespace {

using testing::StopAt;

TEST(Teardown, AStopLeavesTheRestAndFreeingGoesOnFromThere) {
  // Every kind of container, nested, with metadata (the reader's spans).
  const std::string text = "[1 (2 \"three\" {:k [4 5]}) #{6 [7]} {\"m\" (8)}] (9 [10])";
  auto whole = reader::read_str(text);
  ASSERT_TRUE(whole);
  StopAt unlimited(SIZE_MAX);
  std::vector<Value> all = *whole;
  ASSERT_TRUE(free_in_steps(all, unlimited));
  EXPECT_TRUE(all.empty());
  const size_t nodes = unlimited.payments;
  EXPECT_GT(nodes, 30u);
  for (size_t stop : {size_t{1}, size_t{2}, nodes / 2, nodes - 1}) {
    std::vector<Value> values = *reader::read_str(text);
    StopAt budget(stop);
    EXPECT_FALSE(free_in_steps(values, budget)) << stop;
    EXPECT_EQ(budget.payments, stop);
    EXPECT_FALSE(values.empty()) << stop;
    StopAt rest(SIZE_MAX);
    EXPECT_TRUE(free_in_steps(values, rest)) << stop;
    EXPECT_TRUE(values.empty());
    // Nothing is visited twice.
    EXPECT_EQ(stop - 1 + rest.payments, nodes) << stop;
  }
}

// A large map or set goes a piece at a time: a stop early on leaves most of
// its entries still in it, and freeing goes on to the end from there.
TEST(Teardown, ALargeMapOrSetGoesAPieceAtATime) {
  std::string map_text = "{", set_text = "#{";
  for (int i = 0; i < 20000; ++i) {
    map_text += std::to_string(i) + " [" + std::to_string(i) + "] ";
    set_text += "\"s" + std::to_string(i) + "\" ";
  }
  map_text += "}";
  set_text += "}";
  for (const std::string& text : {map_text, set_text}) {
    std::vector<Value> values = *reader::read_str(text);
    StopAt budget(4);
    ASSERT_FALSE(free_in_steps(values, budget));
    size_t left = 0;
    for (const Value& v : values) {
      const Value& x = v.strip_meta();
      if (const Value::Map* m = x.as_map()) left += m->size();
      if (const Value::Set* s = x.as_set()) left += s->size();
    }
    EXPECT_GE(left, 20000u - 4 * 1024) << text.substr(0, 2);
    StopAt rest(SIZE_MAX);
    EXPECT_TRUE(free_in_steps(values, rest));
    EXPECT_TRUE(values.empty());
  }
}

}  // namespace
}  // namespace qv
