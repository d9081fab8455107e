// PVector against std::vector: building by push_back_inplace then iterating,
// and random indexed reads (also on a PVector built by push_front_inplace,
// whose tree is not radix shaped). Each pair runs in the same process, five times;
// the summary at the end prints PVector's median time as a multiple of
// std::vector's. Tables after the timings give the memory a PVector<VMValue>
// and the heap's vector (VVec, which keeps up to two values in itself) take
// at small and medium sizes, built four ways.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/pvector.hpp"
#include "heap/value.hpp"

namespace {

constexpr size_t kN = 1 << 20;

template <class T>
T make(size_t i) {
  if constexpr (std::is_same_v<T, qv::VMValue>) return qv::VMValue::integer(static_cast<int64_t>(i));
  else return static_cast<T>(i);
}

template <class T>
int64_t value(const T& x) {
  if constexpr (std::is_same_v<T, qv::VMValue>) return x.i();
  else return static_cast<int64_t>(x);
}

template <class V>
void push(V& v, typename V::value_type x) {
  if constexpr (requires { v.push_back_inplace(x); }) v.push_back_inplace(std::move(x));
  else v.push_back(std::move(x));
}

template <class V>
V build(bool from_front = false) {
  V v;
  if constexpr (requires { v.push_front_inplace(make<typename V::value_type>(0)); }) {
    if (from_front) {
      for (size_t i = kN; i > 0; --i) v.push_front_inplace(make<typename V::value_type>(i - 1));
      return v;
    }
  }
  for (size_t i = 0; i < kN; ++i) push(v, make<typename V::value_type>(i));
  return v;
}

// 1M pushes, then one pass over the elements.
template <class V>
void BM_PushThenIterate(benchmark::State& state) {
  for (auto _ : state) {
    V v = build<V>();
    int64_t sum = 0;
    for (const auto& x : v) sum += value(x);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kN);
}

// 1M reads at random indices of a 1M-element vector.
template <class V>
void random_get(benchmark::State& state, bool from_front) {
  V v = build<V>(from_front);
  std::mt19937_64 rng(42);
  std::vector<uint32_t> idx(kN);
  for (auto& i : idx) i = static_cast<uint32_t>(rng() % kN);
  for (auto _ : state) {
    int64_t sum = 0;
    for (uint32_t i : idx) sum += value(v[i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kN);
}

template <class V>
void BM_RandomGet(benchmark::State& state) {
  random_get<V>(state, false);
}

// The std::vector run is the same as BM_RandomGet's, for the ratio.
template <class V>
void BM_RandomGetFrontBuilt(benchmark::State& state) {
  random_get<V>(state, true);
}

using qv::PVector;
using qv::VMValue;
BENCHMARK_TEMPLATE(BM_PushThenIterate, std::vector<int64_t>)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_TEMPLATE(BM_PushThenIterate, PVector<int64_t>)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_TEMPLATE(BM_PushThenIterate, std::vector<VMValue>)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_TEMPLATE(BM_PushThenIterate, PVector<VMValue>)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_TEMPLATE(BM_RandomGet, std::vector<int64_t>)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_TEMPLATE(BM_RandomGet, PVector<int64_t>)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_TEMPLATE(BM_RandomGet, std::vector<VMValue>)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_TEMPLATE(BM_RandomGet, PVector<VMValue>)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_TEMPLATE(BM_RandomGetFrontBuilt, std::vector<int64_t>)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_TEMPLATE(BM_RandomGetFrontBuilt, PVector<int64_t>)->Unit(benchmark::kMillisecond)->Repetitions(5);

// Console output as usual, plus the PVector / std::vector ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        times_[r.run_name.str()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    std::printf("\nPVector time / std::vector time:\n");
    for (const auto& [name, t] : times_) {
      auto at = name.find("<PVector<");
      if (at == std::string::npos) continue;
      std::string other = name;
      other.replace(at, 9, "<std::vector<");
      auto it = times_.find(other);
      if (it != times_.end()) std::printf("  %-40s %6.2fx\n", name.c_str(), t / it->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

#if defined(__GLIBC__)
// Heap bytes per vector (malloc's own overhead included) plus the vector
// object itself, averaged over many vectors built by `build`.
template <class V, class F>
double bytes_per_vector(F build) {
  constexpr int kCount = 2000;
  std::vector<V> keep;
  keep.reserve(kCount);
  size_t before = mallinfo2().uordblks;
  for (int k = 0; k < kCount; ++k) keep.push_back(build());
  size_t after = mallinfo2().uordblks;
  return static_cast<double>(after - before) / kCount + sizeof(V);
}

template <class V>
void print_memory(const char* name) {
  std::printf("\nsizeof(%s) = %zu; bytes per vector of n elements:\n", name, sizeof(V));
  std::printf("%6s %14s %14s %14s %14s\n", "n", "push_back_ip", "from_range", "push_front_ip",
              "push_back");
  for (size_t n : {0, 1, 2, 4, 8, 32, 100, 1000}) {
    std::vector<VMValue> src(n);
    double a = bytes_per_vector<V>([&] {
      V v;
      for (size_t i = 0; i < n; ++i) v.push_back_inplace(make<VMValue>(i));
      return v;
    });
    double b = bytes_per_vector<V>([&] { return V::from_range(src.begin(), src.end()); });
    double c = bytes_per_vector<V>([&] {
      V v;
      for (size_t i = 0; i < n; ++i) v.push_front_inplace(make<VMValue>(i));
      return v;
    });
    double d = bytes_per_vector<V>([&] {
      V v;
      for (size_t i = 0; i < n; ++i) v = v.push_back(make<VMValue>(i));
      return v;
    });
    std::printf("%6zu %14.0f %14.0f %14.0f %14.0f\n", n, a, b, c, d);
  }
}
void print_memory() {
  print_memory<PVector<VMValue>>("PVector<VMValue>");
  print_memory<qv::VVec>("VVec");
}
#else
void print_memory() {}
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  print_memory();  // after the timings, so as not to change the heap they start from
  benchmark::Shutdown();
  return 0;
}
