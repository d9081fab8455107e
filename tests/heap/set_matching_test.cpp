// SetMatching on its own: the pairing of set members whose equality is not
// transitive, driven the way the equality walk drives it (each pair it asks
// for answered by a plain comparison), and the work its start pays for.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "heap/heap.hpp"
#include "heap/set_matching.hpp"
#include "heap_test_util.hpp"

namespace qv {
namespace {

using testing::F;
using testing::I;
using testing::vset;

// Counts every payment: each one reaches the slow path.
class CountingBudget : public StepBudget {
 public:
  uint64_t payments = 0;

 protected:
  bool due() override {
    ++payments;
    countdown_ = 1;
    return true;
  }
};

// Numbers of one view share a class, as the language's equal numbers do.
std::optional<uint64_t> view_class(const void*, const VMValue& v) { return number_view(v); }

// The language's = on Ints and Floats: an Int and a Float are equal when
// the Int's value, as a Float, is the Float.
bool numbers_equal(const VMValue& a, const VMValue& b) {
  if (a.is_int() && b.is_int()) return a.i() == b.i();
  const double x = a.is_int() ? static_cast<double>(a.i()) : a.f();
  const double y = b.is_int() ? static_cast<double>(b.i()) : b.f();
  return x == y;
}

// Runs the matching to its answer, comparing each pair it asks for.
bool match(const VSet& first, const VSet& second, const VMValue* lost, StepBudget* budget) {
  SetMatching m;
  SetMatching::Step s = m.start(first, second, lost, &view_class, nullptr, budget);
  while (s.kind == SetMatching::Step::Compare) {
    m.answer(numbers_equal(s.a, s.b));
    s = m.next(budget);
  }
  return s.kind == SetMatching::Step::Equal;
}

TEST(SetMatching, PairsNonTransitiveNeighboursOneToOne) {
  Heap heap;
  const int64_t p53 = int64_t{1} << 53;
  struct Case {
    VSet first, second;
    VMValue lost;
    bool equal;
  } cases[] = {
      // 2^53+1 = 2^53.0 = 2^53, but 2^53+1 differs from 2^53: the Float
      // held by both must leave itself to pair with 2^53.
      {vset(heap, {I(p53 + 1), F(0x1p53)}), vset(heap, {F(0x1p53), I(p53)}), I(p53 + 1), true},
      // The member both hold pairs with itself, 2^53+1 with the Float.
      {vset(heap, {I(p53 + 1), I(p53 + 2)}), vset(heap, {F(0x1p53), I(p53 + 2)}), I(p53 + 1), true},
      // 2^53+1 equals neither member of the second.
      {vset(heap, {I(p53 + 1), F(0x1p53)}), vset(heap, {I(p53 + 3), I(p53)}), I(p53 + 1), false},
  };
  for (const Case& c : cases) EXPECT_EQ(match(c.first, c.second, &c.lost, nullptr), c.equal);
}

// A scalar with no partner whose place in the second holds another scalar,
// of another class: the sets are unequal at once, without a pass over their
// members (which on sets of a million members costs more than the walk).
TEST(SetMatching, ALostScalarWithNoClassMateEndsAtOnce) {
  Heap heap;
  VSet first = heap.empty_set();
  VSet rest = heap.empty_set();
  for (int64_t i = 0; i < 4096; ++i) {
    first.insert_inplace(I(i));
    if (i != 7) rest.insert_inplace(I(i));
  }
  // The first y that takes 7's place in the second (hashes are seeded, so
  // which one it is changes from run to run).
  const VMValue lost = I(7);
  std::optional<VSet> second;
  for (int64_t y = 4096; !second && y < 4096 + (int64_t{1} << 22); ++y) {
    VSet s = rest;
    s.insert_inplace(I(y));
    if (find_equal_scalar(s, lost, [](const VMValue& e) { return !e.is_heap(); })) second = s;
  }
  ASSERT_TRUE(second.has_value());
  CountingBudget budget;
  EXPECT_FALSE(match(first, *second, &lost, &budget));
  EXPECT_LT(budget.payments, 16u);
}

}  // namespace
}  // namespace qv
