// The collector after a large structure dies: the same loops, which make
// four million short-lived vectors, run in a fresh runtime (the anchor) and
// after a million-element structure was built and dropped, given form by
// form and inside one expression. Each row measures its anchor in the same
// run and gives the ratio, in CPU time; it also gives the resident memory
// at its peak, right after the drop and after the loops.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "runtime/runtime.hpp"

namespace {

double cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Resident memory now, in MB.
double rss_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// Peak resident memory of the process so far, in MB.
double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1e3;
}

constexpr const char* kChurn = "(defn churn [] (loop [i 0 acc nil] (if (< i 1000000) (recur (inc i) [i]) i)))";
constexpr const char* kLoops = "[(churn) (churn) (churn) (churn)]";
constexpr const char* kBuild = "(def big (vec (map (fn [i] [i i i]) (range 1000000))))";
constexpr const char* kDrop = "(def big nil)";

// A runtime with the stdlib, as quorvel-eval runs programs.
std::unique_ptr<qv::Runtime> full_runtime(benchmark::State& state) {
  auto rt = qv::Runtime::with_stdlib();
  if (!rt) {
    state.SkipWithError(rt.error().display().c_str());
    return nullptr;
  }
  return std::move(*rt);
}

// CPU seconds of one evaluation; negative when it failed.
double timed(qv::Runtime& rt, const std::string& text, benchmark::State& state) {
  double t0 = cpu_s();
  auto v = rt.eval_str(text);
  double dt = cpu_s() - t0;
  if (!v) {
    state.SkipWithError(v.error().display().c_str());
    return -1;
  }
  return dt;
}

// The four loops in a fresh runtime.
double loops_alone(benchmark::State& state) {
  auto rt = full_runtime(state);
  if (!rt || timed(*rt, kChurn, state) < 0) return -1;
  return timed(*rt, kLoops, state);
}

void BM_LoopsAfterDropFormByForm(benchmark::State& state) {
  for (auto _ : state) {
    double alone = loops_alone(state);
    auto rt = full_runtime(state);
    if (alone < 0 || !rt || timed(*rt, kChurn, state) < 0 || timed(*rt, kBuild, state) < 0 ||
        timed(*rt, kDrop, state) < 0)
      return;
    state.counters["peak_MB"] = peak_mb();
    state.counters["after_drop_MB"] = rss_mb();
    double after = timed(*rt, kLoops, state);
    state.counters["after_loops_MB"] = rss_mb();
    state.counters["alone_s"] = alone;
    state.counters["after_drop_s"] = after;
    state.counters["ratio"] = after / alone;
  }
}
BENCHMARK(BM_LoopsAfterDropFormByForm)->Iterations(1)->Unit(benchmark::kMillisecond);

// Inside one expression: the time of the building and dropping alone is
// taken off the whole.
void BM_LoopsAfterDropInOneExpression(benchmark::State& state) {
  for (auto _ : state) {
    double alone = loops_alone(state);
    double build_drop = 0;
    {
      auto rt = full_runtime(state);
      if (!rt || timed(*rt, kChurn, state) < 0) return;
      build_drop = timed(*rt, std::string("(do ") + kBuild + " " + kDrop + " nil)", state);
    }
    auto rt = full_runtime(state);
    if (alone < 0 || build_drop < 0 || !rt || timed(*rt, kChurn, state) < 0) return;
    double whole = timed(*rt, std::string("(do ") + kBuild + " " + kDrop + " " + kLoops + ")", state);
    if (whole < 0) return;
    state.counters["after_loops_MB"] = rss_mb();
    state.counters["alone_s"] = alone;
    state.counters["after_drop_s"] = whole - build_drop;
    state.counters["ratio"] = (whole - build_drop) / alone;
  }
}
BENCHMARK(BM_LoopsAfterDropInOneExpression)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
