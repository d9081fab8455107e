// Stores into objects that survived a collection: each store of a reference
// that running code makes into an old object leaves it remembered, so the
// next minor collection keeps what was stored.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"

namespace qv {
namespace {

struct StoreCase {
  const char* name;
  const char* setup;  // defines the old object(s)
  const char* store;  // stores new objects into them, without collecting
  const char* check;  // reads what was stored, after a minor collection
  const char* expect;
};

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class WriteBarrierTest : public ::testing::TestWithParam<StoreCase> {
 protected:
  std::string eval(const char* text) {
    auto r = rt->eval_str(text);
    if (!r) return "!" + r.error().display();
    return r->is_int() ? std::to_string(r->i()) : r->is_truthy() ? "truthy" : "falsy";
  }
  std::unique_ptr<Runtime> rt = Runtime::with_stdlib().value();
};

TEST_P(WriteBarrierTest, AnOldObjectKeepsWhatIsStoredIntoIt) {
  const StoreCase& c = GetParam();
  Heap& heap = rt->vm.heap;
  std::string set = eval(c.setup);
  ASSERT_NE(set.substr(0, 1), "!") << set;
  heap.collect(rt->vm.collect_roots());  // everything live is old now
  {
    Heap::NoGc hold(heap);
    std::string stored = eval(c.store);
    ASSERT_NE(stored.substr(0, 1), "!") << stored;
    EXPECT_TRUE(heap.check_barrier().empty()) << c.name << ": a store into an old object was not remembered";
  }
  heap.set_gc_threshold(0);
  heap.maybe_collect(rt->vm.collect_roots());  // a minor one
  EXPECT_TRUE(heap.check(rt->vm.collect_roots()).empty()) << c.name;
  EXPECT_EQ(eval(c.check), c.expect) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Stores, WriteBarrierTest,
    ::testing::Values(
        StoreCase{"reset", "(def a (atom nil))", "(reset! a [(str \"x\" 1) {:k (str \"y\")}])",
                  "(count (str (first @a) (get (second @a) :k)))", "3"},
        StoreCase{"swap", "(def a (atom [1]))", "(swap! a (fn [v] (conj v (str \"new\" (count v)))))",
                  "(count (last @a))", "4"},
        StoreCase{"atom in an atom", "(def outer (atom (atom 0)))", "(reset! @outer (vec (map str (range 50))))",
                  "(count @@outer)", "50"}),
    [](const ::testing::TestParamInfo<StoreCase>& i) {
      std::string n = i.param.name;
      for (char& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

}  // namespace
}  // namespace qv
