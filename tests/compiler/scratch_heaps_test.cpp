// The scratch heaps of stopped compilations, freed a piece at a time: a stop
// leaves the rest kept, and freeing goes on from there to the end.
#include <gtest/gtest.h>

#include <string>

#include "compiler/compiler_test_util.hpp"
#include "compiler/scratch_heaps.hpp"
#include "base/stop_at_budget.hpp"

namespace qv {
namespace {

using testing::StopAt;

using test::Compiled;

class Scratch : public test::CompilerTest {};

TEST_F(Scratch, AStopLeavesTheRestAndFreeingGoesOnFromThere) {
  // Strings each an object of their own, interned pairs, maps and sets.
  std::string text = "'[";
  for (int i = 0; i < 200; ++i) text += "\"s" + std::to_string(i) + "\" [" + std::to_string(i % 7) + " \"a\"] {:k #{" + std::to_string(i) + "}} ";
  text += "]";
  Compiled c = ok(text);
  const size_t objects = c.unit.heap.live_count();
  ASSERT_GT(objects, 400u);
  for (size_t stop : {size_t{1}, size_t{2}, objects / 2, objects}) {
    Compiled again = ok(text);
    ScratchHeaps kept;
    kept.keep(std::move(again.unit.heap));
    StopAt budget(stop);
    EXPECT_FALSE(kept.free(budget)) << stop;
    EXPECT_FALSE(kept.empty()) << stop;
    StopAt rest(SIZE_MAX);
    EXPECT_TRUE(kept.free(rest)) << stop;
    EXPECT_TRUE(kept.empty()) << stop;
    // Nothing is emptied twice: every object pays once.
    EXPECT_EQ(stop - 1 + rest.payments, objects) << stop;
  }
}

}  // namespace
}  // namespace qv
