// read-string of a large map text beside the engine's own (into {} pairs)
// of the same pairs, in one runtime: one million entries {i i} and
// {i "k<i>"} (about 14 MB of text each), and, for scale, a vector of two
// million integers. Each row is the time of one whole evaluation (the
// reading, the conversion and the freeing of the read data); the ratio
// read/into is printed after the table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "runtime/runtime.hpp"

namespace {

constexpr const char* kSetup =
    "(def int-pairs (loop [i 0 acc []] (if (= i 1000000) acc (recur (+ i 1) (conj acc [i i])))))"
    "(def str-pairs (loop [i 0 acc []] (if (= i 1000000) acc (recur (+ i 1) (conj acc [i (str \"k\" i)])))))"
    "(def int-text (pr-str (into {} int-pairs)))"
    "(def str-text (pr-str (into {} str-pairs)))"
    "(def vec-text (pr-str (vec (range 2000000))))"
    "nil";

qv::Runtime& runtime() {
  static std::unique_ptr<qv::Runtime> rt = [] {
    auto r = qv::Runtime::with_stdlib();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      std::abort();
    }
    auto set = (*r)->eval_str(kSetup);
    if (!set) {
      std::fprintf(stderr, "%s\n", set.error().display().c_str());
      std::abort();
    }
    return std::move(*r);
  }();
  return *rt;
}

std::map<std::string, double>& seconds() {
  static std::map<std::string, double> s;
  return s;
}

void run(benchmark::State& state, const std::string& name, const std::string& program) {
  qv::Runtime& rt = runtime();
  double best = 1e30;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto v = rt.eval_str(program);
    double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!v) {
      state.SkipWithError(v.error().display().c_str());
      return;
    }
    best = std::min(best, dt);
  }
  seconds()[name] = best;
}

void BM_IntoIntMap(benchmark::State& s) { run(s, "into int", "(count (into {} int-pairs))"); }
void BM_ReadIntMap(benchmark::State& s) { run(s, "read int", "(count (read-string int-text))"); }
void BM_IntoStrMap(benchmark::State& s) { run(s, "into str", "(count (into {} str-pairs))"); }
void BM_ReadStrMap(benchmark::State& s) { run(s, "read str", "(count (read-string str-text))"); }
void BM_ReadIntVector(benchmark::State& s) { run(s, "read vec", "(count (read-string vec-text))"); }

BENCHMARK(BM_IntoIntMap)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadIntMap)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntoStrMap)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadStrMap)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadIntVector)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& s = seconds();
  for (const char* kind : {"int", "str"}) {
    std::string into = std::string("into ") + kind, read = std::string("read ") + kind;
    if (s.count(into) && s.count(read))
      std::printf("{i %s} map, 1M entries: read-string %8.1f ms   into %8.1f ms   ratio %5.2fx\n",
                  kind[0] == 'i' ? "i" : "\"k<i>\"", s[read] * 1e3, s[into] * 1e3, s[read] / s[into]);
  }
  if (s.count("read vec")) std::printf("2M-integer vector: read-string %8.1f ms\n", s["read vec"] * 1e3);
  return 0;
}
