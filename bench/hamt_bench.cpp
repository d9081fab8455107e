// PMap / PSet against std::unordered_map / std::unordered_set with the same
// hash function: one million insertions (in place, no reservation for either
// side), then one million lookups in another order. Prints the time ratios
// after the table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <unistd.h>

#include "base/hamt.hpp"
#include "base/hash_mix.hpp"

namespace {

// Times the same insert and lookup loops over the project's hash containers and the standard ones.
// Each loop is a template over the container type, and the add and get overloads hide the
// differences between the interfaces. All runs draw on one shared key set. main registers the
// instantiations by name, and the reporter gathers their times under those names to pair them up
// once all have run.
constexpr size_t kCount = 1'000'000;

struct FastHash {
  uint64_t operator()(uint64_t x) const { return qv::mix64(x); }
};
struct U64Eq {
  bool operator()(uint64_t a, uint64_t b) const { return a == b; }
};

using PMap = qv::PMap<uint64_t, uint64_t, FastHash, U64Eq>;
using StdMap = std::unordered_map<uint64_t, uint64_t, FastHash, U64Eq>;
using PSet = qv::PSet<uint64_t, FastHash, U64Eq>;
using StdSet = std::unordered_set<uint64_t, FastHash, U64Eq>;

// The fixed seed makes the keys and their shuffled order repeat from run to run, so results stay
// comparable.
struct Keys {
  std::vector<uint64_t> insert_order;
  std::vector<uint64_t> lookup_order;  // the same keys, shuffled
  Keys() {
    std::mt19937_64 rng(12345);
    insert_order.resize(kCount);
    for (auto& k : insert_order) k = rng();
    lookup_order = insert_order;
    std::shuffle(lookup_order.begin(), lookup_order.end(), rng);
  }
};
// Built on the first call and then shared. The insertion benchmarks call it before their timed
// loop so that generating and shuffling the keys is not measured.
const Keys& keys() {
  static const Keys k;
  return k;
}

void add(PMap& m, uint64_t k, uint64_t v) { m.insert_inplace(k, v); }
void add(StdMap& m, uint64_t k, uint64_t v) { m.insert_or_assign(k, v); }
void add(PSet& s, uint64_t k) { s.insert_inplace(k); }
void add(StdSet& s, uint64_t k) { s.insert(k); }
// Dereferences without a check, so k must be present; lookup_order is a permutation of the
// inserted keys, which ensures it.
uint64_t get(const PMap& m, uint64_t k) { return *m.find(k); }
uint64_t get(const StdMap& m, uint64_t k) { return m.find(k)->second; }

template <class M>
void build_map(M& m) {
  uint64_t v = 0;
  for (uint64_t k : keys().insert_order) add(m, k, v++);
}

template <class M>
void map_insert(benchmark::State& state) {
  keys();
  for (auto _ : state) {
    // Held by pointer so that reset can destroy the container while the timer is paused, leaving
    // only construction and insertion in the time.
    auto m = std::make_unique<M>();
    build_map(*m);
    benchmark::DoNotOptimize(m->size());
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}

template <class M>
void map_lookup(benchmark::State& state) {
  // Built once outside the timed loop, so only the lookups count.
  M m;
  build_map(m);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t k : keys().lookup_order) sum += get(m, k);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}

template <class S>
void set_insert(benchmark::State& state) {
  keys();
  for (auto _ : state) {
    auto s = std::make_unique<S>();
    for (uint64_t k : keys().insert_order) add(*s, k);
    benchmark::DoNotOptimize(s->size());
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}

// The persistent form, each insertion keeping the previous version alive
// until the next one replaces it (no std counterpart).
void map_insert_persistent(benchmark::State& state) {
  keys();
  for (auto _ : state) {
    auto m = std::make_unique<PMap>();
    uint64_t v = 0;
    // The old version is still alive while insert works on its copy, so the nodes on the changed
    // path are shared and cannot be altered in place; the assignment then releases it.
    for (uint64_t k : keys().insert_order) *m = m->insert(k, v++);
    benchmark::DoNotOptimize(m->size());
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}

// Console output (coloured on a terminal) plus the pmap/std ratio of the mean
// times of each benchmark pair.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // With repetitions the library also reports aggregate rows such as the median, which must
      // not be counted as runs.
      if (r.run_type != Run::RT_Iteration) continue;
      Mean& m = time_[r.benchmark_name()];
      m.sum += r.GetAdjustedRealTime();
      ++m.n;
    }
  }
  void print_ratios() const {
    for (const char* name : {"map_insert", "map_lookup", "set_insert"}) {
      auto ours = time_.find(std::string(name) + "/pmap");
      auto std_ = time_.find(std::string(name) + "/std");
      // A benchmark filter on the command line may leave out either half of a pair.
      if (ours == time_.end() || std_ == time_.end()) continue;
      std::printf("%-12s pmap / std = %.2fx\n", name, ours->second.mean() / std_->second.mean());
    }
  }

 private:
  struct Mean {
    double sum = 0;
    int n = 0;
    // n is at least 1 here, since ReportRuns creates an entry and counts a run together. Times of
    // 300 and 330 give 315, which against 210 prints 1.50x.
    double mean() const { return sum / n; }
  };
  std::map<std::string, Mean> time_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto ms = benchmark::kMillisecond;
  // print_ratios looks up these exact names, so the part before the slash and both suffixes must
  // stay in step with it.
  benchmark::RegisterBenchmark("map_insert/pmap", map_insert<PMap>)->Unit(ms);
  benchmark::RegisterBenchmark("map_insert/std", map_insert<StdMap>)->Unit(ms);
  benchmark::RegisterBenchmark("map_lookup/pmap", map_lookup<PMap>)->Unit(ms);
  benchmark::RegisterBenchmark("map_lookup/std", map_lookup<StdMap>)->Unit(ms);
  benchmark::RegisterBenchmark("set_insert/pmap", set_insert<PSet>)->Unit(ms);
  benchmark::RegisterBenchmark("set_insert/std", set_insert<StdSet>)->Unit(ms);
  benchmark::RegisterBenchmark("map_insert_persistent/pmap", map_insert_persistent)->Unit(ms);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
