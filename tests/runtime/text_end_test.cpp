// The end of a long text: the forms read are freed a piece at a time,
// paying the machine's budget, as a halted text's are. A halt met while
// they are freed ends the text with the halt, and the next text frees the
// rest.
#include <gtest/gtest.h>

#include <string>

#include "runtime/runtime.hpp"

namespace qv {
namespace {

TEST(TextEnd, AHaltWhileTheFormsAreFreedEndsTheTextAndTheNextTextFreesTheRest) {
  // One large literal (200k pairs to free) and a last form that tells the
  // host that every form has run: from then on the hook halts, and its
  // next call comes while the forms are freed.
  std::string text = "(def big '[";
  for (int i = 0; i < 200000; ++i) text += "[1 \"a\"] ";
  text += "]) (ran!)";
  for (bool agent : {false, true}) {
    SCOPED_TRACE(agent ? "agent" : "eval");
    Runtime rt;
    AgentJournal journal;
    bool ran = false;
    ASSERT_TRUE(rt.define_fn("ran!", [&](VM&, NativeArgs) -> NativeResult {
      ran = true;
      return VMValue::nil();
    }));
    rt.vm.host.hook = [&]() -> Result<void, VMError> {
      if (!ran) return {};
      return fail(VMError::value_error("stopped by the host"));
    };
    auto eval = [&](std::string_view t) -> std::string {
      if (agent) {
        auto r = rt.eval_str_agent(t, journal);
        if (!r) return "!" + r.error().display();
        return std::to_string(r->back().value.i());
      }
      auto r = rt.eval_str(t);
      if (!r) return "!" + r.error().display();
      return std::to_string(r->i());
    };
    EXPECT_EQ(eval(text), "!Value error: stopped by the host");
    EXPECT_TRUE(ran);
    EXPECT_FALSE(rt.vm.leftovers.empty()) << "the halt came while the forms were freed";
    EXPECT_TRUE(rt.vm.stack.empty() && rt.vm.frames.empty() && rt.vm.handlers.empty());
    EXPECT_FALSE(rt.vm.host.halting());
    rt.vm.host.hook = nullptr;
    EXPECT_EQ(eval("(count big)"), "200000");
    EXPECT_TRUE(rt.vm.leftovers.empty());
    EXPECT_EQ(eval("(let [p (nth big 7)] (+ (first p) (count (nth p 1))))"), "2");
  }
}

}  // namespace
}  // namespace qv
