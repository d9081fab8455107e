// Memory: loops run in bounded memory, and a failed allocation ends the
// evaluation with an orderly error instead of the process. Each case runs in
// a child process whose address space is capped a little above what it
// already uses.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "runtime/runtime.hpp"

namespace qv {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCanCapMemory = false;  // the sanitizer reserves huge address ranges
#elif defined(__arm__)
constexpr bool kCanCapMemory = false;  // the 32-bit suite runs under an emulator, which the cap starves first
#else
constexpr bool kCanCapMemory = true;
#endif

#if QUORVEL_GC_STRESS
constexpr int kIterations = 20'000;  // a collection at every allocation
#else
constexpr int kIterations = 3'000'000;
#endif

size_t address_space_now() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Runs body in a child process with the address space capped at its current
// size plus `extra` bytes; the child's exit status (0: the body held).
int in_capped_child(size_t extra, const std::function<bool()>& body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    rlimit rl{};
    rl.rlim_cur = rl.rlim_max = address_space_now() + extra;
    setrlimit(RLIMIT_AS, &rl);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST(Memory, LoopsThatOnlyBuildSequencesCollect) {
  if (!kCanCapMemory) GTEST_SKIP() << "address-space caps do not work under the sanitizer or the emulator";
  int status = in_capped_child(256u << 20, [] {
    Runtime rt;
    std::string n = std::to_string(kIterations);
    auto v = rt.eval_str("(loop [i 0 v nil] (if (< i " + n + ") (recur (+ i 1) [i (str i)]) (first v)))");
    auto w = rt.eval_str("(defn f [x] [x (str x)]) (loop [i 0] (if (< i " + n + ") (do (apply f [i]) (recur (+ i 1))) :done))");
    return v && v->is_int() && v->i() == kIterations - 1 && w.has_value();
  });
  EXPECT_EQ(status, 0);
}

// Each predicate call makes a vector of 300 elements: without collections
// inside view-all's frame, its garbage would pass the cap many times over.
TEST(Memory, CallbacksInsideViewAllCollect) {
  if (!kCanCapMemory) GTEST_SKIP() << "address-space caps do not work under the sanitizer or the emulator";
  int status = in_capped_child(256u << 20, [] {
    Runtime rt;
    std::string n = std::to_string(kIterations / 10);
    auto v = rt.eval_str("(count (view-all [each (filtered (fn [x] (= 300 (count (vec (range 300))))))] (vec (range " +
                         n + "))))");
    return v && v->is_int() && v->i() == kIterations / 10;
  });
  EXPECT_EQ(status, 0);
}

TEST(Memory, AFailedAllocationIsAnOrderlyErrorAndTheMachineGoesOn) {
  if (!kCanCapMemory) GTEST_SKIP() << "address-space caps do not work under the sanitizer or the emulator";
  int status = in_capped_child(256u << 20, [] {
    Runtime rt;
    // Handlers never see it.
    auto v = rt.eval_str("(with-handler [exn] (loop [s \"xy\"] (recur (str s s))) :handle (raise [e k] :caught))");
    if (v || v.error().display() != "Value error: out of memory") return false;
    if (!rt.vm.stack.empty() || !rt.vm.frames.empty() || !rt.vm.run_bases().empty()) return false;
    auto after = rt.eval_str("(apply list [1 2])");
    if (!after) return false;
    // The failed evaluation's garbage is collected: later evaluations get
    // its memory back, again and again.
    // Memory filled by many live objects, each large: the heap's count of
    // objects stays far below the next collection's.
    for (int i = 0; i < 3; ++i) {
      auto full = rt.eval_str(
          "(loop [acc [] s (apply str (repeat 65536 \"x\"))] (recur (conj acc (str s \"y\")) s))");
      if (full || full.error().display() != "Value error: out of memory") return false;
      auto big = rt.eval_str("(count (vec (range 100000)))");
      if (!big || !big->is_int() || big->i() != 100000) return false;
    }
    return rt.vm.heap.gc_inhibit_depth() == 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace qv
