// A long-lived runtime: many top-level forms, one after another.
#include <gtest/gtest.h>

#include <string>

#include "runtime/runtime.hpp"

namespace qv {
namespace {

#if QUORVEL_GC_STRESS || defined(__SANITIZE_ADDRESS__) || defined(__arm__)
constexpr int kForms = 17'000;  // four prototypes a form: still past the 16-bit prototype numbers
#else
constexpr int kForms = 100'000;
#endif

// Every form defines a function holding two more (four prototypes a form,
// with the form's own), so the machine's prototypes pass 65,536 long before
// the end; functions defined late still work, and so do the early ones.
TEST(LongLived, DefiningFunctionsNeverRunsOutOfPrototypes) {
  Runtime rt;
  for (int i = 0; i < kForms; ++i) {
    std::string n = std::to_string(i);
    auto v = rt.eval_str("(defn f" + n + " [x] (list x " + n + " (fn [] x) (fn [] " + n + ")))");
    ASSERT_TRUE(v.has_value()) << "form " << i << ": " << v.error().display();
  }
  EXPECT_GT(rt.vm.prototypes.size(), size_t{65'536});
  EXPECT_GT(rt.vm.prototypes.size(), size_t{kForms});
  std::string last = std::to_string(kForms - 1);
  auto v = rt.eval_str("[(f0 :a) (f" + last + " :b) ((fn [& xs] xs) 1 2)]");
  ASSERT_TRUE(v.has_value()) << v.error().display();
  const SeqData* seq = rt.vm.seq_of(*v);
  ASSERT_NE(seq, nullptr);
  const SeqData* late = rt.vm.seq_of(seq->data[1]);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->data[1].i(), kForms - 1);
  EXPECT_EQ(rt.vm.seq_of(seq->data[2])->data.size(), 2u);
}

}  // namespace
}  // namespace qv
