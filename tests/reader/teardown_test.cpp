// Freeing read data a piece at a time: a stop leaves the rest to free later,
// and freeing goes on from there to the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reader/reader.hpp"
#include "reader/teardown.hpp"

namespace qv {
namespace {

// Says stop at the given step; counts every step paid.
class CountingBudget final : public StepBudget {
 public:
  explicit CountingBudget(size_t stop_at) : stop_at_(stop_at) {}
  size_t steps = 0;

 private:
  bool due() override {
    countdown_ = 1;
    stopped_ = ++steps >= stop_at_;
    return !stopped_;
  }
  size_t stop_at_;
};

TEST(Teardown, AStopLeavesTheRestAndFreeingGoesOnFromThere) {
  // Every kind of container, nested, with metadata (the reader's spans).
  const std::string text = "[1 (2 \"three\" {:k [4 5]}) #{6 [7]} {\"m\" (8)}] (9 [10])";
  auto whole = reader::read_str(text);
  ASSERT_TRUE(whole);
  CountingBudget unlimited(SIZE_MAX);
  std::vector<Value> all = *whole;
  ASSERT_TRUE(free_in_steps(all, unlimited));
  EXPECT_TRUE(all.empty());
  const size_t nodes = unlimited.steps;
  EXPECT_GT(nodes, 30u);
  for (size_t stop : {size_t{1}, size_t{2}, nodes / 2, nodes - 1}) {
    std::vector<Value> values = *reader::read_str(text);
    CountingBudget budget(stop);
    EXPECT_FALSE(free_in_steps(values, budget)) << stop;
    EXPECT_EQ(budget.steps, stop);
    EXPECT_FALSE(values.empty()) << stop;
    CountingBudget rest(SIZE_MAX);
    EXPECT_TRUE(free_in_steps(values, rest)) << stop;
    EXPECT_TRUE(values.empty());
    // Nothing is visited twice.
    EXPECT_EQ(stop - 1 + rest.steps, nodes) << stop;
  }
}

}  // namespace
}  // namespace qv
