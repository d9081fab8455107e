// Top-level forms evaluated one after another in one long-lived runtime
// with a large live heap: the time per form must not grow with the number
// of forms already evaluated, nor with the size of the heap. Each row gives
// the mean time per form of one batch.
#include <benchmark/benchmark.h>

#include <time.h>

#include <string>

#include "runtime/runtime.hpp"

namespace {

// CPU time of the process in microseconds: steadier than the wall clock on
// a shared machine.
double cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

constexpr int kBatch = 10'000;
constexpr int kBatches = 10;

// A heap of about a million live strings and vectors, then forms that each
// define a global, read one and allocate a little.
void BM_FormsInALongLivedRuntime(benchmark::State& state) {
  qv::Runtime rt;
  auto big = rt.eval_str(
      "(def big (loop [i 0 v []] (if (< i 500000) (recur (+ i 1) (conj v [i (str i)])) v)))");
  if (!big) {
    state.SkipWithError(big.error().display().c_str());
    return;
  }
  int n = 0;
  for (auto _ : state) {
    for (int b = 0; b < kBatches; ++b) {
      double t0 = cpu_us();
      for (int i = 0; i < kBatch; ++i, ++n) {
        std::string k = std::to_string(n);
        auto v = rt.eval_str("(def g" + k + " [" + k + " \"s" + k + "\"]) (+ 1 2)");
        benchmark::DoNotOptimize(v);
      }
      double dt = cpu_us() - t0;
      state.counters["batch" + std::to_string(b) + "_us_per_form"] = dt / kBatch;
    }
  }
}
BENCHMARK(BM_FormsInALongLivedRuntime)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
