// Creating a full runtime (the machine and the stdlib evaluated into it),
// beside its parts: a bare runtime alone, and reading the stdlib's text
// into forms. Full minus bare is the cost of the stdlib; the read figure
// shows how much of that is the reader.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstdio>

#include "reader/reader.hpp"
#include "runtime/runtime.hpp"

namespace {

void BM_BareRuntime(benchmark::State& state) {
  for (auto _ : state) {
    qv::Runtime rt;
    benchmark::DoNotOptimize(rt.vm.globals.data());
  }
}
BENCHMARK(BM_BareRuntime)->Unit(benchmark::kMicrosecond);

void BM_ReadStdlib(benchmark::State& state) {
  for (auto _ : state) {
    auto forms = qv::reader::read_str_with_source(qv::stdlib_text, 1);
    if (!forms) state.SkipWithError("the stdlib does not read");
    benchmark::DoNotOptimize(forms);
  }
}
BENCHMARK(BM_ReadStdlib)->Unit(benchmark::kMicrosecond);

void BM_FullRuntime(benchmark::State& state) {
  for (auto _ : state) {
    auto rt = qv::Runtime::with_stdlib();
    if (!rt) state.SkipWithError("the stdlib does not load");
    benchmark::DoNotOptimize(rt);
  }
}
BENCHMARK(BM_FullRuntime)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
