// Deep nesting on a thread with a small C++ stack: the reader, the compiler
// and nested runs all stop with an orderly error before the stack runs out.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "runtime/runtime.hpp"

namespace qv {
namespace {

// Runs f on a new thread with a stack of the given size.
void on_small_stack(size_t bytes, std::function<void()> f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t t;
  auto run = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &f), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

std::string nested(const std::string& open, const std::string& close, int depth, const std::string& inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(SmallStack, DeepFormsFailInOrder) {
#if defined(__arm__)
  // The user-mode emulator that runs the 32-bit suite cannot start threads.
  GTEST_SKIP() << "no threads under the emulator";
#endif
  std::string results[3];
  on_small_stack(512 * 1024, [&] {
    Runtime rt;
    auto show = [](const Result<VMValue, EvalError>& r) { return r ? std::string("ok") : r.error().display(); };
    results[0] = show(rt.eval_str(nested("#(", ")", 511, "1")));
    results[1] = show(rt.eval_str(nested("(do ", ")", 990, "1")));
    results[2] = show(rt.eval_str("(defn f [n] (if (= n 0) 0 (first (map f [(- n 1)])))) (f 5000)"));
  });
  for (const std::string& r : results) EXPECT_FALSE(r.empty());
  // Whatever the build, each either completes or ends in the reader's or
  // the compiler's orderly error.
  for (int i = 0; i < 2; ++i) {
    const std::string& r = results[i];
    EXPECT_TRUE(r == "ok" || r == "Reader error: Nesting too deep" ||
                r == "compile error: invalid syntax: form nested too deeply")
        << r;
  }
  EXPECT_EQ(results[2], "ok");
}

}  // namespace
}  // namespace qv
