// The forms of a long text: each form's data is freed, a piece at a time
// and paying the machine's budget, once the form is compiled and before its
// unit is merged, so a large literal's source data and its copy in the
// machine's heap are not held at once. A halt met meanwhile ends the text
// with that form unrun, and the next text frees the rest.
#include <gtest/gtest.h>

#include <string>

#include "runtime/runtime.hpp"

namespace qv {
namespace {

TEST(TextEnd, AHaltWhileAFormIsFreedEndsTheTextUnrunAndTheNextTextFreesTheRest) {
  // A first form that tells the host that the text has started, then one
  // large literal (200k pairs to free): from then on the hook halts, but
  // only while read data waits to be freed, so its call comes while the
  // literal's data is freed, after its compilation.
  std::string literal = "(def big '[";
  for (int i = 0; i < 200000; ++i) literal += "[1 \"a\"] ";
  literal += "])";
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
      if (!ran || rt.vm.leftovers.empty()) return {};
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
    EXPECT_EQ(eval("(ran!) " + literal + " (def after 1)"), "!Value error: stopped by the host");
    EXPECT_TRUE(ran);
    EXPECT_FALSE(rt.vm.leftovers.empty()) << "the halt came while the literal was freed";
    EXPECT_TRUE(rt.vm.stack.empty() && rt.vm.frames.empty() && rt.vm.handlers.empty());
    EXPECT_FALSE(rt.vm.host.halting());
    rt.vm.host.hook = nullptr;
    EXPECT_EQ(eval("(+ 1 1)"), "2");
    EXPECT_TRUE(rt.vm.leftovers.empty());
    EXPECT_TRUE(eval("big").starts_with("!")) << "the literal's form did not run";
    EXPECT_TRUE(eval("after").starts_with("!")) << "nor did the forms after it";
    EXPECT_EQ(eval(literal + " (count big)"), "200000");
    EXPECT_EQ(eval("(let [p (nth big 7)] (+ (first p) (count (nth p 1))))"), "2");
  }
}

}  // namespace
}  // namespace qv
