#include "base/stable_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <utility>
#include <vector>

namespace qv {
namespace {

// Sizes around the insertion runs and the merge widths.
const size_t kSizes[] = {0, 1, 2, 3, 23, 24, 25, 47, 48, 49, 100, 1000, 4097};

TEST(StableSort, SortsAndKeepsEqualElementsInOrder) {
  std::mt19937 rng(7);
  for (size_t n : kSizes) {
    // (key, input position): few distinct keys, so many ties.
    std::vector<std::pair<int, size_t>> items(n);
    for (size_t i = 0; i < n; ++i) items[i] = {static_cast<int>(rng() % 10), i};
    std::vector<std::pair<int, size_t>> expected = items;
    std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first < b.first; });
    stable_sort(items, [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(items, expected) << n;
  }
}

TEST(StableSort, ReversedAndSortedInputs) {
  for (size_t n : kSizes) {
    std::vector<int> down(n), up(n);
    for (size_t i = 0; i < n; ++i) down[i] = static_cast<int>(n - i), up[i] = static_cast<int>(i);
    std::vector<int> expected = down;
    std::sort(expected.begin(), expected.end());
    stable_sort(down, [](int a, int b) { return a < b; });
    stable_sort(up, [](int a, int b) { return a < b; });
    EXPECT_EQ(down, expected) << n;
    EXPECT_TRUE(std::is_sorted(up.begin(), up.end())) << n;
  }
}

// A predicate that is no order at all (random answers, always true, a
// cycle): the sort ends, calls it O(n log n) times and keeps every element.
TEST(StableSort, AnyPredicateGivesAPermutation) {
  std::mt19937 rng(11);
  auto random = [&](int, int) { return rng() % 2 == 0; };
  auto always = [](int, int) { return true; };
  auto cyclic = [](int a, int b) { return (b - a + 3) % 3 == 1; };  // rock, paper, scissors
  for (size_t n : kSizes) {
    std::vector<int> input(n);
    for (size_t i = 0; i < n; ++i) input[i] = static_cast<int>(i % 7) * 1000 + static_cast<int>(i);
    std::vector<int> sorted_input = input;
    std::sort(sorted_input.begin(), sorted_input.end());
    auto check = [&](auto less) {
      std::vector<int> v = input;
      size_t calls = 0;
      stable_sort(v, [&](int a, int b) {
        ++calls;
        return less(a % 1000, b % 1000);
      });
      std::sort(v.begin(), v.end());
      EXPECT_EQ(v, sorted_input) << n;
      EXPECT_LE(calls, 2 * n * (1 + static_cast<size_t>(std::bit_width(n)))) << n;
    };
    check(random);
    check(always);
    check(cyclic);
  }
}

// go() is asked all along the sort: answering false at any ask stops it
// there (the sort reports it), and a sort it never stops sorts.
TEST(StableSort, StopsWhereGoSaysNo) {
  const size_t n = 4097;
  std::vector<int> input(n);
  for (size_t i = 0; i < n; ++i) input[i] = static_cast<int>((i * 7919) % n);
  size_t asks = 0;
  std::vector<int> v = input;
  EXPECT_TRUE(stable_sort(v, [](int a, int b) { return a < b; }, [&] { return ++asks, true; }));
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  ASSERT_GT(asks, n / 24);
  // The first ask, one in the short runs, the buffer, the first merge, the
  // last merge.
  for (size_t stop : {size_t{1}, n / 48, n / 24 + 2, n / 24 + 3, asks}) {
    v = input;
    size_t seen = 0, compared_after = 0;
    bool stopped = false;
    bool done = stable_sort(v, [&](int a, int b) { return compared_after += stopped, a < b; },
                            [&] { return !(stopped = ++seen >= stop); });
    EXPECT_FALSE(done) << stop;
    EXPECT_EQ(seen, stop);
    EXPECT_EQ(compared_after, 0u) << stop;
  }
}

}  // namespace
}  // namespace qv
